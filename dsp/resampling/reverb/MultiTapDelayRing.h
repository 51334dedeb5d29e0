#pragma once

#include "dsp/dynamics/DspRingBuffer.h"

#include <array>
#include <cstddef>

namespace core::dsp
{
/** One channel of delay with eight read heads, for the plate reverb's early reflections and its
    pre-delay. Each head reads the pushed signal a whole number of samples late; heads are
    re-aimed every block without disturbing the history.

    Sized on prepare paths; `setTapDelay`, `push`, `readTap` and `clear` run on the audio thread
    and allocate nothing. One thread at a time. */
class MultiTapDelayRing
{
public:
    static constexpr int numTaps = 8;

    /** Makes room for delays up to `capacity` samples and clears the history; every head reads
        with no delay. Reuses the storage when its power-of-two length stays the same. Throws
        std::bad_alloc for impossible sizes. */
    void init (std::size_t capacity);

    /** Aims head j at the sample pushed d samples before the next push (0: the next one);
        d is limited to the capacity. */
    void setTapDelay (int j, std::size_t d) noexcept;

    void push (float x) noexcept
    {
        samples[writePosition & mask] = x;
        ++writePosition;
    }

    /** The sample under head j; the head moves on by one. */
    [[nodiscard]] float readTap (int j) noexcept
    {
        auto& position = readPositions[static_cast<std::size_t> (j)];
        const float x = samples[position & mask];
        ++position;
        return x;
    }

    /** Zeroes the history and re-aims the heads at their delays from a fresh start. */
    void clear() noexcept;

    [[nodiscard]] std::size_t getCapacity() const noexcept { return capacity; }
    [[nodiscard]] std::size_t getTapDelay (int j) const noexcept { return tapDelays[static_cast<std::size_t> (j)]; }
    [[nodiscard]] std::size_t getLength() const noexcept { return storage.getLength(); }

private:
    std::size_t capacity = 0;
    std::size_t mask = 0;
    std::array<std::size_t, numTaps> readPositions {};
    std::size_t writePosition = 0;
    std::array<std::size_t, numTaps> tapDelays {};
    DspRingBuffer storage;
    float* samples = nullptr;
};
} // namespace core::dsp
