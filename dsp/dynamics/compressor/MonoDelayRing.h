#pragma once

#include "dsp/dynamics/DspRingBuffer.h"

#include <cstdint>

namespace core::dsp
{
/** A one-channel power-of-two ring whose read position trails the write position by a settable
    delay: each `pushPop` stores a sample and returns the one pushed `delay` calls earlier. Kept
    by the amplitude follower for its averaging window and by the look-ahead compressor for its
    signal and gain delays.

    Positions grow without bound and are masked on every access. `init` allocates (prepare
    paths); everything else runs on the owner's audio thread without allocating. */
class MonoDelayRing
{
public:
    /** Sizes the storage to the next power of two at or above `capacity` (at least 1), zeroes
        it and sets the delay to 0. Throws std::bad_alloc for impossible sizes. */
    void init (std::uint64_t capacity);

    /** Sets the delay in samples, at most the storage length minus one (a longer delay would
        read the sample just written; it asserts in debug builds and is cut). A delay equal to
        the current one keeps the read position, so a running ring does not jump. */
    void setDelay (std::uint64_t d) noexcept;

    /** Stores x, returns the sample pushed `delay` calls earlier (x itself for delay 0). */
    float pushPop (float x) noexcept
    {
        data[write & mask] = x;
        const float y = data[read & mask];
        ++write;
        ++read;
        return y;
    }

    /** Runs n samples through the ring in place. */
    void process (float* samples, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            samples[i] = pushPop (samples[i]);
    }

    /** Zeroes the storage and re-aligns the read position to the delay. */
    void clear() noexcept;

    [[nodiscard]] std::uint64_t getCapacity() const noexcept { return capacity; }
    [[nodiscard]] std::uint64_t getMask() const noexcept { return mask; }
    [[nodiscard]] std::uint64_t getDelay() const noexcept { return delay; }
    [[nodiscard]] bool isInitialised() const noexcept { return data != nullptr; }

private:
    std::uint64_t capacity = 0;
    std::uint64_t mask = 0;
    std::uint64_t read = 0;
    std::uint64_t write = 0;
    std::uint64_t delay = 0;
    DspRingBuffer storage;
    float* data = nullptr;
};
} // namespace core::dsp
