#pragma once

#include "dsp/dynamics/DspRingBuffer.h"

#include <cstddef>
#include <vector>

namespace core::dsp
{
/** Delays signals by a whole number of samples, in place or from one array to another, to align
    signal paths (a processor's dry path, an oversampler's FIR path, a limiter's look-ahead).

    Owners call `setMaximumDelayInSamples`, then `prepare`, then `setDelay`; both sizing calls
    clear the history, `setDelay` between blocks does not. Used from one thread; `process` does not
    allocate. */
class DelayLine
{
public:
    /** Per-channel ring positions; `state` is unused by the whole-sample delay. */
    struct ChannelRecord
    {
        std::size_t writeIndex = 0;
        std::size_t readIndex = 0;
        float state = 0.0f;
    };

    /** Sizes the ring for delays up to n samples (at least 2) and clears the history. Throws
        std::bad_alloc for a negative n or a ring beyond 2^30 samples, changing nothing. */
    void setMaximumDelayInSamples (int n);

    /** Sizes the ring and the channel records for numChannels and clears the history. A channel
        count of 0 or less is a usage error: it asserts in debug builds, changes nothing and
        returns false. */
    bool prepare (int numChannels);

    /** The delay in samples, clamped to [0, maximum]; the fraction is kept but not applied. A
        value that is not a number counts as 0. */
    void setDelay (float newDelay) noexcept;

    /** Delays `count` samples of one channel; `in` and `out` may be the same array. A channel the
        line was not prepared for passes through unchanged. */
    void process (int channel, const float* in, float* out, int count) noexcept;

    /** Clears the history (the ring and the channel records' positions), keeping every size; no
        allocation. */
    void reset() noexcept { clearHistory(); }

    [[nodiscard]] int getMaximumDelay() const noexcept { return maxDelay; }
    [[nodiscard]] float getDelay() const noexcept { return delay; }
    [[nodiscard]] std::size_t getDelayInteger() const noexcept { return delayInteger; }
    [[nodiscard]] float getDelayFraction() const noexcept { return delayFraction; }
    [[nodiscard]] int getNumChannels() const noexcept { return static_cast<int> (channels.size()); }
    [[nodiscard]] std::size_t getRingLength() const noexcept { return ring.getLength(); }

private:
    void splitDelay() noexcept;
    void clearHistory() noexcept;

    DspRingBuffer ring;
    std::vector<ChannelRecord> channels;
    int maxDelay = 2;
    std::size_t delayInteger = 0;
    float delay = 0.0f;
    float delayFraction = 0.0f;
};
} // namespace core::dsp
