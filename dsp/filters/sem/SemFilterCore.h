#pragma once

#include <cmath>
#include <cstdint>

namespace core
{
/** What one step of the SemFilter's core hands out. */
struct SemFilterOutputs
{
    float low = 0.0f;
    float high = 0.0f;
    float band = 0.0f;
    float notch = 0.0f;        ///< high + low
    float highMinusLow = 0.0f;
    float allpass = 0.0f;      ///< high - K(band) + L(low): high - k band + low when linear
};

/** The two-pole core of the SemFilter: a trapezoidal state-variable filter (A. Simper, "Linear
    Trap Integrated State Variable Filter", Cytomic 2013) whose two feedback terms may saturate. The high-pass output
    h solves F(h) = h + K(band) + L(low) - u = 0 with band = g h + bandState and
    low = g band + lowState, where for the linear filter K(band) = k band and L(low) = low. With
    drive, K blends the damping through the soft clipper S(v; d) = v / sqrt(1 + (d v)^2) plus a
    leak through a second clipper, and the character blends the low-pass feedback through a
    third; the implicit equation is then solved by a bounded Newton iteration started from the
    linear solution.

    One channel; used on the audio thread by its owner; no allocation. */
class SemFilterCore
{
public:
    /** The solver's terms, worked out by the owner whenever a parameter changes. */
    struct Coefficients
    {
        float k = 1.0f;               ///< damping, 1 / Q
        float g = 0.0f;               ///< tan of the half angle at the core's rate
        float h = 1.0f;               ///< 1 / ((g + k) g + 1)
        float driveWeight = 0.0f;     ///< drive amount in [0, 1]
        float bandDrive = 0.0f;       ///< clipper strength of the damping term
        float leakDrive = 0.0f;       ///< clipper strength of the leak term
        float leak = 0.0f;            ///< weight of band - S(band; leakDrive)
        float characterWeight = 0.0f; ///< blend of the saturated low-pass feedback
        float characterDrive = 0.0f;  ///< its clipper strength
        std::int32_t newtonIterations = 6;

        [[nodiscard]] bool saturates() const noexcept
        {
            return newtonIterations >= 1 && (driveWeight > 0.0f || characterWeight > 0.0f);
        }
    };

    [[nodiscard]] static float softClip (const float v, const float drive) noexcept
    {
        const float dv = drive * v;
        return v / std::sqrt (1.0f + dv * dv);
    }

    [[nodiscard]] static float softClipSlope (const float v, const float drive) noexcept
    {
        const float dv = drive * v;
        const float q = 1.0f + dv * dv;
        return 1.0f / (q * std::sqrt (q));
    }

    /** The two feedback terms at a trial high-pass value, with their slopes along band and low. */
    struct Feedback
    {
        float band, low;
        float bandTerm, lowTerm;   ///< K(band), L(low)
        float bandSlope, lowSlope; ///< K'(band), L'(low)
    };

    [[nodiscard]] Feedback feedbackAt (const float high) const noexcept
    {
        const auto& c = coefficients;
        Feedback f {};
        f.band = c.g * high + bandState;
        f.low = c.g * f.band + lowState;

        const float wd = c.driveWeight;
        f.bandTerm = (1.0f - wd) * c.k * f.band;
        f.bandSlope = (1.0f - wd) * c.k;
        if (wd > 0.0f)
        {
            f.bandTerm += wd * (c.k * softClip (f.band, c.bandDrive) + c.leak * (f.band - softClip (f.band, c.leakDrive)));
            f.bandSlope += wd * (c.k * softClipSlope (f.band, c.bandDrive) + c.leak * (1.0f - softClipSlope (f.band, c.leakDrive)));
        }

        const float cw = c.characterWeight;
        f.lowTerm = (1.0f - cw) * f.low;
        f.lowSlope = 1.0f - cw;
        if (cw > 0.0f)
        {
            f.lowTerm += cw * softClip (f.low, c.characterDrive);
            f.lowSlope += cw * softClipSlope (f.low, c.characterDrive);
        }
        return f;
    }

    /** The high-pass value of the next step for the input u (the states stay as they are). */
    [[nodiscard]] float solveHigh (const float u) const noexcept
    {
        const auto& c = coefficients;
        const float linear = (u - lowState - (c.k + c.g) * bandState) * c.h;
        if (! c.saturates())
            return linear;

        float high = linear;
        for (std::int32_t i = 0; i < c.newtonIterations; ++i)
        {
            const auto f = feedbackAt (high);
            const float residual = high + f.bandTerm + f.lowTerm - u;
            if (std::fabs (residual) <= 1.0e-6f * (std::fabs (f.lowTerm) + std::fabs (f.bandTerm) + std::fabs (u) + 1.0f))
                break;
            const float slope = 1.0f + c.g * f.bandSlope + c.g * c.g * f.lowSlope;
            float step = residual / slope;
            if (! std::isfinite (slope) || ! std::isfinite (step))
                return linear;
            const float limit = 8.0f * (std::fabs (high) + 1.0f);
            step = step > limit ? limit : (step < -limit ? -limit : step);
            high -= step;
        }
        return high;
    }

    /** One step for the input u. Returns false, with both states cleared and zero outputs, when
        the result or the states would not be finite. */
    bool step (const float u, SemFilterOutputs& out) noexcept
    {
        const auto& c = coefficients;
        const float high = solveHigh (u);
        float band, low, allpass;
        if (c.saturates())
        {
            const auto f = feedbackAt (high);
            band = f.band;
            low = f.low;
            allpass = high - f.bandTerm + f.lowTerm;
        }
        else
        {
            band = c.g * high + bandState;
            low = c.g * band + lowState;
            allpass = high - c.k * band + low;
        }
        const float nextLow = 2.0f * low - lowState;
        const float nextBand = 2.0f * band - bandState;
        if (! (std::isfinite (high) && std::isfinite (allpass) && std::isfinite (nextLow) && std::isfinite (nextBand)))
        {
            clear();
            out = {};
            return false;
        }
        lowState = nextLow;
        bandState = nextBand;
        out = { low, high, band, high + low, high - low, allpass };
        return true;
    }

    void clear() noexcept
    {
        lowState = 0.0f;
        bandState = 0.0f;
    }

    Coefficients coefficients {};
    float lowState = 0.0f;
    float bandState = 0.0f;
};
} // namespace core
