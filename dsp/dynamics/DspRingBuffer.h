#pragma once

#include "dsp/filters/DspBuffer.h"

#include <cstddef>

namespace core::dsp
{
/** The smallest power of two at or above n: 1 for n below 2, up to 2^30. Throws std::bad_alloc
    for n above 2^30. */
[[nodiscard]] std::size_t nextPowerOfTwo (std::size_t n);

/** Multichannel ring storage whose length is a power of two, so positions wrap with `& mask`.
    The storage of the delay lines; sized on prepare paths, used by one thread. */
class DspRingBuffer
{
public:
    /** Makes room for numChannels x nextPowerOfTwo (minimumLength) samples, all zero. Throws
        std::bad_alloc for impossible sizes and then stays as it was. */
    void setSize (int numChannels, std::size_t minimumLength);

    /** Zeroes every sample of every channel. */
    void clear() noexcept;

    [[nodiscard]] float* getWritePointer (int channel) noexcept { return buffer.getWritePointer (channel); }
    [[nodiscard]] const float* getReadPointer (int channel) const noexcept { return buffer.getReadPointer (channel); }
    [[nodiscard]] int getNumChannels() const noexcept { return buffer.getNumChannels(); }
    [[nodiscard]] std::size_t getLength() const noexcept { return static_cast<std::size_t> (buffer.getNumSamples()); }
    [[nodiscard]] std::size_t getMask() const noexcept { return mask; }
    [[nodiscard]] const DspBuffer& getBuffer() const noexcept { return buffer; }

private:
    DspBuffer buffer;
    std::size_t mask = 0;
};
} // namespace core::dsp
