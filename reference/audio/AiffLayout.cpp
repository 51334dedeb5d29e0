/*
 * Reads the chunk list of a big-endian FORM container and turns the stored samples into floats.
 * The parser fetches bytes through the caller's read function, gathers the format and the sound
 * position in whichever order the chunks come, and checks the two against each other after the
 * walk has ended. The layout it returns carries what the converter needs to interpret raw bytes,
 * so fetching those bytes is left to the caller. Nothing is kept between calls.
 */
#include "reference/audio/AiffLayout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace core::audio
{
namespace
{
std::uint32_t be32 (const std::uint8_t* p) noexcept
{
    // The casts come before the shifts because a plain byte is promoted to signed int, where a top
    // byte of 0x80 or more would be shifted into the sign bit.
    return (static_cast<std::uint32_t> (p[0]) << 24) | (static_cast<std::uint32_t> (p[1]) << 16)
           | (static_cast<std::uint32_t> (p[2]) << 8) | static_cast<std::uint32_t> (p[3]);
}

std::uint16_t be16 (const std::uint8_t* p) noexcept
{
    return static_cast<std::uint16_t> ((p[0] << 8) | p[1]);
}

bool isTag (const std::uint8_t* p, const char* tag) noexcept
{
    return std::memcmp (p, tag, 4) == 0;
}

[[noreturn]] void fail (const char* text)
{
    throw std::runtime_error (text);
}

constexpr std::uint64_t aiffCommonSize = 18;
constexpr std::uint64_t aifcCommonSize = 22;
constexpr std::uint32_t maxChannels = 256;
constexpr double maxSampleRate = 768000.0;
} // namespace

double decodeExtended80 (const std::uint8_t* bytes) noexcept
{
    const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
    std::uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i)
        mantissa = (mantissa << 8) | bytes[i];
    // 16446 is the exponent bias 16383 plus 63, since the mantissa is taken as a whole number
    // instead of 1.63 fixed point. For 44100 the exponent is 0x400E (16398) and the mantissa
    // 0xAC44 followed by six zero bytes, which is 44100 * 2^48; scaling by 2^(16398 - 16446) =
    // 2^-48 gives 44100.
    const double magnitude = std::ldexp (static_cast<double> (mantissa), exponent - 16446);
    return (bytes[0] & 0x80) != 0 ? -magnitude : magnitude;
}

