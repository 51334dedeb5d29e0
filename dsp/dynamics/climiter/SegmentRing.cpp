/*
 * Provides the sizing, clearing and block writing of a two-channel sample ring. The logical length
 * sets where positions wrap, while the storage behind it is rounded up. The ring keeps no write
 * position: write returns the next index, and the caller passes it back in.
 */
#include "dsp/dynamics/climiter/SegmentRing.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

namespace Brontal::detail
{
void SegmentRing::setSize (int newLength)
{
    const int clamped = std::max (0, newLength);
    const auto newStorage = clamped > 0 ? std::bit_ceil (static_cast<std::size_t> (clamped)) : std::size_t { 0 };
    if (newStorage > static_cast<std::size_t> (std::numeric_limits<int>::max()))
        throw std::bad_alloc();

    // The fields follow the allocation, so an exception leaves them unchanged. A length of 1000
    // gets storage 1024 but still wraps at 1000, by remainder instead of mask.
    buffer.setSize (numChannels, static_cast<int> (newStorage));
    length = clamped;
    storage = newStorage;
    mask = clamped > 0 ? static_cast<std::size_t> (clamped) - 1 : 0;
    powerOfTwo = clamped > 0 && std::has_single_bit (static_cast<std::size_t> (clamped));
    clear();
}

void SegmentRing::clear() const noexcept
{
    buffer.clear();
}

std::size_t SegmentRing::write (const core::dsp::DspBuffer& block, std::size_t position) const noexcept
{
    if (length <= 0)
        return 0;

    const auto ringLength = static_cast<std::size_t> (length);
    // A mono block leaves the second ring channel as it was.
    const int channels = std::min (block.getNumChannels(), numChannels);
    auto remaining = static_cast<std::size_t> (std::max (0, block.getNumSamples()));
    std::size_t done = 0;
    position %= ringLength;

    // A block longer than the ring leaves only its last `length` samples behind.
    if (remaining > ringLength)
    {
        // Ring 100, block 250, position 30: 150 samples are skipped and writing starts at 80, so
        // the returned index is also 80, as if all 250 had been written.
        position = (position + (remaining - ringLength)) % ringLength;
        done = remaining - ringLength;
        remaining = ringLength;
    }

    while (remaining > 0)
    {
        // With remaining capped at the ring length, at most two runs are needed: up to the end,
        // then from 0.
        const auto run = std::min (remaining, ringLength - position);
        for (int c = 0; c < channels; ++c)
            std::memcpy (getWritePointer (c) + position, block.getReadPointer (c) + done, run * sizeof (float));
        done += run;
        remaining -= run;
        position += run;
        if (position == ringLength)
            position = 0;
    }
    return position;
}
} // namespace Brontal::detail
