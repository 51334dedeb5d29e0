/*
 * Aims the read heads of a ring whose positions are masked on access. init must come first, as it
 * sets the pointer and mask; with delay 0, push must precede readTap.
 */
#include "dsp/resampling/reverb/MultiTapDelayRing.h"

#include <algorithm>

namespace core::dsp
{
void MultiTapDelayRing::init (std::size_t newCapacity)
{
    if (samples == nullptr || nextPowerOfTwo (newCapacity) != storage.getLength())
        storage.setSize (1, newCapacity);
    samples = storage.getWritePointer (0);
    mask = storage.getMask();
    capacity = newCapacity;
    // Zeroed before clear, which derives the head positions from these delays.
    tapDelays.fill (0);
    clear();
}

void MultiTapDelayRing::setTapDelay (int j, std::size_t d) noexcept
{
    // Keeps the subtraction from wrapping below zero.
    if (writePosition < mask)
        writePosition += mask + 1;
    const auto delay = std::min (d, capacity);
    tapDelays[static_cast<std::size_t> (j)] = delay;
    readPositions[static_cast<std::size_t> (j)] = (writePosition - delay) & mask;
}

void MultiTapDelayRing::clear() noexcept
{
    storage.clear();
    // Starting at capacity keeps the heads from going below zero: capacity 100 and delay 30 give
    // 70.
    writePosition = capacity;
    for (std::size_t j = 0; j < readPositions.size(); ++j)
        readPositions[j] = capacity - std::min (tapDelays[j], capacity);
}
} // namespace core::dsp
