/*
 * Delays audio by whole samples: each block goes into a ring `delay` samples ahead of the read
 * position, then as many samples are read out from that position. Both channels share the
 * position, so it moves on only after the last channel. Sizing or clearing the ring returns it to
 * zero and leaves `delay` as it was.
 */
#include "legacy/core/dsp/SampleDelay.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>

namespace tessel2_legacy_core::dsp
{
SampleDelay::SampleDelay (std::shared_ptr<SpecWrapper> specToUse, int maximumDelay)
    : SpecListener (std::move (specToUse), "SampleDelay"),
      requestedCapacity (maximumDelay),
      ringLength (getSpec().maxBlockSize + 1),
      delay (getSpec().maxBlockSize)
{
    SampleDelay::specChanged();
}

void SampleDelay::specChanged()
{
    // The floor leaves room for a delay of three largest blocks plus one sample: blocks of 512 and
    // a request of 1000 give 2049.
    const int length = std::max (requestedCapacity, 4 * getSpec().maxBlockSize + 1);
    ring.setSize (2, length);
    ring.clear();
    ringView = ring;
    ringLength = length;
    writePos = 0;
}

void SampleDelay::clear() noexcept
{
    ring.clear();
    writePos = 0;
}

void SampleDelay::process (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output) noexcept
{
    const int n = std::min (input.getNumSamples(), output.getNumSamples());
    const int channels = std::min ({ input.getNumChannels(), output.getNumChannels(), 2 });
    if (n <= 0 || ringLength <= 0)
        return;
    // A delay that leaves no room for the block would overwrite what is about to be read.
    jassert (delay >= 0 && delay + n <= ringLength);

    const int length = ringLength;
    const auto wrap = [length] (long long position) { return static_cast<int> (((position % length) + length) % length); };
    const int writeStart = wrap (static_cast<long long> (writePos) + delay);

    for (int ch = 0; ch < channels; ++ch)
    {
        float* const r = ring.getWritePointer (ch);
        const float* in = input.getReadPointer (ch);
        float* out = output.getWritePointer (ch);

        // The channel's whole input is stored before its output is written, so both may share
        // memory. A block that crosses the ring's end is split, and the second piece starts at 0.
        for (int done = 0, pos = writeStart; done < n;)
        {
            const int piece = std::min (n - done, length - pos);
            std::memmove (r + pos, in + done, static_cast<std::size_t> (piece) * sizeof (float));
            done += piece;
            pos = 0;
        }
        for (int done = 0, pos = writePos; done < n;)
        {
            const int piece = std::min (n - done, length - pos);
            std::memmove (out + done, r + pos, static_cast<std::size_t> (piece) * sizeof (float));
            done += piece;
            pos = 0;
        }
    }
    writePos = wrap (static_cast<long long> (writePos) + n);
}
} // namespace tessel2_legacy_core::dsp
