#pragma once

#include "reference/audio/Reader.h"
#include "reference/audio/SourceRead.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace t2test::audio
{
using Bytes = std::vector<std::uint8_t>;

// Byte builders for hand-made container fixtures.
void appendLe16 (Bytes& out, std::uint32_t value);
void appendLe32 (Bytes& out, std::uint64_t value);
void appendBe16 (Bytes& out, std::uint32_t value);
void appendBe32 (Bytes& out, std::uint64_t value);
void appendText (Bytes& out, const char* fourCC);

/** One chunk: identifier, 32-bit size (little- or big-endian), body, pad byte when odd. */
Bytes chunk (const char* id, const Bytes& body, bool bigEndian = false, bool pad = true);

/** "RIFF" size "WAVE" + chunks, with the size computed unless one is given. */
Bytes riffWave (std::initializer_list<Bytes> chunks, std::int64_t riffSizeOverride = -1);

/** "FORM" size "AIFF"/"AIFC" + chunks. */
Bytes formAiff (const char* kind, std::initializer_list<Bytes> chunks, std::int64_t formSizeOverride = -1);

/** A PCM format chunk body of 16 bytes. */
Bytes wavFormat (std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                 std::int32_t blockAlignOverride = -1);

/** A complete 16-bit PCM WAV image of the given interleaved samples. */
Bytes pcm16Wav (std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& interleaved);

/** An AIFF COMM body (18 bytes, or 22 with a compression type for AIFC). */
Bytes aiffCommon (std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, double rate,
                  const char* compression = nullptr);

/** An 80-bit extended value as AIFF stores a rate, for integral rates. */
Bytes extended80 (double integralRate);

/** An SSND body: offset, block size 0, `offset` filler bytes, then the sample bytes. */
Bytes aiffSound (const Bytes& samples, std::uint32_t offset = 0);

/** A source over `bytes` that may claim to be larger (a source that reports more bytes than
    it holds reaches the short-read branches of the parsers). */
core::audio::SourceRead memorySource (const Bytes& bytes);

/** Text of the std::exception that `f` throws, or "" when it throws nothing. */
template <typename F>
std::string errorText (F&& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return {};
}

void writeFile (const std::filesystem::path& path, const Bytes& bytes);
[[nodiscard]] Bytes readFile (const std::filesystem::path& path);

/** Runs a program found on PATH with fixed arguments (no shell), its output discarded.
    A missing tool or a failing run fails the calling test with the tool's name. */
void runTool (const std::vector<std::string>& arguments);

/** A tool's float decode: interleaved 32-bit float samples of a raw f32 file. */
[[nodiscard]] std::vector<float> readRawFloats (const std::filesystem::path& path);

/** Every frame of a reader, interleaved, read in blocks of 4096 frames. */
[[nodiscard]] std::vector<float> decodeAll (core::audio::Reader& reader, bool* ok = nullptr);

/** Best lag (ours[i + lag] ~ reference[i]) within ±maxLag, by cross-correlation of channel 0
    over the first `window` frames. */
[[nodiscard]] int bestLag (const std::vector<float>& reference, const std::vector<float>& ours, int channels,
                           int maxLag, int window);

/** SNR in dB of `ours` against `reference` after shifting by `lag`, over their overlap. */
[[nodiscard]] double snrDb (const std::vector<float>& reference, const std::vector<float>& ours, int channels, int lag);
} // namespace t2test::audio
