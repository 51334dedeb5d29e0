#pragma once

#include "dsp/filters/DspBuffer.h"

#include <cstddef>
#include <cstdint>

namespace Brontal::detail
{
/** Two-channel sample ring of any length for the segment-analysing limiter: the limiter's
    look-ahead storage and its linked detection signal. Positions wrap by the ring's length (with a
    mask when that is a power of two); storage is rounded up to a power of two.

    Sized on prepare paths; written and read by the thread that runs the limiter. */
class SegmentRing
{
public:
    static constexpr int numChannels = 2;

    /** Makes the ring `newLength` samples long (at least 0), all zero. Throws std::bad_alloc for
        a length whose storage cannot be allocated, and then stays as it was. */
    void setSize (int newLength);

    /** Zeroes the whole storage of both channels. */
    void clear() const noexcept;

    /** Copies the block's channels (at most two) into the ring from index `position`, wrapping,
        and returns the index after the block. An empty ring takes nothing and returns 0. */
    std::size_t write (const core::dsp::DspBuffer& block, std::size_t position) const noexcept;

    /** The index of a non-negative position. */
    [[nodiscard]] std::size_t wrap (std::int64_t position) const noexcept
    {
        const auto p = static_cast<std::size_t> (position);
        return powerOfTwo ? (p & mask) : (length > 0 ? p % static_cast<std::size_t> (length) : 0);
    }

    [[nodiscard]] float* getWritePointer (int channel) const noexcept { return buffer.getWritePointer (channel); }
    [[nodiscard]] const float* getReadPointer (int channel) const noexcept { return buffer.getReadPointer (channel); }

    [[nodiscard]] int getLength() const noexcept { return length; }
    [[nodiscard]] std::size_t getStorage() const noexcept { return storage; }
    [[nodiscard]] std::size_t getMask() const noexcept { return mask; }
    [[nodiscard]] bool isPowerOfTwo() const noexcept { return powerOfTwo; }

private:
    core::dsp::DspBuffer buffer;
    int length = 0;
    std::size_t storage = 0;
    std::size_t mask = 0;
    bool powerOfTwo = false;
};
} // namespace Brontal::detail
