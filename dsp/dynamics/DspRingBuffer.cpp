/*
 * Provides zeroed multichannel ring storage with a power-of-two length and its wrap mask.
 */
#include "dsp/dynamics/DspRingBuffer.h"

#include <limits>
#include <new>

namespace core::dsp
{
std::size_t nextPowerOfTwo (std::size_t n)
{
    // This limit lets the doubling loop end without overflow and the length fit the int that
    // setSize casts it to.
    constexpr std::size_t largest = std::size_t { 1 } << 30;
    if (n > largest)
        throw std::bad_alloc();
    std::size_t power = 1;
    while (power < n)
        power <<= 1;
    return power;
}

void DspRingBuffer::setSize (int numChannels, std::size_t minimumLength)
{
    const auto length = nextPowerOfTwo (minimumLength);
    buffer.setSize (numChannels, static_cast<int> (length));
    // Set after the allocation, so a throw leaves the old mask with the old buffer. Length 128
    // gives mask 127.
    mask = length - 1;
    clear();
}

void DspRingBuffer::clear() noexcept
{
    buffer.clear();
}
} // namespace core::dsp
