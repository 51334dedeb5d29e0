#pragma once

#include "reference/audio/SourceRead.h"

#include <cstdint>
#include <vector>

namespace core::audio
{
/** A rebuilt RIFF/WAVE header that puts the format chunk before the sample data.

    `sanitizeWavContainer` makes one when a file's "data" chunk precedes its "fmt " chunk; the
    reader then shows its decoder this header followed by the source's `dataSize` sample bytes
    from `dataOffset` (and one zero pad byte when `dataSize` is odd), so the decoder always
    meets the format first. Empty `header` means the source is decoded as it is. */
struct CanonicalWavHeader
{
    std::vector<std::uint8_t> header;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;

    [[nodiscard]] bool empty() const noexcept { return header.empty(); }

    /** Length of the stream that the header defines: header, sample bytes and pad byte. */
    [[nodiscard]] std::uint64_t streamLength() const noexcept
    {
        return header.size() + dataSize + (dataSize % 2);
    }
};

/** Walks the chunk list of a RIFF/WAVE source and checks its format chunk against its data
    chunk before any decoder sees it.

    Sources that do not start as RIFF/WAVE (or hold fewer than 12 bytes) return an empty result
    without error. A malformed container throws std::runtime_error with a short sentence
    ("Truncated WAV container", "Invalid WAV sample layout", ...). When the data chunk comes
    before the format chunk the result carries a canonical header; otherwise it is empty and
    the source can be decoded unchanged. Every size is computed in 64 bits, so a chunk or
    container size near 2^32 cannot wrap around and pass a truncated file. */
[[nodiscard]] CanonicalWavHeader sanitizeWavContainer (const SourceRead& read, std::uint64_t sourceSize);
} // namespace core::audio
