/*
 * Delays audio in place by storing each run ahead of the read point in a ring, then reading at the
 * read point. process cuts a block into runs no longer than the spec's largest block; processRun
 * copies one run for each channel and then advances the position they share. specChanged sizes the
 * ring from that same block length, so the two must agree.
 */
#include "dsp/dynamics/utility/SampleDelay.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace core::dsp
{
SampleDelay::SampleDelay (std::shared_ptr<core::SpecWrapper> specToUse, std::uint64_t maximum)
    : core::SpecListener (std::move (specToUse), "SampleDelay"),
      maximumDelay (maximum),
      delay (static_cast<std::uint64_t> (std::max (0, spec->maxBlockSize)))
{
    SampleDelay::specChanged();
}

SampleDelay::~SampleDelay() = default;

void SampleDelay::specChanged()
{
    const auto block = static_cast<std::uint64_t> (std::max (0, spec->maxBlockSize));
    const auto newCapacity = std::max (maximumDelay, 4 * block + 1);
    // A write ends delay + n samples past the read point, so the ring needs the capacity plus one
    // largest block to keep it from lapping unread samples.
    std::uint64_t length = 0;
    if (__builtin_add_overflow (block, newCapacity, &length))
        throw std::bad_alloc();
    ring.setSize (2, static_cast<std::size_t> (length));
    capacity = newCapacity;
    delay = std::min (delay, capacity);
    position = 0;
}

void SampleDelay::setDelay (std::uint64_t samples) noexcept
{
    delay = std::min (samples, capacity);
}

void SampleDelay::reset() noexcept
{
    ring.clear();
    position = 0;
}

void SampleDelay::process (const DspBuffer& block) noexcept
{
    // At least 1, so the loop still advances when the spec's block size is 0.
    const int run = std::max (1, spec->maxBlockSize);
    for (int start = 0; start < block.getNumSamples(); start += run)
        processRun (block.getSubRange (start, std::min (run, block.getNumSamples() - start)));
}

void SampleDelay::processRun (const DspBuffer& block) noexcept
{
    const auto n = static_cast<std::size_t> (block.getNumSamples());
    const std::size_t length = ring.getLength();
    const std::size_t mask = ring.getMask();
    const int channels = std::min (block.getNumChannels(), ring.getNumChannels());
    const std::size_t writeStart = static_cast<std::size_t> (position + delay) & mask;
    const std::size_t readStart = static_cast<std::size_t> (position) & mask;

    // Each copy is split where it meets the end of the ring.
    auto copyIn = [&] (float* ringData, const float* source) {
        // With length 4096, writeStart 4000 and n = 512, 96 samples fill the end and 416 continue
        // at index 0.
        const std::size_t first = std::min (n, length - writeStart);
        std::memcpy (ringData + writeStart, source, first * sizeof (float));
        std::memcpy (ringData, source + first, (n - first) * sizeof (float));
    };
    auto copyOut = [&] (const float* ringData, float* destination) {
        const std::size_t first = std::min (n, length - readStart);
        std::memcpy (destination, ringData + readStart, first * sizeof (float));
        std::memcpy (destination + first, ringData, (n - first) * sizeof (float));
    };

    for (int c = 0; c < channels; ++c)
    {
        float* ringData = ring.getWritePointer (c);
        // Writing first lets a delay shorter than the run read samples stored in this same run,
        // and saves the input before the output replaces it.
        copyIn (ringData, block.getReadPointer (c));
        copyOut (ringData, block.getWritePointer (c));
    }
    position = (position + n) & mask;
}
} // namespace core::dsp
