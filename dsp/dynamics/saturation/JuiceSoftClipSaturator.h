#pragma once

#include "dsp/filters/SpecListener.h"
#include "runtime/core/SmoothedValue.h"

#include <array>
#include <cmath>
#include <memory>

namespace core::dsp
{
/** An exponential soft clipper for two channels: f_t(v) = v inside the knee |v| <= t, then
    t + 1 - e^(t - |v|) with the sign of v, continuous with slope 1 at the knee and tending to
    t + 1. Each channel has its own drive a (a linear gain before the curve) and knee t, each
    ramped over 10 ms, and evaluates y = f_t(a x) x n with n = 1 / max(f_t(a), 1e-6), so that a
    full-scale input stays at full scale whatever the drive.

    The owner runs it inside its own per-sample loop: once per sample and channel either
    `advance` (while it uses the soft clip) or `advanceUnused` (while it does not), then
    `processSample`. The curve constants of a channel are refreshed only while one of its ramps
    moves or after `markStale`, which the owner calls at the start of every block in use. A
    non-finite input sample counts as 0 (with drive 0 it would otherwise give 0 x inf).

    Audio thread: setters, advance, processSample and process never allocate. specChanged runs
    on prepare paths. Registered as "TesselJuiceSoftClipSaturator". */
class JuiceSoftClipSaturator : public core::SpecListener
{
public:
    static constexpr int numChannels = 2;
    static constexpr float rampTimeMs = 10.0f;

    /** The values with which a channel's curve is evaluated. */
    struct CurveConstants
    {
        float drive = 0.0f;      ///< a
        float knee = 0.0f;       ///< t
        float normaliser = 0.0f; ///< n = 1 / max (f_t (a), 1e-6)
    };

    explicit JuiceSoftClipSaturator (std::shared_ptr<core::SpecWrapper> spec);

    /** Re-derives the ramp lengths and snaps every drive and knee back to 1.0; both channels'
        constants are refreshed at their next sample in use. */
    void specChanged() override;

    /** New targets, ramped over 10 ms. A non-finite value is ignored. */
    void setDrive (int channel, float drive) noexcept;
    void setKnee (int channel, float knee) noexcept;
    void setDrive (float drive) noexcept;
    void setKnee (float knee) noexcept;

    /** Both channels jump to this drive and knee without a ramp (a reset's jump) and refresh
        their constants at their next `advance`. A non-finite value leaves its ramps as they are. */
    void snapTo (float drive, float knee) noexcept;

    /** Both channels refresh their constants at their next `advance`. */
    void markStale() noexcept { stale = { true, true }; }

    /** One sample of a channel in use: moving ramps take a step and, when one moved or the
        channel is stale, the constants become (a, t, 1 / max (f_t (a), 1e-6)). */
    void advance (int channel) noexcept;

    /** One sample of a channel while the soft clip is not in use: moving ramps take their step
        and the channel turns stale, so that it refreshes at its first sample in use. */
    void advanceUnused (int channel) noexcept;

    [[nodiscard]] float processSample (int channel, float x) const noexcept
    {
        const CurveConstants& k = constants[index (channel)];
        const float v = std::isfinite (x) ? k.drive * x : 0.0f;
        return curve (v, k.knee) * k.normaliser;
    }

    /** `advance` and `processSample` for each sample of one channel's block, in place. */
    void process (int channel, float* samples, int numSamples) noexcept;

    /** f_t (v). Finite for every finite v and t: both exponents are negative where they apply. */
    [[nodiscard]] static float curve (const float v, const float t) noexcept
    {
        if (v > t)
            return t + 1.0f - std::exp (t - v);
        if (v < -t)
            return -(t + 1.0f - std::exp (v + t));
        return v;
    }

    [[nodiscard]] const CurveConstants& getConstants (int channel) const noexcept { return constants[index (channel)]; }
    [[nodiscard]] bool isStale (int channel) const noexcept { return stale[index (channel)]; }
    [[nodiscard]] const soda::SmoothedValue<float>& getDriveRamp (int channel) const noexcept { return drives[index (channel)]; }
    [[nodiscard]] const soda::SmoothedValue<float>& getKneeRamp (int channel) const noexcept { return knees[index (channel)]; }

private:
    /** Channels 0 and 1. Another index is a usage error (debug assertion): a negative one reaches
        channel 0, a larger one channel 1. */
    [[nodiscard]] static std::size_t index (int channel) noexcept;
    void refresh (std::size_t channel) noexcept;
    void resetRamps() noexcept;

    std::array<CurveConstants, numChannels> constants {};
    std::array<bool, numChannels> stale { true, true };
    std::array<soda::SmoothedValue<float>, numChannels> drives { soda::SmoothedValue<float> (1.0f), soda::SmoothedValue<float> (1.0f) };
    std::array<soda::SmoothedValue<float>, numChannels> knees { soda::SmoothedValue<float> (1.0f), soda::SmoothedValue<float> (1.0f) };
};
} // namespace core::dsp
