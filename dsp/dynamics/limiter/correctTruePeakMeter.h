#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <array>
#include <memory>
#include <span>

namespace Tessel2
{
/** True-peak meter state for up to two channels, in one block of 356 floats that starts at zero.

    The last 96 floats are two histories of 48 samples (channel 0 first, oldest sample first)
    that a strict true-peak limiter attached to this meter keeps: the last output samples it
    released, which its interpolator needs in front of every new hop. The limiter touches nothing
    else, apart from clearing the whole state when it resets.

    The first 260 floats belong to the meter's own measurement: `process` reads the inter-sample
    peaks of the audio it is given with the same four-times interpolator the limiter uses (the
    interpolation history of each channel, then the true-peak and sample-peak holds), so an owner
    can read the true peak of any signal, for example a chain's output.

    Used on the audio thread of its owner, the same thread as the attached limiter; `process`
    does not allocate. The owner keeps the meter alive as long as the limiter that points at it. */
class correctTruePeakMeter : public core::SpecListener
{
public:
    static constexpr int stateSize = 356;
    static constexpr int maxChannels = 2;
    static constexpr int historyLength = 48;
    /** Where the limiter's output histories start in the state. */
    static constexpr int limiterHistoryOffset = stateSize - maxChannels * historyLength;

    explicit correctTruePeakMeter (std::shared_ptr<core::SpecWrapper> spec);

    /** A new spec invalidates every history and reading: the state is zeroed. */
    void specChanged() override;

    /** Zeroes the whole state: the limiter's histories and the meter's own readings. */
    void clearState() noexcept;

    [[nodiscard]] std::span<float, stateSize> getState() noexcept { return state; }
    [[nodiscard]] std::span<const float, stateSize> getState() const noexcept { return state; }

    /** The limiter's 48-sample output history of channel 0 or 1, oldest sample first. */
    [[nodiscard]] float* getLimiterHistory (int channel) noexcept;
    [[nodiscard]] const float* getLimiterHistory (int channel) const noexcept;

    /** Measures channels 0 and 1 of the block (further channels are ignored): the largest
        sample and the largest four-times interpolated value since the last `resetPeaks`. The
        interpolator looks 24 samples behind, so the last 24 samples of a block count once the
        next block arrives. */
    void process (const core::dsp::DspBuffer& audio) noexcept;

    /** Clears the peak holds; the interpolation histories stay, so the next block joins on. */
    void resetPeaks() noexcept;

    /** Linear true peak (the larger of the sample peak and the interpolated peak) of a channel. */
    [[nodiscard]] float getTruePeak (int channel) const noexcept;
    [[nodiscard]] float getSamplePeak (int channel) const noexcept;

    /** The larger channel's true peak in dBTP, 20 log10 (max (peak, 1e-6)). */
    [[nodiscard]] float getTruePeakDb() const noexcept;

private:
    static constexpr int measureHistoryOffset = 0;
    static constexpr int truePeakOffset = maxChannels * historyLength;
    static constexpr int samplePeakOffset = truePeakOffset + maxChannels;
    static_assert (samplePeakOffset + maxChannels <= limiterHistoryOffset);

    std::array<float, stateSize> state {};
};
} // namespace Tessel2
