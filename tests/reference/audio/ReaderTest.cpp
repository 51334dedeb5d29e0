/*
 * Builds small WAV and AIFF images with known sample values, opens them from memory or from a
 * temporary folder, and compares what Reader returns with the values that went in. Most checks
 * follow one path: ramp samples are packed into an image, read into a Planar buffer and compared
 * with sampleAt for exact equality. The rest pin down the contract around decoding, such as
 * channel mapping, silence outside the file, refused arguments and error texts. Failures are
 * checked in two forms where both apply, as the constructor throws a text while openReader gives
 * null.
 */
#include "reference/audio/Reader.h"

#include "tests/reference/audio/AudioTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>

namespace reader_test
{

using namespace t2test::audio;
using core::audio::Reader;

namespace
{
/** Interleaved 16-bit samples whose value tells their frame and channel apart. */
std::vector<std::int16_t> rampSamples (int channels, int frames)
{
    // Odd frames are lowered by 20000 so that neighbours differ strongly: frame 0 starts with 16
    // and 1016, frame 1 with -19968 and -18968. The largest use, 300 stereo frames, peaks at 5784.
    // Some thousands of frames would no longer fit 16 bits.
    std::vector<std::int16_t> s;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            s.push_back (static_cast<std::int16_t> ((f + 1) * 16 + c * 1000 - (f % 2 == 0 ? 0 : 20000)));
    return s;
}

// Dividing by 32768, a power of two, is exact for 16-bit values in a float (-16384 gives -0.5),
// which is why the tests can ask for equality without a tolerance.
float sampleAt (const std::vector<std::int16_t>& s, int channels, std::int64_t frame, int channel)
{
    return static_cast<float> (s[static_cast<std::size_t> (frame * channels + channel)]) / 32768.0f;
}

// Several tests pass a temporary that is destroyed before the first read, so they also depend on
// the reader not going back to the caller's bytes.
std::unique_ptr<Reader> memoryReader (const Bytes& bytes) { return std::make_unique<Reader> (bytes.data(), bytes.size()); }

struct Planar
{
    // The fill of 7.0 lies outside the range of the decoded samples, so an untouched destination
    // can be told from silence.
    explicit Planar (int channels, int frames, float fill = 7.0f)
        : data (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (frames), fill))
    {
        // The pointers refer to the buffers of this object. A copy of a Planar would still point
        // into the original, and resizing a channel would leave its pointer dangling.
        for (auto& d : data)
            pointers.push_back (d.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};
} // namespace

TEST (Reader, MonoFillsEveryDestinationAndNullDestinationsAreSkipped)
{
    const auto samples = rampSamples (1, 10);
    auto reader = memoryReader (pcm16Wav (1, 22050, samples));
    EXPECT_EQ (reader->numChannels, 1);
    EXPECT_EQ (reader->sampleRate, 22050.0);
    EXPECT_EQ (reader->lengthInSamples, 10);
    // WAV audio is delivered as 32-bit float, and the reader reports that width although the file
    // stores 16 bits.
    EXPECT_EQ (reader->bitsPerSample, 32);
    EXPECT_TRUE (reader->usesFloatingPointData);
    EXPECT_FALSE (reader->lossy);

    Planar out (3, 10);
    // A null entry means that the caller does not want this channel. The mono source must still
    // reach the destination after it.
    out.pointers[1] = nullptr;
    ASSERT_TRUE (reader->read (out.pointers.data(), 3, 0, 10));
    for (int f = 0; f < 10; ++f)
    {
        EXPECT_EQ (out.data[0][static_cast<std::size_t> (f)], sampleAt (samples, 1, f, 0));
        EXPECT_EQ (out.data[2][static_cast<std::size_t> (f)], sampleAt (samples, 1, f, 0));
        EXPECT_EQ (out.data[1][static_cast<std::size_t> (f)], 7.0f); // untouched
    }
}

TEST (Reader, ChannelsMapByIndexAndExtraDestinationsStaySilent)
{
    const auto samples = rampSamples (4, 50);
    auto reader = memoryReader (pcm16Wav (4, 48000, samples)); // 4 channels: libsndfile sees WAV
    ASSERT_EQ (reader->numChannels, 4);

    // With fewer destinations than channels, the first two channels are taken as they are and
    // nothing is mixed down.
    Planar two (2, 50);
    ASSERT_TRUE (reader->read (two.pointers.data(), 2, 0, 50));
    Planar six (6, 50);
    ASSERT_TRUE (reader->read (six.pointers.data(), 6, 0, 50));
    for (int f = 0; f < 50; ++f)
    {
        const auto i = static_cast<std::size_t> (f);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (two.data[static_cast<std::size_t> (c)][i], sampleAt (samples, 4, f, c));
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ (six.data[static_cast<std::size_t> (c)][i], sampleAt (samples, 4, f, c));
        // Unlike a mono source, four channels are not spread over spare destinations. These must
        // be overwritten with zeros, not left at the fill value.
        EXPECT_EQ (six.data[4][i], 0.0f);
        EXPECT_EQ (six.data[5][i], 0.0f);
    }
}

TEST (Reader, FramesOutsideTheFileReadAsSilence)
{
    const int frames = 100;
    const auto samples = rampSamples (2, frames);
    auto reader = memoryReader (pcm16Wav (2, 44100, samples));
    constexpr auto minFrame = std::numeric_limits<std::int64_t>::min();
    constexpr auto maxFrame = std::numeric_limits<std::int64_t>::max();

    // Covers reads before, across and after the file, and starts where start + count or a negation
    // would overflow 64 bits. For example { -10, 100 } gives ten silent frames and then frames 0
    // to 89, and { 37, 9000 } gives 63 real frames and 8937 silent ones.
    const struct
    {
        std::int64_t start;
        int count;
    } cases[] { { -10, 100 }, { -3, 2 }, { minFrame, 5 }, { minFrame + 1, 5 }, { 0, 0 }, { frames, 5 },
                { frames + 100, 5 }, { maxFrame, 3 }, { frames - 3, 10 }, { -5, 200 }, { 37, 9000 } };
    for (const auto& c : cases)
    {
        Planar out (2, c.count);
        // Silence counts as success, even for a read wholly outside the file or one of zero
        // frames.
        ASSERT_TRUE (reader->read (out.pointers.data(), 2, c.start, c.count)) << c.start << " " << c.count;
        for (int i = 0; i < c.count; ++i)
            for (int ch = 0; ch < 2; ++ch)
            {
                // Frame index worked out in long double so that the extreme starts do not overflow.
                const long double frame = static_cast<long double> (c.start) + i;
                // The cast back to an integer happens only for frames 0 to 99, so the extreme
                // values never reach it.
                const float expected = frame >= 0 && frame < frames ? sampleAt (samples, 2, static_cast<std::int64_t> (frame), ch) : 0.0f;
                ASSERT_EQ (out.data[static_cast<std::size_t> (ch)][static_cast<std::size_t> (i)], expected)
                    << "start " << c.start << " index " << i << " channel " << ch;
            }
    }
}

TEST (Reader, ReadsInAnyOrderGiveTheSameFrames)
{
    const int frames = 10000; // several 4096-frame chunks
    std::vector<std::int16_t> samples;
    for (int f = 0; f < frames; ++f)
        samples.push_back (static_cast<std::int16_t> ((f * 7919) % 65536 - 32768));
    // The factor 7919 is odd, so no two of the 10000 frames share a value and a read from a wrong
    // position cannot match by chance. Frame 0 gives -32768, and frame 9 gives 71271 - 65536 -
    // 32768 = -27033.
    auto reader = memoryReader (pcm16Wav (1, 8000, samples));

    // Starts near the end, returns to 0, continues exactly where the last read stopped, crosses
    // several chunks up to the last frame, and finally steps back by one frame from the previous
    // start.
    const std::pair<std::int64_t, int> reads[] { { 9000, 1000 }, { 0, 4096 }, { 4096, 4096 }, { 100, 9900 }, { 5000, 10 }, { 4999, 2 } };
    for (const auto& [start, count] : reads)
    {
        Planar out (1, count);
        ASSERT_TRUE (reader->read (out.pointers.data(), 1, start, count));
        for (int i = 0; i < count; ++i)
            ASSERT_EQ (out.data[0][static_cast<std::size_t> (i)], sampleAt (samples, 1, start + i, 0)) << start << "+" << i;
    }
}

TEST (Reader, BadReadArgumentsGiveFalseAndWriteNothing)
{
    auto reader = memoryReader (pcm16Wav (1, 8000, rampSamples (1, 10)));
    Planar out (1, 4);
    EXPECT_FALSE (reader->read (out.pointers.data(), 1, 0, -1));
    EXPECT_FALSE (reader->read (out.pointers.data(), -1, 0, 4));
    // A null array is an error, whereas a null entry inside the array only skips that channel.
    EXPECT_FALSE (reader->read (nullptr, 1, 0, 4));
    // One comparison after the three calls shows that none of them touched the buffer.
    EXPECT_EQ (out.data[0], std::vector<float> (4, 7.0f));
}

TEST (Reader, EmptyMemoryIsAnInvalidArgument)
{
    const std::uint8_t byte = 0;
    // A null pointer with a size and a valid pointer without one are both refused, and openReader
    // turns the same condition into null.
    EXPECT_THROW (Reader (nullptr, 10), std::invalid_argument);
    EXPECT_THROW (Reader (&byte, 0), std::invalid_argument);
    EXPECT_EQ (errorText ([&] { Reader r (&byte, 0); }), "Empty audio data");
    EXPECT_EQ (core::audio::openReader (&byte, 0), nullptr);
}

TEST (Reader, MemoryImagesThatCannotBeDecodedGiveTheirTexts)
{
    // A frame of 300 channels takes 600 bytes, so the data holds two whole frames and only the
    // channel count can be the reason for the refusal.
    Bytes manyChannels = riffWave ({ chunk ("fmt ", wavFormat (1, 300, 44100, 16)), chunk ("data", Bytes (600 * 2, 0)) });
    // Unknown content, impossible dimensions and container errors each have their own text. A
    // broken WAV or AIFF must report its container problem and not fall through to the general
    // codec message.
    const struct
    {
        const char* name;
        Bytes bytes;
        const char* expected;
    } cases[] {
        { "random bytes", Bytes (300, 0x5A), "Unsupported in-memory audio codec" },
        { "a text file", Bytes { 'h', 'e', 'l', 'l', 'o', '\n' }, "Unsupported in-memory audio codec" },
        { "300 channels", manyChannels, "Invalid audio dimensions" },
        { "a WAV container error", riffWave ({ chunk ("fmt ", wavFormat (1, 2, 44100, 16)) }), "Missing WAV audio chunks" },
        // libsndfile recognises AIFF too; the file must still reach our own parser and its texts.
        { "an AIFF container error",
          formAiff ("AIFC", { chunk ("COMM", aiffCommon (1, 1, 16, 44100, "ima4"), true), chunk ("SSND", aiffSound (Bytes (2, 0)), true) }),
          "Unsupported compressed AIFF codec" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (errorText ([&] { Reader r (c.bytes.data(), c.bytes.size()); }), c.expected) << c.name;
        EXPECT_EQ (core::audio::openReader (c.bytes.data(), c.bytes.size()), nullptr) << c.name;
    }
}

TEST (Reader, AiffSamplesConvertLikeTheirStoredLayout)
{
    // 8-bit AIFF: 0x80 (-128) is -1.0 and 0x00 is 0.0.
    const Bytes aiff8 = formAiff ("AIFF", { chunk ("COMM", aiffCommon (1, 4, 8, 8000), true),
                                            chunk ("SSND", aiffSound ({ 0x80, 0x00, 0x7F, 0xC0 }), true) });
    auto reader8 = memoryReader (aiff8);
    EXPECT_EQ (reader8->bitsPerSample, 8);
    EXPECT_FALSE (reader8->lossy);
    Planar out8 (1, 4);
    ASSERT_TRUE (reader8->read (out8.pointers.data(), 1, 0, 4));
    // Signed bytes are divided by 128: 0x7F gives 127/128, just below 1.0, and 0xC0 is -64 and
    // gives -0.5.
    EXPECT_EQ (out8.data[0], (std::vector<float> { -1.0f, 0.0f, 127.0f / 128, -0.5f }));

    // The same 16-bit stereo frames as big-endian AIFF and as little-endian "sowt" AIFC.
    const auto samples = rampSamples (2, 300);
    // Both byte orders come from the same samples, so one set of expected values serves both files
    // and a missed or doubled byte swap shows at once.
    Bytes big, little;
    for (const auto s : samples)
    {
        appendBe16 (big, static_cast<std::uint16_t> (s));
        appendLe16 (little, static_cast<std::uint16_t> (s));
    }
    const Bytes aiff = formAiff ("AIFF", { chunk ("COMM", aiffCommon (2, 300, 16, 44100), true), chunk ("SSND", aiffSound (big, 4), true) });
    const Bytes sowt = formAiff ("AIFC", { chunk ("FVER", Bytes (4, 0), true), chunk ("COMM", aiffCommon (2, 300, 16, 44100, "sowt"), true),
                                           chunk ("SSND", aiffSound (little), true) });
    for (const auto* bytes : { &aiff, &sowt })
    {
        auto reader = memoryReader (*bytes);
        ASSERT_EQ (reader->lengthInSamples, 300);
        EXPECT_EQ (reader->sampleRate, 44100.0);
        EXPECT_EQ (reader->bitsPerSample, 16);
        Planar out (2, 300);
        ASSERT_TRUE (reader->read (out.pointers.data(), 2, 0, 300));
        for (int f = 0; f < 300; ++f)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ (out.data[static_cast<std::size_t> (c)][static_cast<std::size_t> (f)], sampleAt (samples, 2, f, c));
    }
}

TEST (Reader, DataBeforeFormatDecodesLikeTheUsualOrder)
{
    // 8-bit mono with an odd number of bytes, so the rebuilt stream needs its pad byte.
    const Bytes data { 0x00, 0x40, 0x80, 0xC0, 0xFF };
    const Bytes fmt = chunk ("fmt ", wavFormat (1, 1, 11025, 8));
    const Bytes usual = riffWave ({ fmt, chunk ("data", data) });
    // The format arrives last, behind a further chunk of odd length, so a parser that skips chunks
    // without their pad byte would miss it.
    const Bytes swapped = riffWave ({ chunk ("data", data), chunk ("LIST", Bytes (3, 1)), fmt });

    std::vector<std::vector<float>> decoded;
    for (const auto* bytes : { &usual, &swapped })
    {
        auto reader = memoryReader (*bytes);
        ASSERT_EQ (reader->lengthInSamples, 5);
        Planar out (1, 5);
        ASSERT_TRUE (reader->read (out.pointers.data(), 1, 0, 5));
        decoded.push_back (out.data[0]);
    }
    // Equality alone would also hold if both orders were decoded wrongly in the same way, so the
    // next check fixes the values. 8-bit WAV is unsigned with its middle at 0x80: 0x40 gives (64 -
    // 128) / 128 = -0.5.
    EXPECT_EQ (decoded[0], decoded[1]);
    EXPECT_EQ (decoded[0], (std::vector<float> { -1.0f, -0.5f, 0.0f, 0.5f, 127.0f / 128 }));
}

TEST (Reader, SupportedExtensions)
{
    // Case is ignored and one leading dot is accepted. Beyond that the text must match exactly, so
    // a second dot, a trailing space or a shortened name is refused.
    const std::pair<const char*, bool> cases[] {
        { "wav", true },   { ".WAV", true }, { "Aif", true },   { "mp4", true },   { "wave", true }, { "flac", true },
        { "aiff", true },  { "aifc", true }, { "mp3", true },   { ".m4a", true },  { "AAC", true },  { "ogg", false },
        { "..wav", false }, { "wav ", false }, { "", false },   { ".", false },    { "wa", false },  { "mp3.", false },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ (core::audio::supportsExtension (text), expected) << '"' << text << '"';
}

TEST (Reader, PathsThatAreNotRegularFilesAreRefusedWithoutBlocking)
{
    t2test::TemporaryFolder folder;
    const auto fifo = folder.path() / "pipe.wav";
    // Opening a pipe for reading normally waits for a writer. None exists here, so a reader that
    // opened it in the ordinary way would hang the test instead of failing it.
    ASSERT_EQ (::mkfifo (fifo.c_str(), 0600), 0);
    const auto missing = (folder.path() / "missing.wav").string();

    EXPECT_EQ (errorText ([&] { Reader r (fifo.string()); }), "Not a regular file: " + fifo.string());
    EXPECT_EQ (errorText ([&] { Reader r (folder.path().string()); }), "Not a regular file: " + folder.path().string());
    // A device that never ends: reading it until the end of the file would not finish.
    EXPECT_EQ (errorText ([&] { Reader r ("/dev/zero"); }), "Not a regular file: /dev/zero");
    // A missing path has its own text, so callers can tell it from a path of the wrong kind.
    EXPECT_EQ (errorText ([&] { Reader r (missing); }), "Cannot read file: " + missing);
    EXPECT_EQ (core::audio::openReader (fifo.string()), nullptr);
}

TEST (Reader, DamagedAndMislabelledFilesGiveClearErrors)
{
    t2test::TemporaryFolder folder;
    const auto samples = rampSamples (2, 64);
    const Bytes wav = pcm16Wav (2, 44100, samples);

    // A WAV named .mp3 decodes by its content.
    const auto misnamed = folder.path() / "song.mp3";
    writeFile (misnamed, wav);
    auto reader = core::audio::openReader (misnamed.string());
    ASSERT_NE (reader, nullptr);
    EXPECT_FALSE (reader->lossy);
    EXPECT_EQ (reader->lengthInSamples, 64);
    Planar out (2, 64);
    ASSERT_TRUE (reader->read (out.pointers.data(), 2, 0, 64));
    // The second channel of the last frame shows that both the channel order and the full length
    // survived.
    EXPECT_EQ (out.data[1][63], sampleAt (samples, 2, 63, 1));

    Bytes claimsMore = wav;
    // Offset 4 is the lowest byte of the little-endian RIFF size. The sum is stored in one byte,
    // so a low byte above 155 would wrap and claim less instead of more.
    claimsMore[4] = static_cast<std::uint8_t> (claimsMore[4] + 100); // RIFF size beyond the file
    Bytes cutShort = wav;
    // Leaves the headers alone, so they describe 10 bytes that are no longer there.
    cutShort.resize (wav.size() - 10); // header claims more data than exists

    // Files with unrecognised content, such as the empty one and the noise, end at the AAC decoder
    // and carry its error, whereas unknown bytes in memory get the codec text. The AIFF claims 99
    // frames of 4 bytes but holds only 8 bytes of sound.
    const struct
    {
        const char* name;
        Bytes bytes;
        // Only the start is compared, because the FFmpeg error number after it depends on the
        // failure.
        std::string expectedPrefix;
    } cases[] {
        { "empty.wav", {}, "System AAC decoder failed (FFmpeg -" },
        { "claims-more.wav", claimsMore, "Truncated WAV container" },
        { "cut-short.wav", cutShort, "Truncated WAV container" },
        { "noise.m4a", Bytes (5000, 0x33), "System AAC decoder failed (FFmpeg -" },
        { "bad.aiff", formAiff ("AIFF", { chunk ("COMM", aiffCommon (2, 99, 16, 44100), true), chunk ("SSND", aiffSound (Bytes (8, 0)), true) }),
          "Invalid AIFF dimensions" },
    };
    for (const auto& c : cases)
    {
        const auto path = folder.path() / c.name;
        writeFile (path, c.bytes);
        const std::string text = errorText ([&] { Reader r (path.string()); });
        EXPECT_EQ (text.substr (0, c.expectedPrefix.size()), c.expectedPrefix) << c.name << ": " << text;
        EXPECT_EQ (core::audio::openReader (path.string()), nullptr) << c.name;
    }
}

} // namespace reader_test
