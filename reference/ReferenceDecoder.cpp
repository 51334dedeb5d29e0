/*
 * Reads an audio file block by block into a planar float buffer and derives the mono mix and the
 * waveform overview in the same loop. The format limits are checked first, and the later narrowing
 * and index arithmetic rely on them. The source is handed to the result only after the last block,
 * so a cancelled decode yields a null source.
 */
#include "reference/ReferenceDecoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Tessel2
{
ReferenceDecoder::Result ReferenceDecoder::decode (ReferenceAudio::DecodeReader& reader, std::uint64_t generation,
                                                   const std::function<bool()>& keepGoing)
{
    const int channels = reader.numChannels;
    const std::int64_t frames = reader.lengthInSamples;
    const double rate = reader.sampleRate;

    // The limits come from the reader's format alone, so that a huge file is refused before
    // anything is allocated or read.
    if (frames < 2 || (channels != 1 && channels != 2))
        throw std::runtime_error ("Could not decode a mono or stereo audio file.");
    // Dividing the sample limit by the channel count avoids a product that could overflow: stereo
    // may have 33,554,432 frames, which is about 699 seconds at 48 kHz, so the size limit often
    // bites before the 30 minutes do. The rate is checked before it is used as a divisor.
    if (! std::isfinite (rate) || rate < 1000.0 || rate > 768000.0 || frames > maxSamples / channels
        || static_cast<double> (frames) / rate > maxSeconds)
        throw std::runtime_error ("Audio exceeds the 30 minute or 256 MB decoded audio limit.");

    // Fits an int because the limit above caps frames at 67,108,864.
    const int n = static_cast<int> (frames);
    Result result;
    auto source = std::make_shared<ReferenceAudio::Source>();
    source->audio.setSize (channels, n, false, false);
    source->sampleRate = rate;
    source->generation = generation;
    result.monoMix.assign (static_cast<std::size_t> (n), 0.0f);
    result.overview.assign (overviewBins, { 0.0f, 0.0f });

    const float scale = 1.0f / static_cast<float> (channels);
    const auto total = static_cast<std::uint64_t> (n);
    for (int p = 0; p < n; p += blockFrames)
    {
        if (! keepGoing())
            return {};
        const int count = std::min (blockFrames, n - p);
        // For mono the second pointer stays null.
        std::array<float*, 2> destinations {};
        for (int c = 0; c < channels; ++c)
            destinations[static_cast<std::size_t> (c)] = source->audio.getWritePointer (c) + p;
        if (! reader.read (destinations.data(), channels, p, count))
            throw std::runtime_error ("Could not read audio samples.");

        for (int f = p; f < p + count; ++f)
        {
            // The product needs 64 bits, as 4096 times a frame number can pass 2^32. With 8192
            // frames, frame 8191 lands in bin 4095, the last one.
            auto& bin = result.overview[static_cast<std::size_t> (overviewBins * static_cast<std::uint64_t> (f) / total)];
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
            {
                const float x = source->audio.getReadPointer (c)[f];
                // Tested before the min and max, whose comparisons would drop a NaN unnoticed
                // while the mono mix took it in.
                if (! std::isfinite (x))
                    throw std::runtime_error ("Audio contains invalid samples.");
                bin.first = std::min (bin.first, x);
                bin.second = std::max (bin.second, x);
                sum += x;
            }
            result.monoMix[static_cast<std::size_t> (f)] = sum * scale;
        }
    }
    result.source = std::move (source);
    return result;
}
} // namespace Tessel2
