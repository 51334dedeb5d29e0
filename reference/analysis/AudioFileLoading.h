#pragma once

#include "dsp/filters/DspBuffer.h"
#include "inference/Error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace core::audio
{
class Reader;
}

/* Decoding an audio file into interleaved float for the analysis, under duration and size
   limits. Runs on the calling thread; failures are se::inference::Error. */
namespace se::bar
{
struct DecodedAudio
{
    double sampleRate = 0.0;
    std::uint64_t channels = 0;
    std::vector<float> samples; // interleaved, frames x channels
};

/** Decodes the file at `path`: code 0 for bad limits or an unsupported format (1..64 channels,
    1000..768000 Hz), code 6 when it cannot be decoded or holds no frames or a non-finite sample,
    code 3 when it is longer than maxDurationSeconds or larger than maxBytes as float. Reports
    "decode_audio" once per 4096 frames. */
[[nodiscard]] DecodedAudio loadWav (const std::string& path, double maxDurationSeconds, std::uint64_t maxBytes,
                                    const ProgressCallback& progress);

namespace detail
{
/** Reads numFrames frames from startFrame into the buffer's channels: a mono reader fills a
    stereo buffer, and buffer channels beyond the reader's take its last channel. False for an
    empty buffer, a negative or out-of-range request or a decoding failure; true for 0 frames. */
[[nodiscard]] bool readIntoBuffer (core::audio::Reader& reader, const core::dsp::DspBuffer& buffer,
                                   std::int64_t startFrame, int numFrames);
} // namespace detail
} // namespace se::bar
