#pragma once

#include <cstdint>
#include <memory>

namespace core::audio::detail
{
/** The byte stream that a `StreamDecoder` decodes, with one cursor. The reader implements it
    over its source (or over a rebuilt WAV header followed by the source's sample bytes). */
class DecoderStream
{
public:
    enum class Origin { start, current, end };

    virtual ~DecoderStream() = default;

    /** Copies up to `count` bytes from the cursor and advances it by the bytes copied; 0 at
        the end or on an I/O error. */
    virtual std::uint64_t read (void* destination, std::uint64_t count) noexcept = 0;

    /** Moves the cursor; false, with the cursor unchanged, when the new position lies outside
        0..length. */
    virtual bool seek (std::int64_t offset, Origin origin) noexcept = 0;

    [[nodiscard]] virtual std::uint64_t tell() const noexcept = 0;
    [[nodiscard]] virtual std::uint64_t length() const noexcept = 0;
};

/** Decodes WAV (extensible included), FLAC and MPEG audio from a `DecoderStream` to
    interleaved 32-bit float at the file's own rate and channel count.

    libsndfile identifies the stream and decodes WAV and FLAC. Any other kind that libsndfile
    recognises (AIFF, CAF, Ogg, raw ...) counts as not decodable here, so that the reader's own
    parsers see it. MPEG audio (also inside a WAV container) is decoded by mpg123 (libsndfile's own MPEG back end) directly,
    because libsndfile takes the length of an MPEG stream from mpg123's estimate and stops
    reading there: a VBR file without a length header would lose most of its audio. mpg123's
    scan gives the exact, gap-free length instead.

    Used by one thread at a time; it moves the stream's cursor. */
class StreamDecoder
{
public:
    enum class Format { wav, flac, mpeg };

    /** Opens the stream from its start. Returns null when the stream holds none of the three
        formats or cannot be opened. */
    [[nodiscard]] static std::unique_ptr<StreamDecoder> open (DecoderStream& stream);

    virtual ~StreamDecoder() = default;

    [[nodiscard]] Format format() const noexcept { return kind; }
    [[nodiscard]] double sampleRate() const noexcept { return rate; }
    [[nodiscard]] int channels() const noexcept { return channelCount; }

    /** Length in frames; negative when it could not be determined. */
    [[nodiscard]] std::int64_t length() const noexcept { return frames; }

    /** Moves to a frame; false when the decoder cannot seek there. */
    [[nodiscard]] virtual bool seekToFrame (std::int64_t frame) noexcept = 0;

    /** Decodes up to `frameCount` frames into `interleaved` (room for frameCount × channels
        values). Returns the frames decoded, fewer at the end, or -1 on a decoding error. */
    [[nodiscard]] virtual std::int64_t readFrames (float* interleaved, std::int64_t frameCount) noexcept = 0;

protected:
    StreamDecoder (Format format, double sampleRate, int channels, std::int64_t length) noexcept
        : kind (format), rate (sampleRate), channelCount (channels), frames (length)
    {
    }

private:
    Format kind;
    double rate;
    int channelCount;
    std::int64_t frames;
};
} // namespace core::audio::detail
