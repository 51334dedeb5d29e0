#pragma once

#include <complex>
#include <cstdint>

namespace core::dsp
{
/** What a dynamic section is asked to realise: g A(1) N(z) / A(z) with N(z) = 1 + b1 z^-1 + b2 z^-2
    and A(z) = 1 + a1 z^-1 + a2 z^-2, so that a section with g = 1 / N(1) has unit gain at DC.
    `conversion` is sqrt(A(-1) / A(1)) of the design the poles come from (the reciprocal of the
    state-variable filter's g), `shape` the modulation shape and `dcBlocked` marks a numerator
    whose DC term is forced to 0. */
struct DynamicSectionDescriptor
{
    std::int32_t kind = 5;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float gain = 1.0f;
    float conversion = 1.0f;
    float shape = 0.0f;
    bool dcBlocked = false;
};

/** One second-order section whose coefficients may change from sample to sample, with two
    states. Form settings 0 and 1 run it as a trapezoidal state-variable filter (A. Simper,
    Cytomic 2013) whose low, band and high outputs are mixed into the numerator; form setting 2
    runs it in coupled (rotation) form from the pole's real and imaginary parts, with states
    normalised to follow the input at DC. Both keep their states across reconfiguration, so a
    gliding response glides without clicks. The modulation shape is recorded (and selects the
    processing form number) but does not change how the states evolve here.

    Audio thread of its owner; no allocation. */
class DynamicSection
{
public:
    /** Takes a new descriptor. With form setting 2 an ill-conditioned pole pair (not strictly
        stable, or so close to the real axis that the rotation loses its precision) or any
        non-finite term leaves every parameter as it was; so does a descriptor whose
        state-variable terms are not finite. Returns whether the descriptor was taken. */
    bool configure (const DynamicSectionDescriptor& descriptor, std::int32_t formSetting) noexcept;

    [[nodiscard]] float process (float x) noexcept
    {
        if (form == 4)
        {
            const float y = directGain * x + stateGain1 * s1 + stateGain2 * s2;
            const float n1 = re * s1 - im * s2 + oneMinusRe * x;
            const float n2 = im * s1 + re * s2 - im * x;
            s1 = n1;
            s2 = n2;
            return y;
        }
        const float high = (x - gPlusK * s1 - s2) * d;
        const float gHigh = g * high;
        const float band = gHigh + s1;
        const float gBand = g * band;
        const float low = gBand + s2;
        s1 = band + gHigh;
        s2 = low + gBand;
        return mixLow * low + mixBand * band + mixHigh * high;
    }

    void clear() noexcept { s1 = s2 = 0.0f; }

    /** The steady-state response C (e^(j omega) I - A)^-1 B + D of the form configured, at omega
        radians per sample, in double precision. Any thread that owns the section; pure. */
    [[nodiscard]] std::complex<double> response (double omega) const noexcept;

    [[nodiscard]] const DynamicSectionDescriptor& getDescriptor() const noexcept { return descriptor; }
    /** 4: coupled form; otherwise the dcBlocked flag (0 or 1), plus 2 when the shape is active. */
    [[nodiscard]] std::int32_t getProcessingForm() const noexcept { return form; }
    [[nodiscard]] bool isShapeActive() const noexcept { return shapeActive; }

    float s1 = 0.0f, s2 = 0.0f;

private:
    DynamicSectionDescriptor descriptor {};
    std::int32_t form = 0;
    bool shapeActive = false;

    // State-variable form (the identity until configured).
    float g = 1.0f, gPlusK = 2.4142135f, d = 1.0f / (1.0f + 2.4142135f);
    float mixLow = 1.0f, mixBand = 1.4142135f, mixHigh = 1.0f;

    // Coupled form.
    float re = 0.0f, im = 0.0f, oneMinusRe = 1.0f;
    float directGain = 1.0f, stateGain1 = 0.0f, stateGain2 = 0.0f;
};
} // namespace core::dsp
