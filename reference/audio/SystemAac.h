#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace core::audio::detail
{
/** The reader's last-resort decoder for files given by path: AAC (ADTS), and M4A / MP4 audio
    holding AAC, ALAC or PCM, decoded by FFmpeg's libraries to interleaved 32-bit float at the
    file's own rate and channel count (no resampling, no remixing).

    Encoder delay and priming are handled as FFmpeg's own command-line decoder handles them:
    the demuxer's edit list and skip-samples information are applied by the decoder, so an
    M4A starts at its first real sample, while a raw ADTS stream keeps its priming frames.

    FFmpeg opens the path as a plain local file only (its "file" protocol, and only its MP4
    family and ADTS demuxers), so that a file name such as "http:..." or a playlist-like file
    cannot make it open anything else.

    Every FFmpeg call that fails throws std::runtime_error
    "System AAC decoder failed (FFmpeg <status>)" with FFmpeg's status as a signed number.
    One instance belongs to one reader and is used by one thread at a time. */
class SystemAac
{
public:
    /** Opens the file and reads its description; throws on any failure. */
    explicit SystemAac (const std::string& path);
    ~SystemAac();

    SystemAac (const SystemAac&) = delete;
    SystemAac& operator= (const SystemAac&) = delete;

    [[nodiscard]] double getSampleRate() const noexcept { return sampleRate; }
    [[nodiscard]] int getNumChannels() const noexcept { return channels; }
    [[nodiscard]] std::int64_t getLength() const noexcept { return length; }

    /** True unless the stream is linear PCM or ALAC. */
    [[nodiscard]] bool isLossy() const noexcept { return lossy; }

    /** Decodes up to `frameCount` (0..4096) frames from `firstFrame` into `destination`
        (room for frameCount × channels floats) and returns the frames delivered, fewer at the
        end of the file. Reads that continue where the last one ended decode straight on; a
        read elsewhere decodes forward to it (from the start of the file when it lies behind),
        so every frame has exactly the value that a decode from the start gives it.
        Throws std::invalid_argument "Invalid native audio read" for a negative first frame or
        a frame count outside 0..4096, and std::runtime_error when decoding fails. */
    [[nodiscard]] int read (float* destination, std::int64_t firstFrame, int frameCount);

    struct Handle;

private:
    double sampleRate = 0.0;
    int channels = 0;
    std::int64_t length = 0;
    bool lossy = true;
    std::string path;
    std::unique_ptr<Handle> handle;
};
} // namespace core::audio::detail
