// The audio reader from memory (the WAV check, libsndfile, mpg123 and the AIFF parser behind
// it): any bytes fail with an exception, or give a reader whose declared frames all read, with
// silence past the end. A floating-point file may hold NaN or infinite samples: the reader hands
// them on, and its callers refuse them with their own messages.
#include "FuzzCheck.h"
#include "reference/audio/Reader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<core::audio::Reader> reader;
    try
    {
        reader = std::make_unique<core::audio::Reader> (data, size);
    }
    catch (const std::exception&)
    {
        return 0;
    }

    FUZZ_CHECK (reader->numChannels > 0);
    FUZZ_CHECK (reader->lengthInSamples >= 0);
    FUZZ_CHECK (reader->sampleRate > 0.0 && std::isfinite (reader->sampleRate));

    // A few hundred thousand samples at most per input: a header may declare hours.
    const int channels = std::min (reader->numChannels, 8);
    const std::int64_t frames = std::min<std::int64_t> (reader->lengthInSamples, 1 << 16);
    const int block = 4096;
    std::vector<std::vector<float>> buffers (static_cast<std::size_t> (channels), std::vector<float> (block));
    std::vector<float*> pointers;
    for (auto& b : buffers)
        pointers.push_back (b.data());

    for (std::int64_t start = 0; start < frames; start += block)
    {
        const int n = static_cast<int> (std::min<std::int64_t> (block, frames - start));
        if (! reader->read (pointers.data(), channels, start, n))
            return 0; // a decoding failure is reported, and the rest is silence
    }

    FUZZ_CHECK (reader->read (pointers.data(), channels, reader->lengthInSamples, 16));
    for (const auto& b : buffers)
        for (int i = 0; i < 16; ++i)
            FUZZ_CHECK (b[static_cast<std::size_t> (i)] == 0.0f);
    return 0;
}
