/*
 * Tests sanitizeWavContainer() on byte images made in memory. Malformed RIFF/WAVE images must
 * throw an exact message, usable layouts and other containers must return an empty header, and
 * images whose data chunk precedes the format chunk must return a rebuilt one. Each image goes in
 * through memorySource() together with a size, which some cases set larger than the bytes held so
 * that reads come up short. errorText() turns a throw into text, with "" for none.
 */
#include "reference/audio/CanonicalWavHeader.h"

#include "tests/reference/audio/AudioTestSupport.h"

#include <gtest/gtest.h>

namespace canonical_wav_header_test
{

using namespace t2test::audio;
using core::audio::sanitizeWavContainer;

namespace
{
Bytes stereo16Format() { return wavFormat (1, 2, 44100, 16); }

// Takes ints so that character literals and values such as 0xFF can share one list; each is cut to
// its low byte.
Bytes bytesOf (std::initializer_list<int> values)
{
    Bytes out;
    for (const int v : values)
        out.push_back (static_cast<std::uint8_t> (v));
    return out;
}

// Little-endian 16-bit stereo samples (1, 2) and (3, 4): 8 bytes, which is two whole frames at the
// block align of 4 that stereo16Format() gives.
const Bytes twoFrames = bytesOf ({ 1, 0, 2, 0, 3, 0, 4, 0 });

// Overwrites the little-endian size after the four identifier bytes, leaving the body alone so
// that the two can disagree. The chunk needs at least 8 bytes. It is taken by value, so the
// caller's copy keeps its true size.
Bytes withSize (Bytes chunkBytes, std::uint32_t size)
{
    chunkBytes[4] = static_cast<std::uint8_t> (size);
    chunkBytes[5] = static_cast<std::uint8_t> (size >> 8);
    chunkBytes[6] = static_cast<std::uint8_t> (size >> 16);
    chunkBytes[7] = static_cast<std::uint8_t> (size >> 24);
    return chunkBytes;
}

// Writes 26 bytes of fields and then resizes to bodySize, filling with zeros. The extension size
// is stored as given and not checked against the body, so a 40-byte body can claim an extension of
// 20.
Bytes extensibleFormat (std::uint16_t extensionSize, std::size_t bodySize, std::uint16_t subFormat)
{
    Bytes body = wavFormat (0xFFFE, 2, 44100, 16);
    appendLe16 (body, extensionSize);
    appendLe16 (body, 16); // valid bits
    appendLe32 (body, 3);  // channel mask
    appendLe16 (body, subFormat);
    body.resize (bodySize, 0);
    return body;
}

struct ErrorCase
{
    const char* name;
    Bytes bytes;
    std::int64_t claimedSize; // -1: the real size; larger: a source that reports more than it holds
    // Compared with the whole exception text; the name above only labels a failure.
    const char* expected;
};

// Most cases change one thing in a valid image of 52 bytes: 12 for the container header, 24 for
// the format chunk and 16 for the data chunk. Its correct RIFF size is therefore 44.
std::vector<ErrorCase> errorCases()
{
    const Bytes fmt = chunk ("fmt ", stereo16Format());
    const Bytes data = chunk ("data", twoFrames);
    const Bytes valid = riffWave ({ fmt, data });
    const auto validSize = static_cast<std::int64_t> (valid.size());

    Bytes fmtHeaderOnly = fmt;
    // Leaves the identifier and a size field of 16 with no body behind it. In its case the image
    // holds 20 bytes but claims 36, so the body seems to fit and only the read finds it absent.
    fmtHeaderOnly.resize (8);
    const Bytes factHeaderOnly = bytesOf ({ 'f', 'a', 'c', 't', 4, 0, 0, 0 });
    Bytes tail = riffWave ({ fmt, data });
    tail.insert (tail.end(), { 'a', 'b', 'c' });
    // Raises the RIFF size from 44 to 47 so that the three stray bytes lie inside the container.
    // The sum fits in the low byte, so no carry is needed.
    tail[4] = static_cast<std::uint8_t> (tail[4] + 3);

    // The cases with a claimed size pass the length checks and fail on a read. For the unreadable
    // chunk header, a RIFF size of 52 puts the container's end at 60, which matches the claim, yet
    // the bytes stop at 52. The unreadable fact body works the same way: 60 bytes are held and 64
    // claimed, so its header can be read but its four body bytes cannot.
    return {
        { "riff size below 4", riffWave ({ fmt, data }, 3), -1, "Truncated WAV container" },
        { "riff size one byte beyond the file", riffWave ({ fmt, data }, validSize - 8 + 1), -1, "Truncated WAV container" },
        // 32-bit arithmetic would wrap R + 8 to 4 and accept this 44-byte file.
        { "riff size near 2^32", riffWave ({ fmt, data }, 0xFFFFFFFCll), -1, "Truncated WAV container" },
        { "riff size exactly 4", riffWave ({}, 4), -1, "Missing WAV audio chunks" },
        { "no data chunk", riffWave ({ fmt }), -1, "Missing WAV audio chunks" },
        { "no format chunk", riffWave ({ data }), -1, "Missing WAV audio chunks" },
        { "fewer than 8 bytes left for a chunk header", tail, -1, "Truncated WAV chunk" },
        { "chunk header unreadable", riffWave ({ fmt, data }, validSize), validSize + 8, "Truncated WAV chunk" },
        { "chunk body past the container", riffWave ({ fmt, withSize (data, 9) }), -1, "Invalid WAV chunk length" },
        // 32-bit arithmetic would wrap position + 8 + size around to a small value.
        { "chunk size near 2^32", riffWave ({ fmt, withSize (data, 0xFFFFFFF8u) }), -1, "Invalid WAV chunk length" },
        // The decoder would loop for good on a list entry whose size runs past its list.
        { "list entry with a negative size", riffWave ({ chunk ("LIST", [] {
              // As a signed 32-bit number the size F4 FF FF FF is -12, so a step of 8 + size would
              // move back 4 bytes instead of forward.
              Bytes b = bytesOf ({ 'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 0xF4, 0xFF, 0xFF, 0xFF, 'a', 'b', 0, 0 });
              return b; }()), fmt, data }), -1, "Invalid WAV list chunk" },
        { "list entry one byte past its list", riffWave ({ chunk ("LIST", bytesOf ({ 'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 5, 0, 0, 0, 'a', 'b', 'c', 'd' })),
                                                           fmt, data }), -1, "Invalid WAV list chunk" },
        { "format body of 14 bytes", riffWave ({ chunk ("fmt ", Bytes (14, 1)), data }), -1, "Invalid WAV format length" },
        { "format body of 4098 bytes", riffWave ({ chunk ("fmt ", Bytes (4098, 1)), data }), -1, "Invalid WAV format length" },
        { "format body unreadable", riffWave ({ fmtHeaderOnly }, 4 + 8 + 16), 8 + 4 + 8 + 16, "Truncated WAV format" },
        { "fact body unreadable", riffWave ({ fmt, data, factHeaderOnly }, validSize - 8 + 12), validSize + 12,
          "Truncated WAV frame count" },
        { "extension size beyond the format body",
          riffWave ({ chunk ("fmt ", [] { Bytes b = wavFormat (1, 2, 44100, 16); appendLe16 (b, 2); return b; }()), data }), -1,
          "Invalid WAV format extension" },
        { "extensible body under 40 bytes",
          riffWave ({ chunk ("fmt ", [] { Bytes b = wavFormat (0xFFFE, 2, 44100, 16); appendLe16 (b, 0); return b; }()), data }),
          -1, "Invalid extensible WAV format" },
        { "extensible extension under 22", riffWave ({ chunk ("fmt ", extensibleFormat (20, 40, 1)), data }), -1,
          "Invalid extensible WAV format" },
        { "zero channels", riffWave ({ chunk ("fmt ", wavFormat (1, 0, 44100, 16, 4)), data }), -1, "Invalid WAV dimensions" },
        { "zero sample rate", riffWave ({ chunk ("fmt ", wavFormat (1, 2, 0, 16)), data }), -1, "Invalid WAV dimensions" },
        { "zero block align", riffWave ({ chunk ("fmt ", wavFormat (3, 2, 44100, 32, 0)), data }), -1, "Invalid WAV dimensions" },
        { "24-bit stereo with block align 8", riffWave ({ chunk ("fmt ", wavFormat (1, 2, 44100, 24, 8)), data }), -1,
          "Invalid WAV sample layout" },
        { "12-bit samples", riffWave ({ chunk ("fmt ", wavFormat (1, 1, 44100, 12, 2)), data }), -1, "Invalid WAV sample layout" },
        { "10 data bytes with block align 4", riffWave ({ fmt, chunk ("data", Bytes (10, 0)) }), -1, "Invalid WAV sample layout" },
        { "extensible float with a bad layout", riffWave ({ chunk ("fmt ", extensibleFormat (22, 40, 3)), chunk ("data", Bytes (6, 0)) }),
          -1, "Invalid WAV sample layout" },
        { "16-bit A-law", riffWave ({ chunk ("fmt ", wavFormat (6, 2, 8000, 16, 2)), data }), -1,
          "Invalid WAV companded sample layout" },
        { "mu-law with block align 4", riffWave ({ chunk ("fmt ", wavFormat (7, 2, 8000, 8, 4)), data }), -1,
          "Invalid WAV companded sample layout" },
        { "A-law data not a whole frame", riffWave ({ chunk ("fmt ", wavFormat (6, 2, 8000, 8)), chunk ("data", Bytes (3, 0)) }), -1,
          "Invalid WAV companded sample layout" },
    };
}
} // namespace

TEST (CanonicalWavHeader, MalformedContainersGiveTheirErrorTexts)
{
    for (const auto& c : errorCases())
    {
        // A claimed size of -1 selects the true length.
        const auto size = c.claimedSize >= 0 ? static_cast<std::uint64_t> (c.claimedSize) : c.bytes.size();
        // An accepted image gives "", which matches none of the expected texts, so a missing throw
        // fails as well. The source only refers to c.bytes, which lives as long as the loop's
        // vector.
        EXPECT_EQ (errorText ([&] { (void) sanitizeWavContainer (memorySource (c.bytes), size); }), c.expected) << c.name;
    }
}

// Bounds the list check from the accepting side, as the error cases do from the other.
TEST (CanonicalWavHeader, AcceptsListChunksWhoseEntriesFitWithOrWithoutTheLastPad)
{
    const Bytes fmt = chunk ("fmt ", stereo16Format());
    const Bytes data = chunk ("data", twoFrames);
    // Two entries, the first padded to an even size; the last one's pad left out.
    const Bytes info = bytesOf ({ 'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 'c', 0, 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'x', 'y', 'z' });
    // The first list body is 27 bytes: 4 for the type, 12 for the padded entry and 11 for the
    // last. The second holds only its type and no entries, and follows the data chunk.
    for (const auto& bytes : { riffWave ({ chunk ("LIST", info), fmt, data }), riffWave ({ fmt, data, chunk ("LIST", bytesOf ({ 'I', 'N', 'F', 'O' })) }) })
        EXPECT_EQ (errorText ([&] { (void) sanitizeWavContainer (memorySource (bytes), bytes.size()); }), "");
}

// An empty header is the result for a file that can be used as it stands.
TEST (CanonicalWavHeader, AcceptsValidLayoutsWithoutRebuilding)
{
    const Bytes fmt = chunk ("fmt ", stereo16Format());
    const Bytes data = chunk ("data", twoFrames);
    // The RIFF size is computed from the bytes present, so the container ends right after the
    // third body byte, with no room for a pad.
    Bytes oddLast = riffWave ({ fmt, data, chunk ("LIST", bytesOf ({ 1, 2, 3 }), false, false) });
    // The one-byte body takes 10 bytes with its header and pad. A parser that ignored the pad
    // would look for the data chunk one byte early.
    Bytes oddThenMore = riffWave ({ fmt, chunk ("junk", bytesOf ({ 9 })), data });
    Bytes extensible = riffWave ({ chunk ("fmt ", extensibleFormat (22, 40, 1)), data });

    // The second format chunk would give a block align of 7 * 13 = 91, which does not divide the 8
    // data bytes, so acceptance shows that the first one is used. The fact chunk is shorter than a
    // 4-byte frame count, and the unknown tag has 0 bits per sample; neither may cause an error.
    const std::vector<std::pair<const char*, Bytes>> cases {
        { "plain 16-bit stereo", riffWave ({ fmt, data }) },
        { "final odd chunk without its pad byte", oddLast },
        { "odd chunk skipped with its pad byte", oddThenMore },
        { "a second, different format chunk", riffWave ({ fmt, data, chunk ("fmt ", wavFormat (3, 7, 1, 99)) }) },
        { "a 2-byte fact chunk", riffWave ({ fmt, chunk ("fact", bytesOf ({ 1, 2 })), data }) },
        { "24-bit stereo with block align 6", riffWave ({ chunk ("fmt ", wavFormat (1, 2, 48000, 24)), chunk ("data", Bytes (12, 0)) }) },
        { "extensible PCM", extensible },
        { "an unknown format tag", riffWave ({ chunk ("fmt ", wavFormat (0x55, 2, 44100, 0, 1)), chunk ("data", Bytes (5, 0)) }) },
    };
    for (const auto& [name, bytes] : cases)
    {
        core::audio::CanonicalWavHeader header;
        // This check is needed beside the next one: a throw would skip the assignment and leave
        // the header as it was constructed.
        EXPECT_EQ (errorText ([&] { header = sanitizeWavContainer (memorySource (bytes), bytes.size()); }), "") << name;
        EXPECT_TRUE (header.empty()) << name;
    }
}

// Only an image with "RIFF" at its start and "WAVE" at byte 8 counts as WAV here. The last case
// has a RIFF start but stops at 11 bytes, one short of that full 12-byte header.
TEST (CanonicalWavHeader, OtherContainersPassUntouched)
{
    const std::vector<std::pair<const char*, Bytes>> cases {
        { "FLAC", bytesOf ({ 'f', 'L', 'a', 'C', 0, 0, 0, 34, 0, 0, 0, 0, 0, 0, 0, 0 }) },
        { "MP3 with ID3", bytesOf ({ 'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64 }) },
        { "AIFF", formAiff ("AIFF", { chunk ("COMM", aiffCommon (1, 0, 16, 44100), true) }) },
        { "RIFF that is not WAVE", bytesOf ({ 'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' ' }) },
        { "fewer than 12 bytes", bytesOf ({ 'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V' }) },
    };
    for (const auto& [name, bytes] : cases)
    {
        core::audio::CanonicalWavHeader header;
        EXPECT_EQ (errorText ([&] { header = sanitizeWavContainer (memorySource (bytes), bytes.size()); }), "") << name;
        EXPECT_TRUE (header.empty()) << name;
    }
}

// Only the header is rebuilt; the samples are found through dataOffset in the source file. The
// LIST chunk, which also precedes the data, does not appear in the result.
TEST (CanonicalWavHeader, DataBeforeFormatIsRebuiltAsTheUsualHeader)
{
    const Bytes fmt = stereo16Format();
    const Bytes file = riffWave ({ chunk ("LIST", bytesOf ({ 7, 7, 7, 7 })), chunk ("data", twoFrames), chunk ("fmt ", fmt) });
    const auto header = sanitizeWavContainer (memorySource (file), file.size());

    Bytes expected;
    appendText (expected, "RIFF");
    // The 36 is "WAVE" (4), the format chunk (24) and the data chunk's header (8); with 8 sample
    // bytes the size is 44.
    appendLe32 (expected, 36 + twoFrames.size());
    appendText (expected, "WAVE");
    appendText (expected, "fmt ");
    appendLe32 (expected, 16);
    expected.insert (expected.end(), fmt.begin(), fmt.end());
    appendText (expected, "data");
    appendLe32 (expected, twoFrames.size());

    EXPECT_EQ (header.header, expected);
    // Counted in the source file: 12 for the container header, 12 for the LIST chunk and 8 for the
    // data chunk's own header.
    EXPECT_EQ (header.dataOffset, 12u + 12u + 8u);
    EXPECT_EQ (header.dataSize, twoFrames.size());
    // The stream is the 44-byte header followed by the samples, 52 bytes here.
    EXPECT_EQ (header.streamLength(), 44u + twoFrames.size());
}

TEST (CanonicalWavHeader, RebuiltHeaderKeepsFactAndPadsOddSizes)
{
    // An 18-byte format body (extension size 0), a 4-byte fact chunk and 3 bytes of 8-bit mono.
    Bytes fmt = wavFormat (1, 1, 8000, 8);
    appendLe16 (fmt, 0);
    fmt.push_back (0); // 19 bytes: odd, so the rebuilt header pads it
    // Five bytes go in, but the checks below expect a fact chunk of 4, so the trailing 0xAA must
    // be left out.
    const Bytes fact = bytesOf ({ 3, 0, 0, 0, 0xAA });
    const Bytes file = riffWave ({ chunk ("data", bytesOf ({ 0x80, 0xFF, 0x00 })), chunk ("fact", fact), chunk ("fmt ", fmt) });
    const auto header = sanitizeWavContainer (memorySource (file), file.size());

    // ASSERT is used here and for the size because the checks after them index into the header and
    // would read out of bounds if it were short.
    ASSERT_FALSE (header.empty());
    const auto& h = header.header;
    ASSERT_EQ (h.size(), 12u + 8u + 19u + 1u + 12u + 8u);
    // The bytes are promoted to int, so the results compare with plain int literals. The sizes
    // here are small, so the top byte stays 0 and the shift by 24 cannot overflow.
    const auto le32At = [&] (std::size_t i) { return h[i] | (h[i + 1] << 8) | (h[i + 2] << 16) | (h[i + 3] << 24); };
    // The sum is 56: the 60 header bytes plus 3 sample bytes and their pad, less the 8 that a RIFF
    // size leaves out.
    EXPECT_EQ (le32At (4), 20 + 19 + 1 + 3 + 1 + 12);
    // The size field keeps the odd 19; the pad byte follows at index 39 and is counted only in the
    // RIFF size.
    EXPECT_EQ (le32At (16), 19);
    EXPECT_EQ (h[20 + 19], 0);
    // The fact chunk starts at 20 + 19 + 1 = 40, straight after the pad.
    EXPECT_EQ (std::string (h.begin() + 40, h.begin() + 44), "fact");
    EXPECT_EQ (le32At (44), 4);
    EXPECT_EQ (le32At (48), 3);
    EXPECT_EQ (std::string (h.begin() + 52, h.begin() + 56), "data");
    EXPECT_EQ (le32At (56), 3);
    // The pad after the 3 sample bytes belongs to the stream, which makes 64 bytes, although the
    // data size above stays 3.
    EXPECT_EQ (header.streamLength(), h.size() + 3 + 1);
}

} // namespace canonical_wav_header_test
