#pragma once

#include "dsp/dynamics/compressor/AmplitudeFollower.h"
#include "dsp/dynamics/compressor/MonoDelayRing.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace core::dsp
{
/** The dynamics block of N (1 or 2) channels behind the multiband compressor and several
    single-band stages: it detects the level of a detector signal, maps it through a curve with
    two quadratic knees that flattens out at a maximum gain change G, smooths the gain in dB
    (attack while the target is below the gain, release otherwise, the release optionally
    shortened as the gain change grows), optionally looks ahead by delaying the signal, and
    multiplies the signal by the gain in place. In upward mode the curve is shifted by -G, so that
    quiet material is raised by |G| instead of loud material being lowered.

    Curve for a level x (threshold T, knees W1 and W2, range R, slope s = 1/ratio - 1):
    0 below T - W1/2; (s / 2W1)(x - T + W1/2)^2 in the lower knee; s (x - T) for the range R;
    s (x - T) - (s / 2W2)(x - T - W1/2 - R)^2 in the upper knee; G = s (W1/2 + R + W2/2) above.

    With look-ahead L > 0 the signal is delayed by the maximum look-ahead in all (L before the gain,
    the rest after it), and each sample gets the lower of the gain of its own time and the gain
    computed L samples later, so gain reduction starts L samples before a transient.

    Registered as "LookaheadCompressor". Setters, `reset` and `process` run on the audio thread
    and never allocate; `specChanged` (which rebuilds the rings) runs on prepare paths. */
template <typename SampleType, int N>
class LookaheadCompressor : public core::SpecListener
{
    static_assert (std::is_same_v<SampleType, float>);
    static_assert (N == 1 || N == 2, "the compressor has one or two channels");

public:
    explicit LookaheadCompressor (std::shared_ptr<core::SpecWrapper> spec);
    ~LookaheadCompressor() override;

    /** Re-derives the maximum look-ahead, rings, buffers, coefficients and curve for the spec,
        re-applies the look-ahead fraction and resets. */
    void specChanged() override;

    /** The fraction (clamped to [0, 1]; NaN counts as 0) of the maximum look-ahead in use. */
    void setLookahead (float fraction) noexcept;

    void setThreshold (double dB) noexcept;
    /** Knee widths and range in dB; negative values count as 0. */
    void setLowerKneeWidth (double dB) noexcept;
    void setUpperKneeWidth (double dB) noexcept;
    void setRange (double dB) noexcept;
    /** Compression ratio; 0 or below means infinite. */
    void setRatio (double ratio) noexcept;
    /** Times in ms; 0 or below gives an instant response. */
    void setAttackTime (double ms) noexcept;
    void setReleaseTime (double ms) noexcept;
    /** The gain is clamped to [-limit, +limit] dB before use and exposure. */
    void setGainLimit (double dB) noexcept;
    void setUpward (bool shouldBoost) noexcept;
    void setProgramDependentRelease (bool enabled) noexcept;

    /** Gain states and exposed gains back to 0 dB, buffers and rings cleared (the follower is left
        alone). */
    void reset() noexcept;

    /** Compresses `signal` in place with the level taken from `detector` (which may be the same
        view). Both are cut to N channels and the signal to the spec's largest block (asserting in
        debug builds). With fewer detector channels than signal channels every signal channel
        takes the first detector channel's gain; with none the signal is only delayed. */
    void process (const DspBuffer& signal, const DspBuffer& detector) noexcept;

    /** The static curve: the target gain in dB for a level in dB (upward shift included). */
    [[nodiscard]] double computeTargetGain (double levelDb) const noexcept;

    /** Samples the signal is delayed by: the maximum look-ahead while the look-ahead is in use. */
    [[nodiscard]] int getLatencySamples() const noexcept { return lookahead > 0 ? static_cast<int> (maxLookahead) : 0; }
    [[nodiscard]] std::uint64_t getMaximumLookahead() const noexcept { return maxLookahead; }
    [[nodiscard]] std::uint64_t getLookahead() const noexcept { return lookahead; }
    [[nodiscard]] float getLookaheadFraction() const noexcept { return lookaheadFraction; }
    [[nodiscard]] double getMaximumGainChange() const noexcept { return maxGainChange; }
    [[nodiscard]] double getSlope() const noexcept { return slope; }
    [[nodiscard]] double getRatio() const noexcept { return ratio; }
    [[nodiscard]] double getAttackTime() const noexcept { return attackTime; }
    [[nodiscard]] double getReleaseTime() const noexcept { return releaseTime; }
    [[nodiscard]] double getAttackCoefficient() const noexcept { return attackCoefficient; }
    [[nodiscard]] double getReleaseCoefficient() const noexcept { return releaseCoefficient; }
    [[nodiscard]] bool isUpward() const noexcept { return upward; }
    [[nodiscard]] bool hasProgramDependentRelease() const noexcept { return programDependentRelease; }
    /** The smoothed gain state of a channel in dB. */
    [[nodiscard]] float getGainState (int channel) const noexcept { return gainState[static_cast<std::size_t> (channel)]; }
    /** The gain state clamped to the gain limit, per channel, for meters. */
    [[nodiscard]] float getExposedGain (int channel) const noexcept { return exposedGain[static_cast<std::size_t> (channel)]; }

    /** The per-sample linear gains of the last `process` call after the look-ahead hold, one row
        per detected channel, in the compressor's work buffer (valid until the next call). */
    [[nodiscard]] DspBuffer getLastGains() const noexcept
    {
        return workBuffer.getChannelRange (0, lastGainChannels).getSubRange (0, lastGainSamples);
    }
    [[nodiscard]] AmplitudeFollower<SampleType, N>& getFollower() noexcept { return follower; }

private:
    void updateCurve() noexcept;
    void applyLookahead() noexcept;

    bool upward = false;
    float lookaheadFraction = 1.0f;
    std::uint64_t maxLookahead = 64;
    std::uint64_t lookahead = 64;
    double threshold = 0.0;
    double gainLimit = 200.0;
    double releaseTime = 2.0;
    double releaseCoefficient = 0.0, releaseComplement = 1.0;
    bool programDependentRelease = true;
    double attackTime = 0.0;
    double attackCoefficient = 0.0, attackComplement = 1.0;
    double inverseMaxLookahead = 1.0 / 64.0;
    double maxGainChange = -15.25;
    double inverseMaxGainChange = 1.0 / -15.25;
    double lowerKnee = 0.5, inverseLowerKnee = 2.0, halfLowerKnee = 0.25;
    double upperKnee = 24.0, inverseUpperKnee = 1.0 / 24.0, halfUpperKnee = 12.0;
    double range = 3.0;
    double ratio = 0.0;
    double slope = -1.0;
    std::array<double, 5> curvePoints {};
    double lowerKneeCoefficient = 0.0, upperKneeCoefficient = 0.0;
    std::array<float, N> gainState {};
    std::array<float, N> exposedGain {};
    DspBuffer delayedGainBuffer;
    DspBuffer workBuffer;
    std::array<std::unique_ptr<MonoDelayRing>, N> signalRings, postRings, gainRings;
    AmplitudeFollower<SampleType, N> follower;
    int lastGainChannels = 0;
    int lastGainSamples = 0;
};

extern template class LookaheadCompressor<float, 1>;
extern template class LookaheadCompressor<float, 2>;
} // namespace core::dsp