AiffLayout parseAiffContainer (const SourceRead& read, std::uint64_t streamLength)
{
    std::array<std::uint8_t, 12> head {};
    if (read (0, head.data(), head.size()) < head.size() || ! isTag (head.data(), "FORM"))
        return {};
    const bool isAifc = isTag (head.data() + 8, "AIFC");
    if (! isAifc && ! isTag (head.data() + 8, "AIFF"))
        return {};

    // 64-bit arithmetic: F + 8 must not wrap for a FORM size near 2^32.
    const std::uint64_t formSize = be32 (head.data() + 4);
    // The FORM size leaves out its own 8-byte header, hence the + 8. Bytes after the container are
    // tolerated and not looked at.
    if (formSize < 4 || streamLength < formSize + 8)
        fail ("Truncated AIFF container");
    // 12 bytes are the form type (4) and one chunk header (8), the least that can hold a chunk.
    if (formSize < 12)
        fail ("Invalid AIFF dimensions");

    AiffLayout layout;
    bool haveCommon = false, haveSound = false;
    std::uint32_t channels = 0, bits = 0;
    std::uint64_t frames = 0;
    double rate = 0.0;
    bool littleEndian = false, floatingPoint = false;

    std::uint64_t position = 12;
    // The container ends at formSize + 8, so this condition means that a whole 8-byte chunk header
    // still fits. It also keeps formSize - position below from wrapping; a shorter remainder ends
    // the walk quietly.
    while (position <= formSize)
    {
        std::array<std::uint8_t, 8> chunk {};
        if (read (position, chunk.data(), chunk.size()) < chunk.size())
            fail ("Truncated AIFF chunk");
        const std::uint64_t bodySize = be32 (chunk.data() + 4);
        // Same as position + 8 + bodySize > formSize + 8, with the 8 cancelled on both sides.
        if (bodySize > formSize - position)
            fail ("Invalid AIFF chunk length");
        const std::uint64_t bodyOffset = position + 8;

        if (isTag (chunk.data(), "COMM"))
        {
            const std::uint64_t needed = isAifc ? aifcCommonSize : aiffCommonSize;
            std::array<std::uint8_t, aifcCommonSize> common {};
            if (bodySize < needed || read (bodyOffset, common.data(), needed) < needed)
                fail ("Invalid AIFF format");

            channels = be16 (common.data());
            frames = be32 (common.data() + 2);
            bits = be16 (common.data() + 6);
            const bool negative = (common[8] & 0x80) != 0;
            // An exponent of all ones marks infinity or NaN. It is caught in the raw bytes because
            // decodeExtended80 gives that exponent no special meaning.
            const bool infiniteOrNaN = ((common[8] & 0x7F) == 0x7F && common[9] == 0xFF);
            if (negative || infiniteOrNaN)
                fail ("Invalid AIFF sample rate");
            rate = decodeExtended80 (common.data() + 8);

            // Cleared so that a repeated COMM chunk replaces the earlier one completely and does
            // not inherit its codec flags.
            littleEndian = false;
            floatingPoint = false;
            if (isAifc)
            {
                const std::uint8_t* type = common.data() + 18;
                if (isTag (type, "sowt"))
                    littleEndian = true;
                else if (isTag (type, "fl32") || isTag (type, "FL32"))
                    floatingPoint = true;
                else if (! isTag (type, "NONE") && ! isTag (type, "twos"))
                    fail ("Unsupported compressed AIFF codec");
            }
            haveCommon = true;
        }
        else if (isTag (chunk.data(), "SSND"))
        {
            // Sound data starts with two 32-bit fields, of which the first, the offset to the
            // first sample, is used. The size test also keeps bodySize - 8 from wrapping below.
            std::array<std::uint8_t, 8> soundHead {};
            if (bodySize < 8 || read (bodyOffset, soundHead.data(), soundHead.size()) < soundHead.size())
                fail ("Invalid AIFF sound chunk");
            const std::uint64_t offset = be32 (soundHead.data());
            if (offset > bodySize - 8)
                fail ("Invalid AIFF sound offset");
            // With a body of 408 bytes at 46 and offset 0, the samples start at 54 and take 400
            // bytes.
            layout.dataOffset = bodyOffset + 8 + offset;
            layout.dataSize = bodySize - 8 - offset;
            haveSound = true;
        }

        // An odd body is followed by a pad byte that its size does not count: a body of 5 bytes
        // moves the walk on by 6.
        position = bodyOffset + bodySize + (bodySize % 2);
    }

    const bool validBits = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    // The order matters: channels and bits are proved non-zero before the division uses them. 400
    // bytes of 16-bit stereo hold 400 / 4 = 100 frames, so a COMM chunk that claims 101 is
    // refused, while surplus data is accepted.
    if (! haveCommon || ! haveSound || channels < 1 || channels > maxChannels || ! validBits
        || (floatingPoint && bits != 32) || ! std::isfinite (rate) || rate < 1.0 || rate > maxSampleRate
        || layout.dataSize / (static_cast<std::uint64_t> (channels) * (bits / 8)) < frames)
        fail ("Invalid AIFF dimensions");

    // Set after the checks, so a layout that reports itself as recognised has passed them.
    layout.numChannels = channels;
    layout.bitsPerSample = bits;
    layout.numSampleFrames = frames;
    layout.sampleRate = rate;
    layout.littleEndian = littleEndian;
    layout.floatingPoint = floatingPoint;
    return layout;
}

void convertAiffSamples (const AiffLayout& layout, std::span<const std::uint8_t> bytes, std::span<float> destination) noexcept
{
    const std::size_t width = layout.bitsPerSample / 8;
    // The shorter side decides, and a default layout (width 0) converts nothing; destination
    // samples beyond the count are left untouched.
    const std::size_t count = std::min (destination.size(), width == 0 ? 0 : bytes.size() / width);
    const std::uint8_t* p = bytes.data();

    // Assembles one stored sample, most significant byte first, into the top of a 32-bit word,
    // so that the sign is in place for every width.
    const auto word = [&] (std::size_t i) noexcept {
        std::uint32_t w = 0;
        const std::uint8_t* s = p + i * width;
        for (std::size_t b = 0; b < width; ++b)
        {
            // The little-endian bytes 01 02 03 of a 24-bit sample become 0x03020100; the same
            // bytes in big-endian order become 0x01020300.
            const std::uint8_t byte = layout.littleEndian ? s[width - 1 - b] : s[b];
            w |= static_cast<std::uint32_t> (byte) << (24 - 8 * b);
        }
        return w;
    };

    if (layout.floatingPoint)
    {
        // The bits are reinterpreted without scaling, so values outside [-1, 1] pass through. This
        // needs a width of 4, which the parser enforces for float layouts.
        for (std::size_t i = 0; i < count; ++i)
            destination[i] = std::bit_cast<float> (word (i));
        return;
    }

    // Integers of n bits map to [-1, 1) by dividing by 2^(n-1); the division is exact in double
    // and the single rounding to float happens at the end.
    for (std::size_t i = 0; i < count; ++i)
    {
        // Because the sample sits at the top of the word, one divisor, 2^31, serves all widths:
        // 16-bit 0x4000 becomes 0x40000000, which gives 0.5.
        const auto value = static_cast<std::int32_t> (word (i));
        destination[i] = static_cast<float> (static_cast<double> (value) * (1.0 / 2147483648.0));
    }
}
} // namespace core::audio
