#pragma once

#include "dsp/dynamics/DspRingBuffer.h"
#include "dsp/filters/DspBuffer.h"

#include <cstddef>
#include <vector>

namespace core::dsp
{
/** Delays audio by a non-integer number of samples: a whole-sample ring delay D followed by a
    first-order allpass interpolator for the fraction f, y[n] = eta x[n-D] + x[n-D-1] - eta y[n-1]
    with eta = (1 - f) / (1 + f), whose low-frequency phase delay is f (Thiran 1971; Laakso et al.,
    "Splitting the unit delay", IEEE Signal Processing Magazine, 1996). From a delay of one sample
    on, f is kept in [0.618, 1.618) by borrowing a sample from D, where the allpass's delay stays
    flattest and its pole well inside the unit circle.

    Owners call `setMaximumDelayInSamples`, `prepare` (whenever the channel count changes) and
    `setDelay` (between blocks, often every block). Used from one thread; processing and
    `setDelay` do not allocate. */
class AllpassFractionalDelay
{
public:
    /** Per-channel ring positions and the allpass memory (the channel's previous output). */
    struct ChannelRecord
    {
        std::size_t writeIndex = 0;
        std::size_t readIndex = 0;
        float state = 0.0f;
    };

    /** Sizes the ring for delays up to n samples (at least 2), re-clamps the delay and clears the
        history. Throws std::bad_alloc for a ring beyond 2^30 samples, changing nothing. */
    void setMaximumDelayInSamples (unsigned int n);

    /** Sizes the ring and the channel records for numChannels and clears the history. A channel
        count of 0 or less is a usage error: it asserts in debug builds, changes nothing and
        returns false. */
    bool prepare (int numChannels);

    /** The delay in samples, clamped to [0, maximum], split into D, f and eta. A value that is not
        finite is a usage error: it asserts in debug builds and keeps the previous delay. Keeps the
        history. */
    void setDelay (float newDelay) noexcept;

    /** Clears the history: the output restarts with D silent samples and the allpass at rest. */
    void reset() noexcept;

    /** Delays channels 0 and 1 of `input` into channels 0 and 1 of `output` over the output's
        sample count; the views may be the same. A delay not prepared for two channels passes
        the channels through unchanged. */
    void process (const DspBuffer& input, const DspBuffer& output) noexcept;

    /** The same for one channel; `in` and `out` may be the same array. */
    void delayChannel (int channel, const float* in, float* out, int count) noexcept;

    /** The whole part, fraction and allpass coefficient a delay is split into. */
    struct Split
    {
        std::size_t delayInteger = 0;
        float delayFraction = 0.0f;
        float coefficient = 1.0f;
    };
    [[nodiscard]] static Split splitDelay (float clampedDelay) noexcept;

    [[nodiscard]] int getMaximumDelay() const noexcept { return maxDelay; }
    [[nodiscard]] float getDelay() const noexcept { return delay; }
    [[nodiscard]] std::size_t getDelayInteger() const noexcept { return delayInteger; }
    [[nodiscard]] float getDelayFraction() const noexcept { return delayFraction; }
    [[nodiscard]] float getCoefficient() const noexcept { return coefficient; }
    [[nodiscard]] int getNumChannels() const noexcept { return static_cast<int> (channels.size()); }
    [[nodiscard]] std::size_t getRingLength() const noexcept { return ring.getLength(); }

private:
    void applySplit() noexcept;
    void clearHistory() noexcept;

    DspRingBuffer ring;
    std::vector<ChannelRecord> channels;
    int maxDelay = 2;
    std::size_t delayInteger = 0;
    float delay = 0.0f;
    float delayFraction = 0.0f;
    float coefficient = 1.0f;
};
} // namespace core::dsp
