/*
 * Sizes, retimes and clears a delay ring in which the masked distance between write and read
 * matters, not their absolute values.
 */
#include "dsp/dynamics/compressor/MonoDelayRing.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace core::dsp
{
void MonoDelayRing::init (std::uint64_t newCapacity)
{
    storage.setSize (1, static_cast<std::size_t> (std::max<std::uint64_t> (1, newCapacity)));
    capacity = newCapacity;
    mask = storage.getMask();
    data = storage.getWritePointer (0);
    delay = 0;
    write = capacity;
    read = write;
}

void MonoDelayRing::setDelay (std::uint64_t d) noexcept
{
    jassert (d <= mask);
    d = std::min (d, mask);

    // Keeps write - d from wrapping below zero.
    if (write < mask)
        write += mask + 1;

    if (d != delay)
    {
        delay = d;
        // With mask 7, write 5 and d 7, write has become 13 and read is (13 - 7) & 7 = 6, seven
        // slots behind slot 5.
        read = (write - d) & mask;
    }
}

void MonoDelayRing::clear() noexcept
{
    write = capacity;
    read = write - delay; // unsigned wrap-around keeps the masked distance right
    storage.clear();
}
} // namespace core::dsp
