#pragma once

#include "reference/audio/SourceRead.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::audio
{
/** Where the samples of an AIFF or uncompressed AIFC source lie and how they are stored.
    `numChannels` 0 means that the source is not AIFF. */
struct AiffLayout
{
    std::uint32_t numChannels = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint64_t numSampleFrames = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    double sampleRate = 0.0;
    bool littleEndian = false;  // "sowt": least significant byte first
    bool floatingPoint = false; // "fl32" / "FL32": 32-bit IEEE float

    [[nodiscard]] bool recognised() const noexcept { return numChannels != 0; }
    [[nodiscard]] std::uint32_t bytesPerFrame() const noexcept { return numChannels * (bitsPerSample / 8); }
};

/** Walks a FORM/AIFF or FORM/AIFC container (all integers big-endian) and returns the layout
    of its sound data. A source of any other kind returns a layout with no channels and no
    error; a malformed AIFF container throws std::runtime_error with a short sentence
    ("Truncated AIFF container", "Invalid AIFF dimensions", ...). `streamLength` is the
    source's size in bytes; sizes are computed in 64 bits. */
[[nodiscard]] AiffLayout parseAiffContainer (const SourceRead& read, std::uint64_t streamLength);

/** Converts raw AIFF sample bytes in place of their stored layout into float samples:
    8-bit samples are signed (0x80 is -1.0, 0x00 is 0.0), larger integers are big-endian unless
    the layout is little-endian, and integers of n bits are divided by 2^(n-1); 32-bit float
    samples are copied. `bytes` holds `destination.size()` samples. */
void convertAiffSamples (const AiffLayout& layout, std::span<const std::uint8_t> bytes, std::span<float> destination) noexcept;

/** The value of an 80-bit IEEE 754 extended number stored big-endian (sign and 15-bit
    exponent, then a 64-bit mantissa with an explicit integer bit), as AIFF stores its rate. */
[[nodiscard]] double decodeExtended80 (const std::uint8_t* bytes) noexcept;
} // namespace core::audio
