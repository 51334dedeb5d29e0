/*
 * Turns an audio file into one interleaved float array for the analysis. The header values are
 * checked first, then the limits, and only then is the whole output allocated and filled block by
 * block through a planar scratch buffer. Each block goes through readIntoBuffer, which checks the
 * range and maps reader channels to buffer channels. A failure at any point throws, so a caller
 * never receives a partly filled result.
 */
#include "reference/analysis/AudioFileLoading.h"

#include "reference/audio/Reader.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

constexpr std::int64_t blockFrames = 4096;
} // namespace

namespace detail
{
bool readIntoBuffer (core::audio::Reader& reader, const core::dsp::DspBuffer& buffer, std::int64_t startFrame,
                     int numFrames)
{
    const int bufferChannels = buffer.getNumChannels();
    // The sign of numFrames is tested before the subtraction, and subtracting from the length
    // avoids the overflow that startFrame + numFrames could hit. A request that ends exactly at
    // the last frame passes.
    if (bufferChannels <= 0 || numFrames < 0 || numFrames > buffer.getNumSamples() || startFrame < 0
        || startFrame > reader.lengthInSamples - numFrames)
        return false;
    if (numFrames == 0)
        return true;

    std::vector<float*> channels (static_cast<std::size_t> (bufferChannels));
    for (int c = 0; c < bufferChannels; ++c)
        channels[static_cast<std::size_t> (c)] = buffer.getWritePointer (c);
    // The reader fills every destination from a mono source and leaves destinations beyond its
    // channels silent; beyond two channels those take its last channel instead.
    const int direct = bufferChannels <= 2 ? bufferChannels : std::min (bufferChannels, reader.numChannels);
    if (! reader.read (channels.data(), direct, startFrame, numFrames))
        return false;
    for (int c = direct; c < bufferChannels; ++c)
        std::copy_n (channels[static_cast<std::size_t> (direct - 1)], numFrames, channels[static_cast<std::size_t> (c)]);
    return true;
}
} // namespace detail

DecodedAudio loadWav (const std::string& path, double maxDurationSeconds, std::uint64_t maxBytes,
                      const ProgressCallback& progress)
{
    detail::reportProgress (progress, "decode_audio", 0.0);
    if (! (std::isfinite (maxDurationSeconds) && maxDurationSeconds > 0.0) || maxBytes == 0)
        throw Error (ErrorCode::invalidInput, "Audio limits must be positive and finite");

    const auto reader = core::audio::openReader (path);
    if (reader == nullptr)
        throw Error (ErrorCode::audioFormat, "Unable to decode audio file");
    if (reader->numChannels < 1 || reader->numChannels > 64)
        throw Error (ErrorCode::invalidInput, "PCM requires between 1 and 64 channels");
    if (! (std::isfinite (reader->sampleRate) && reader->sampleRate >= 1000.0 && reader->sampleRate <= 768000.0))
        throw Error (ErrorCode::invalidInput, "PCM sample rate must be between 1000 and 768000 Hz");
    const std::int64_t length = reader->lengthInSamples;
    if (length < 1)
        throw Error (ErrorCode::audioFormat, "Audio contains no frames");
    const auto channels = static_cast<std::uint64_t> (reader->numChannels);
    const auto frames = static_cast<std::uint64_t> (length);
    // The channel and rate checks above make these divisions valid, and dividing the limits keeps
    // frames * channels from wrapping. A sample takes 4 bytes, so maxBytes of 1048576 allows
    // 262144 samples, or 131072 stereo frames.
    if (static_cast<double> (length) / reader->sampleRate > maxDurationSeconds
        || frames > ((std::uint64_t { 1 } << 62) - 1) / channels || frames > (maxBytes / 4) / channels)
        throw Error (ErrorCode::resourceLimit, "Decoded audio exceeds analysis limits");

    DecodedAudio decoded;
    decoded.sampleRate = reader->sampleRate;
    decoded.channels = channels;
    decoded.samples.assign (static_cast<std::size_t> (frames * channels), 0.0f);
    core::dsp::DspBuffer scratch;
    scratch.setSize (reader->numChannels, static_cast<int> (blockFrames), false, true);

    for (std::int64_t position = 0; position < length;)
    {
        // The last block may be short: 10000 frames are read as 4096, 4096 and 1808. The scratch
        // buffer keeps its full size and only its first n frames are used.
        const auto n = static_cast<int> (std::min (blockFrames, length - position));
        detail::reportProgress (progress, "decode_audio", static_cast<double> (position) / static_cast<double> (length));
        if (! detail::readIntoBuffer (*reader, scratch, position, n))
            throw Error (ErrorCode::audioFormat, "Truncated audio data");
        // Output is indexed in samples, not frames: in stereo, the block at frame 4096 starts at
        // sample 8192.
        float* out = decoded.samples.data() + static_cast<std::size_t> (position) * channels;
        for (int i = 0; i < n; ++i)
            for (std::uint64_t c = 0; c < channels; ++c)
            {
                const float sample = scratch.getReadPointer (static_cast<int> (c))[i];
                // One NaN or infinity rejects the whole file, so later stages get finite samples
                // only.
                if (! std::isfinite (sample))
                    throw Error (ErrorCode::audioFormat, "Audio contains a nonfinite sample");
                *out++ = sample;
            }
        position += n;
    }
    detail::reportProgress (progress, "decode_audio", 1.0);
    return decoded;
}
} // namespace se::bar
