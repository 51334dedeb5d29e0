#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace core::audio
{
/** Decodes an audio file, given by path or as an image in memory, to planar 32-bit float.

    The single decoding front end of the system (reference tracks, impulse responses, the
    analysis file loader). Construction tries, in order: the WAV container check (which may
    rebuild a canonical header), the stream decoder for WAV, FLAC and MPEG audio, the reader's
    own AIFF/AIFC parser, and last, for paths only, FFmpeg for AAC and M4A. A reader exists only
    initialised: construction throws on any failure (the `openReader` factories return null
    instead), and `read` reports failures as false.

    A reader is used by one thread at a time: reads move its stream cursor, its decoder
    position and its scratch buffer. Different readers are independent. */
class Reader
{
public:
    /** Opens a file. Throws std::runtime_error: "Cannot read file: " + path when it cannot be
        opened, "Not a regular file: " + path for a folder, FIFO, device or socket (opening
        those could block), or the texts of the decoders. */
    explicit Reader (const std::string& path);

    /** Decodes a copy of a file image; the caller's memory is not referenced afterwards.
        Throws std::invalid_argument "Empty audio data" for a null or empty image. */
    Reader (const void* data, std::size_t size);

    ~Reader();
    Reader (const Reader&) = delete;
    Reader& operator= (const Reader&) = delete;

    /** Reads `numFrames` frames from `startFrame` (which may be negative: frames before 0 are
        silence) into planar destinations. Each non-null destination is zero-filled first;
        destination channel c receives source channel c, a mono source fills every destination,
        and destinations beyond the source's channels stay silent. Frames past the end are
        silence. Returns false on a decoding failure (the destination then holds silence from
        the failing chunk on) or for a negative count or a null array. */
    [[nodiscard]] bool read (float* const* destChannels, int numDestChannels, std::int64_t startFrame, int numFrames);

    double sampleRate = 0.0;
    int numChannels = 0;
    int bitsPerSample = 32;
    std::int64_t lengthInSamples = 0;
    bool usesFloatingPointData = true;
    bool lossy = false;

    class Impl;

private:
    void initialize();
    bool readChunk (float* interleaved, std::int64_t first, int frames);

    std::unique_ptr<Impl> impl;
};

/** A reader for the file, or null when it cannot be decoded (the reason is dropped). */
[[nodiscard]] std::unique_ptr<Reader> openReader (const std::string& path);

/** A reader for a copy of the image, or null when it cannot be decoded. */
[[nodiscard]] std::unique_ptr<Reader> openReader (const void* data, std::size_t size);

/** True for the extensions of the files the reader takes, in any case and with or without
    one leading '.': wav, wave, flac, aiff, aif, aifc, mp3, m4a, aac and mp4. */
[[nodiscard]] bool supportsExtension (std::string_view extension);
} // namespace core::audio
