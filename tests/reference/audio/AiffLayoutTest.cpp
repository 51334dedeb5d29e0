/*
 * Checks how AIFF and AIFC containers are parsed into a layout and how raw sample bytes become
 * floats. Small helpers build single chunks, or damage them on purpose, and formAiff joins them
 * into a container that the parser reads through a memory source. The parser has three outcomes:
 * an error text for a malformed container, an untouched layout for some other format, and a filled
 * layout otherwise. Sample conversion is tested apart from parsing, with layouts filled in by
 * hand.
 */
#include "reference/audio/AiffLayout.h"

#include "tests/reference/audio/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace aiff_layout_test
{

using namespace t2test::audio;
using core::audio::AiffLayout;
using core::audio::parseAiffContainer;

namespace
{
// A null compression gives the 18-byte body of a plain AIFF. A four-character code lengthens the
// body to 24 bytes, as AIFC needs.
Bytes comm (std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, double rate = 44100,
            const char* compression = nullptr)
{
    return chunk ("COMM", aiffCommon (channels, frames, bits, rate, compression), true);
}

// The samples follow 8 bytes of fields, the first four of which hold the offset. Eight sample
// bytes with offset 0 therefore make a body of 16 bytes.
Bytes ssnd (const Bytes& samples, std::uint32_t offset = 0) { return chunk ("SSND", aiffSound (samples, offset), true); }

// Overwrites the size that follows the four-character id, most significant byte first, and leaves
// the body alone, so the chunk claims a length it does not have. The chunk is taken by value, so
// the caller's bytes stay as they were.
Bytes withBeSize (Bytes chunkBytes, std::uint32_t size)
{
    chunkBytes[4] = static_cast<std::uint8_t> (size >> 24);
    chunkBytes[5] = static_cast<std::uint8_t> (size >> 16);
    chunkBytes[6] = static_cast<std::uint8_t> (size >> 8);
    chunkBytes[7] = static_cast<std::uint8_t> (size);
    return chunkBytes;
}

// The rate starts 8 bytes into the body, after channels (2), frames (4) and bits (2), and the
// other 8 skip the chunk header. The two bytes replaced are the sign and exponent; the mantissa
// stays. 0xC0 0x0E is the exponent of 44100 with the sign bit set, and 0x7F 0xFF is the exponent
// of infinity and NaN.
Bytes withRateBytes (Bytes commChunk, std::uint8_t exponentHigh, std::uint8_t exponentLow)
{
    commChunk[8 + 8] = exponentHigh;
    commChunk[8 + 9] = exponentLow;
    return commChunk;
}

struct ErrorCase
{
    const char* name;
    Bytes bytes;
    // The stream size told to the parser, or negative for the real size of the bytes. A claim
    // larger than the bytes passes the size checks and then makes the read itself fail.
    std::int64_t claimedSize;
    const char* expected;
};

std::vector<ErrorCase> errorCases()
{
    const Bytes samples (8, 0); // two 16-bit stereo frames
    // 62 bytes: a 12-byte FORM header, 8 + 18 for COMM and 8 + 16 for SSND. The form size does not
    // count the first 8 bytes, so the true value is 54 and validSize - 8 + 1 is one too many.
    const Bytes valid = formAiff ("AIFF", { comm (2, 2, 16), ssnd (samples) });
    const auto validSize = static_cast<std::int64_t> (valid.size());
    Bytes commHeaderOnly = comm (2, 2, 16);
    // Only the header is left, and it still announces 18 bytes. Together with a form size and a
    // claimed size that include those bytes, the chunk looks complete until its body is read. The
    // sound chunk below is cut in the same way.
    commHeaderOnly.resize (8);
    Bytes ssndHeaderOnly = ssnd (samples);
    ssndHeaderOnly.resize (8);

    // Most rows spoil one thing in an otherwise valid container, so that an earlier check does not
    // answer first. The third argument of formAiff replaces the form size. The frame count row
    // needs 3 * 4 = 12 bytes and has 8; the 24-bit float row has its full 6 bytes, so its length
    // is not at fault.
    return {
        { "form size below 4", formAiff ("AIFF", { comm (2, 2, 16), ssnd (samples) }, 3), -1, "Truncated AIFF container" },
        { "form size beyond the stream", formAiff ("AIFF", { comm (2, 2, 16), ssnd (samples) }, validSize - 8 + 1), -1,
          "Truncated AIFF container" },
        // 32-bit arithmetic would wrap F + 8 around to 4.
        { "form size near 2^32", formAiff ("AIFF", { comm (2, 2, 16), ssnd (samples) }, 0xFFFFFFFCll), -1, "Truncated AIFF container" },
        { "form size below 12", formAiff ("AIFF", {}, 4), -1, "Invalid AIFF dimensions" },
        { "chunk header unreadable", formAiff ("AIFF", { comm (2, 2, 16), ssnd (samples) }, validSize), validSize + 8,
          "Truncated AIFF chunk" },
        { "chunk body past the container", formAiff ("AIFF", { comm (2, 2, 16), withBeSize (ssnd (samples), 17) }), -1,
          "Invalid AIFF chunk length" },
        { "chunk size near 2^32", formAiff ("AIFF", { comm (2, 2, 16), withBeSize (ssnd (samples), 0xFFFFFFF8u) }), -1,
          "Invalid AIFF chunk length" },
        { "AIFF common chunk of 17 bytes", formAiff ("AIFF", { chunk ("COMM", Bytes (17, 0), true), ssnd (samples) }), -1,
          "Invalid AIFF format" },
        { "AIFC common chunk of 18 bytes", formAiff ("AIFC", { comm (2, 2, 16), ssnd (samples) }), -1, "Invalid AIFF format" },
        { "common chunk unreadable", formAiff ("AIFF", { commHeaderOnly }, 4 + 8 + 18), 8 + 4 + 8 + 18, "Invalid AIFF format" },
        { "negative rate", formAiff ("AIFF", { withRateBytes (comm (2, 2, 16), 0xC0, 0x0E), ssnd (samples) }), -1,
          "Invalid AIFF sample rate" },
        { "infinite rate", formAiff ("AIFF", { withRateBytes (comm (2, 2, 16), 0x7F, 0xFF), ssnd (samples) }), -1,
          "Invalid AIFF sample rate" },
        { "compression 'ima4'", formAiff ("AIFC", { comm (2, 2, 16, 44100, "ima4"), ssnd (samples) }), -1,
          "Unsupported compressed AIFF codec" },
        { "compression 'fl64'", formAiff ("AIFC", { comm (2, 2, 16, 44100, "fl64"), ssnd (samples) }), -1,
          "Unsupported compressed AIFF codec" },
        { "sound chunk of 7 bytes", formAiff ("AIFF", { comm (2, 2, 16), chunk ("SSND", Bytes (7, 0), true) }), -1,
          "Invalid AIFF sound chunk" },
        { "sound chunk unreadable", formAiff ("AIFF", { comm (2, 2, 16), ssndHeaderOnly }, 4 + 26 + 8 + 16),
          8 + 4 + 26 + 8 + 16, "Invalid AIFF sound chunk" },
        { "sound offset beyond the chunk",
          formAiff ("AIFF", { comm (2, 2, 16), [&] { Bytes b = ssnd (samples); b[8 + 3] = 9; return b; }() }), -1,
          "Invalid AIFF sound offset" },
        { "no sound chunk", formAiff ("AIFF", { comm (2, 2, 16) }), -1, "Invalid AIFF dimensions" },
        { "no common chunk", formAiff ("AIFF", { ssnd (samples) }), -1, "Invalid AIFF dimensions" },
        { "zero channels", formAiff ("AIFF", { comm (0, 2, 16), ssnd (samples) }), -1, "Invalid AIFF dimensions" },
        { "257 channels", formAiff ("AIFF", { comm (257, 0, 16), ssnd (samples) }), -1, "Invalid AIFF dimensions" },
        { "12-bit samples", formAiff ("AIFF", { comm (2, 2, 12), ssnd (samples) }), -1, "Invalid AIFF dimensions" },
        { "24-bit float", formAiff ("AIFC", { comm (1, 2, 24, 44100, "fl32"), ssnd (Bytes (6, 0)) }), -1, "Invalid AIFF dimensions" },
        { "rate below 1", formAiff ("AIFF", { comm (2, 2, 16, 0), ssnd (samples) }), -1, "Invalid AIFF dimensions" },
        { "rate above 768000", formAiff ("AIFF", { comm (2, 2, 16, 768001), ssnd (samples) }), -1, "Invalid AIFF dimensions" },
        { "more frames than the sound data holds", formAiff ("AIFF", { comm (2, 3, 16), ssnd (samples) }), -1,
          "Invalid AIFF dimensions" },
    };
}
} // namespace

TEST (AiffLayout, MalformedContainersGiveTheirErrorTexts)
{
    for (const auto& c : errorCases())
    {
        const auto size = c.claimedSize >= 0 ? static_cast<std::uint64_t> (c.claimedSize) : c.bytes.size();
        // errorText gives the message of what the call throws, and an empty text when it throws
        // nothing, so a container accepted by mistake fails here too.
        EXPECT_EQ (errorText ([&] { (void) parseAiffContainer (memorySource (c.bytes), size); }), c.expected) << c.name;
    }
}

// The storage follows from the compression code: sowt alone is little-endian, fl32 and FL32 are
// floating point, and the rest are big-endian integers.
TEST (AiffLayout, ReadsTheLayoutOfEachStorage)
{
    struct Case
    {
        const char* name;
        const char* kind;
        const char* compression;
        std::uint16_t bits;
        bool littleEndian, floatingPoint;
    };
    const Case cases[] {
        { "AIFF", "AIFF", nullptr, 16, false, false }, { "AIFC NONE", "AIFC", "NONE", 24, false, false },
        { "AIFC twos", "AIFC", "twos", 8, false, false }, { "AIFC sowt", "AIFC", "sowt", 16, true, false },
        { "AIFC fl32", "AIFC", "fl32", 32, false, true },  { "AIFC FL32", "AIFC", "FL32", 32, false, true },
    };
    for (const auto& c : cases)
    {
        // Bytes per stereo frame: 4 for 16 bits, 6 for 24, 2 for 8 and 8 for 32.
        const std::uint32_t frameBytes = 2u * c.bits / 8u;
        // A marker chunk first, a sound offset of 3, and a frame more than the common chunk
        // claims: extra data is allowed.
        const Bytes file = formAiff (c.kind, { chunk ("MARK", Bytes (3, 1), true), comm (2, 4, c.bits, 48000, c.compression),
                                               ssnd (Bytes (5 * frameBytes, 0), 3) });
        AiffLayout layout;
        // An assertion, because the fields below mean nothing after a failed parse.
        ASSERT_EQ (errorText ([&] { layout = parseAiffContainer (memorySource (file), file.size()); }), "") << c.name;
        EXPECT_EQ (layout.numChannels, 2u) << c.name;
        EXPECT_EQ (layout.bitsPerSample, c.bits) << c.name;
        EXPECT_EQ (layout.numSampleFrames, 4u) << c.name;
        EXPECT_EQ (layout.sampleRate, 48000.0) << c.name;
        EXPECT_EQ (layout.littleEndian, c.littleEndian) << c.name;
        EXPECT_EQ (layout.floatingPoint, c.floatingPoint) << c.name;
        // FORM header 12 + MARK 8 + 3 + pad 1 + COMM 8 + body (+ pad) + SSND header 8 + 8 + offset 3.
        const std::uint64_t commBody = c.compression != nullptr ? 24 : 18;
        // The odd MARK body takes a pad byte that its size does not count, so the parser must skip
        // 12 bytes for it, not 11. The samples then start at byte 69 in the plain AIFF and at 75
        // in the AIFC files.
        EXPECT_EQ (layout.dataOffset, 12u + 12u + 8u + commBody + 8u + 8u + 3u) << c.name;
        // The size covers all five frames present, not the four that the common chunk claims;
        // 16-bit stereo gives 20 bytes.
        EXPECT_EQ (layout.dataSize, 5u * frameBytes) << c.name;
    }
}

// The parser has to walk on to the end of the container: stopping at the first sound chunk would
// give one channel at 8000 Hz and one byte of data. The last pair also fits together, 2 frames of
// 4 bytes in 8.
TEST (AiffLayout, LaterCommonAndSoundChunksReplaceEarlierOnes)
{
    const Bytes file = formAiff ("AIFF", { comm (1, 1, 8, 8000), ssnd (Bytes (1, 0)), comm (2, 2, 16, 22050), ssnd (Bytes (8, 0)) });
    const auto layout = parseAiffContainer (memorySource (file), file.size());
    EXPECT_EQ (layout.numChannels, 2u);
    EXPECT_EQ (layout.sampleRate, 22050.0);
    EXPECT_EQ (layout.dataSize, 8u);
}

// Another format is no error. The layout keeps its default of 0 channels, which is how a caller
// can tell it from a parsed AIFF. The last case has 11 bytes, one short of the header, and so
// counts as another format rather than as a truncated AIFF.
TEST (AiffLayout, OtherContainersAreNotAiff)
{
    const std::vector<std::pair<const char*, Bytes>> cases {
        { "WAV", pcm16Wav (1, 8000, { 1, 2 }) },
        { "FLAC", Bytes { 'f', 'L', 'a', 'C', 0, 0, 0, 34, 0, 0, 0, 0 } },
        { "MP3", Bytes { 'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB } },
        { "FORM of another kind", formAiff ("8SVX", { comm (1, 1, 8) }) },
        { "fewer than 12 bytes", Bytes { 'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I', 'F' } },
    };
    for (const auto& [name, bytes] : cases)
    {
        AiffLayout layout;
        EXPECT_EQ (errorText ([&] { layout = parseAiffContainer (memorySource (bytes), bytes.size()); }), "") << name;
        EXPECT_EQ (layout.numChannels, 0u) << name;
    }
}

TEST (AiffLayout, ExtendedRateIsExact)
{
    // Exponent 16398 with mantissa 44100 × 2^48 is 44100 × 2^48 × 2^(16398 − 16446) = 44100.
    const std::uint64_t mantissa = 44100ull << 48;
    // 0x400E is 16398, the sign bit clear and the exponent in the other 15 bits.
    Bytes rate { 0x40, 0x0E };
    // The mantissa goes in from the top byte down. 44100 needs 16 bits, so the shift by 48 puts
    // its leading 1 in bit 63, where this format stores it explicitly.
    for (int shift = 56; shift >= 0; shift -= 8)
        rate.push_back (static_cast<std::uint8_t> (mantissa >> shift));
    EXPECT_EQ (core::audio::decodeExtended80 (rate.data()), 44100.0);

    // 1 and 768000 are rates that the error cases approach from outside, with 0 and 768001.
    const struct { double rate; } rates[] { { 8000 }, { 44100 }, { 96000 }, { 768000 }, { 1 } };
    for (const auto& r : rates)
        EXPECT_EQ (core::audio::decodeExtended80 (extended80 (r.rate).data()), r.rate);
}

TEST (AiffLayout, SampleConversionCoversEveryStorage)
{
    struct Case
    {
        const char* name;
        std::uint32_t bits;
        bool littleEndian, floatingPoint;
        Bytes bytes;
        std::vector<float> expected;
    };
    // Integers are divided by 2^(bits - 1), so the most negative value gives exactly -1 and the
    // largest stays just below 1: 0x7F is 127 / 128. The float 0xBE200000 is -(1 + 0.25) * 2^-3 =
    // -0.15625. The expected values are exact in a float, which allows the comparison without
    // tolerance.
    const Case cases[] {
        { "8-bit signed", 8, false, false, { 0x80, 0x00, 0x7F, 0xFF, 0x40 }, { -1.0f, 0.0f, 127.0f / 128, -1.0f / 128, 0.5f } },
        { "16-bit big-endian", 16, false, false, { 0x80, 0x00, 0x7F, 0xFF, 0x00, 0x01 }, { -1.0f, 32767.0f / 32768, 1.0f / 32768 } },
        { "16-bit little-endian", 16, true, false, { 0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00 }, { -1.0f, 32767.0f / 32768, 1.0f / 32768 } },
        { "24-bit big-endian", 24, false, false, { 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF }, { -1.0f, -1.0f / 8388608 } },
        { "32-bit big-endian", 32, false, false, { 0x40, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00 }, { 0.5f, -0.5f } },
        { "32-bit float", 32, false, true, { 0x3F, 0x80, 0x00, 0x00, 0xBE, 0x20, 0x00, 0x00 }, { 1.0f, -0.15625f } },
    };
    for (const auto& c : cases)
    {
        AiffLayout layout;
        // Just the fields that describe a sample are set. The bytes passed in are sample data from
        // their first byte, so no data offset comes into play.
        layout.numChannels = 1;
        layout.bitsPerSample = c.bits;
        layout.littleEndian = c.littleEndian;
        layout.floatingPoint = c.floatingPoint;
        // 99 lies outside the range of the expected samples, so an element that the conversion
        // skips shows up in the comparison.
        std::vector<float> out (c.expected.size(), 99.0f);
        core::audio::convertAiffSamples (layout, c.bytes, out);
        EXPECT_EQ (out, c.expected) << c.name;
    }
}

} // namespace aiff_layout_test
