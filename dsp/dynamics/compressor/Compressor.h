#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <array>
#include <memory>
#include <type_traits>

namespace core::dsp
{
/** A feed-forward, per-channel compressor gain computer with a quadratic knee. It does not touch
    the audio: for a block it returns a view of per-sample linear gain factors that the owner
    multiplies into its signal. The gain follows its target through one-pole smoothing in dB,
    with the attack coefficient while the target is at or below the gain and the release
    coefficient while it is above (after Giannoulis, Massberg and Reiss, "Digital Dynamic Range
    Compressor Design", JAES 2012, smoothing in the log domain).

    A block whose detector holds a non-finite sample (NaN or infinity) gets unity gain on that
    channel and starts that channel's gain state afresh at 0 dB, so one bad sample neither
    poisons the state nor pins the gain at its floor.

    Registered as "Compressor". Setters and `computeGains` run on the audio thread and never
    allocate; `specChanged` runs on prepare paths (it sizes the gain buffer). */
template <typename SampleType>
class Compressor : public core::SpecListener
{
    static_assert (std::is_same_v<SampleType, float>, "the gain computer works on float blocks");

public:
    explicit Compressor (std::shared_ptr<core::SpecWrapper> spec);
    ~Compressor() override;

    /** Sizes the gain buffer for the largest block, re-derives both coefficients and resets the
        gain states to 0 dB. */
    void specChanged() override;

    /** Both gain states back to 0 dB and the whole gain buffer zeroed, so the next block starts
        without reduction. Audio thread; no allocation. */
    void reset() noexcept;

    void setThreshold (double dB) noexcept;
    /** Times in ms; 0 (or a negative or non-finite time) lets the gain follow its target at once. */
    void setAttackTime (double ms) noexcept;
    void setReleaseTime (double ms) noexcept;
    /** Width of the knee in dB; a negative width counts as 0 (a hard knee). */
    void setKneeWidth (double dB) noexcept;
    /** Compression ratio; 0 or below means infinite (a limiter's slope of -1). */
    void setRatio (double ratio) noexcept;
    /** Lowest gain the block may return, in dB. */
    void setGainFloor (double dB) noexcept;

    /** Linear gain factors for numSamples samples of `input`: one channel (from the input's first
        channel) when channelCount is 1, else the gain buffer's two channels, of which the first
        channelCount are computed. The view points into the compressor's own buffer and stays
        valid until the next call or spec change. numSamples is cut to the spec's largest block
        (asserting in debug builds). */
    [[nodiscard]] DspBuffer computeGains (const DspBuffer& input, int channelCount, int numSamples) noexcept;

    [[nodiscard]] double getThreshold() const noexcept { return threshold; }
    [[nodiscard]] double getAttackTime() const noexcept { return attackTime; }
    [[nodiscard]] double getReleaseTime() const noexcept { return releaseTime; }
    [[nodiscard]] double getAttackCoefficient() const noexcept { return attackCoefficient; }
    [[nodiscard]] double getReleaseCoefficient() const noexcept { return releaseCoefficient; }
    [[nodiscard]] double getKneeWidth() const noexcept { return kneeWidth; }
    [[nodiscard]] double getRatio() const noexcept { return ratio; }
    [[nodiscard]] double getSlope() const noexcept { return slope; }
    [[nodiscard]] double getGainFloor() const noexcept { return gainFloor; }
    /** The smoothed gain of a channel (0 or 1) in dB. */
    [[nodiscard]] float getGainState (int channel) const noexcept { return gainState[static_cast<std::size_t> (channel & 1)]; }

private:
    void updateSlope() noexcept;

    double threshold = 0.0;
    double releaseTime = 2.0;
    double releaseCoefficient = 0.0, releaseComplement = 1.0;
    double attackTime = 0.0;
    double attackCoefficient = 0.0, attackComplement = 1.0;
    double gainFloor = -60.0;
    double kneeWidth = 0.5;
    double inverseKneeWidth = 2.0;
    double halfKneeWidth = 0.25;
    double ratio = 0.0;
    double slope = -1.0;
    std::array<float, 2> gainState {};
    DspBuffer gainBuffer;
};

extern template class Compressor<float>;
} // namespace core::dsp
