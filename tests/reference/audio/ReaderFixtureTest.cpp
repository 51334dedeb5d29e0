// Files made by sox and ffmpeg decode to the same samples as those tools' own float decodes:
// bit-exact for lossless formats; for lossy ones at least 60 dB SNR after alignment by
// cross-correlation, with lengths within one codec frame.

#include "reference/audio/Reader.h"

#include "tests/reference/audio/AudioTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace reader_fixture_test
{

using namespace t2test::audio;

namespace
{
// `both` is used only in the table. The test expands it to sox and ffmpeg before it calls
// toolDecode, which would treat it as ffmpeg.
enum class Tool { ffmpeg, sox, both };

struct FixtureCase
{
    // Also becomes the GoogleTest parameter name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    const char* file;
    // The commands that make the fixture; "SRC" is a 16-bit stereo 44.1 kHz sox sweep (or
    // 24-bit with `source24`), "OUT" the fixture.
    std::vector<std::vector<std::string>> make;
    Tool reference;
    bool lossy;
    // In the table, AIFF and AIFC cases expect the stored width (8, 16, 24 or 32) and the others
    // expect 32, whatever the file stores.
    int bitsPerSample;    // what the reader reports
    // Also handed to bestLag for the alignment. It is 1152 frames for MP3, 1024 for AAC and 0 for
    // lossless cases, which never use it.
    int codecFrame;       // lossy: allowed length difference
    // Null skips the check. Four characters select the AIFC test, and a shorter text selects the
    // two-byte WAV test.
    const char* fmtCheck; // expected bytes at a WAV's format tag or an AIFC's compression type
    bool source24 = false;
};

// One second of two sine sweeps, one rising and one falling. Sox gives them to successive
// channels, so swapped channels do not go unnoticed. The gain of -3 dB leaves headroom below full
// scale.
const std::vector<std::string> sweep { "synth", "1", "sine", "200-4000", "sine", "3000-300", "gain", "-3" };

std::vector<std::string> soxMake (std::vector<std::string> options)
{
    // "-D" turns dither off, which would otherwise add noise to the samples, and "-n" stands for
    // the missing input, as the effects create the signal. Sox takes format options before the
    // file they describe and effects after the output, so the order of these inserts matters.
    std::vector<std::string> args { "sox", "-D", "-n" };
    args.insert (args.end(), options.begin(), options.end());
    args.push_back ("OUT");
    args.insert (args.end(), sweep.begin(), sweep.end());
    return args;
}

std::vector<std::string> ffmpegMake (std::vector<std::string> options)
{
    // "-nostdin" and "-y" keep ffmpeg from waiting for an answer. Options placed after the input
    // and before "OUT" apply to the output file.
    std::vector<std::string> args { "ffmpeg", "-v", "error", "-nostdin", "-y", "-i", "SRC" };
    args.insert (args.end(), options.begin(), options.end());
    args.push_back ("OUT");
    return args;
}

std::vector<FixtureCase> fixtureCases()
{
    // For 24-bit audio or more than two channels sox writes the extensible format tag, which the
    // two WavExtensible rows expect. "-t wavpcm" in Wav24 asks for the plain tag 1 instead.
    return {
        { "Wav16", "a.wav", { soxMake ({ "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer" }) }, Tool::both, false, 32, 0, "\x01\x00" },
        { "Wav24", "a.wav", { soxMake ({ "-r", "48000", "-c", "2", "-b", "24", "-e", "signed-integer", "-t", "wavpcm" }) }, Tool::both, false, 32, 0, "\x01\x00" },
        { "WavFloat32", "a.wav", { soxMake ({ "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point" }) }, Tool::ffmpeg, false, 32, 0, nullptr },
        { "WavALaw", "a.wav", { soxMake ({ "-r", "8000", "-c", "1", "-b", "8", "-e", "a-law" }) }, Tool::both, false, 32, 0, "\x06\x00" },
        { "WavMuLaw", "a.wav", { soxMake ({ "-r", "8000", "-c", "2", "-b", "8", "-e", "u-law" }) }, Tool::both, false, 32, 0, "\x07\x00" },
        { "WavExtensible24", "a.wav", { soxMake ({ "-r", "96000", "-c", "2", "-b", "24" }) }, Tool::both, false, 32, 0, "\xFE\xFF" },
        { "WavExtensible4Channels", "a.wav", { soxMake ({ "-r", "44100", "-c", "4", "-b", "16" }) }, Tool::both, false, 32, 0, "\xFE\xFF" },
        { "Aiff8", "a.aiff", { soxMake ({ "-r", "22050", "-c", "1", "-b", "8" }) }, Tool::both, false, 8, 0, nullptr },
        { "Aiff16", "a.aiff", { soxMake ({ "-r", "44100", "-c", "2", "-b", "16" }) }, Tool::both, false, 16, 0, nullptr },
        { "Aiff24", "a.aiff", { soxMake ({ "-r", "48000", "-c", "2", "-b", "24" }) }, Tool::both, false, 24, 0, nullptr },
        // sox's own float output rounds 32-bit integers to 24 bits of full scale, so only
        // ffmpeg's decode is exact here.
        { "Aiff32", "a.aiff", { soxMake ({ "-r", "44100", "-c", "2", "-b", "32", "-e", "signed-integer" }) }, Tool::ffmpeg, false, 32, 0, nullptr },
        { "AifcNone", "a.aifc", { soxMake ({ "-r", "44100", "-c", "2", "-b", "16" }) }, Tool::both, false, 16, 0, "NONE" },
        { "AifcSowt", "a.aifc", { ffmpegMake ({ "-c:a", "pcm_s16le", "-f", "aiff" }) }, Tool::both, false, 16, 0, "sowt" },
        { "AifcFl32", "a.aifc", { ffmpegMake ({ "-c:a", "pcm_f32be", "-f", "aiff" }) }, Tool::ffmpeg, false, 32, 0, "fl32" },
        { "Flac16", "a.flac", { soxMake ({ "-r", "44100", "-c", "2", "-b", "16" }) }, Tool::both, false, 32, 0, nullptr },
        { "Flac24", "a.flac", { soxMake ({ "-r", "96000", "-c", "1", "-b", "24" }) }, Tool::both, false, 32, 0, nullptr },
        { "Mp3", "a.mp3", { ffmpegMake ({ "-c:a", "libmp3lame", "-b:a", "192k" }) }, Tool::ffmpeg, true, 32, 1152, nullptr },
        // Without a length header the stream's length must still be exact, not an estimate.
        { "Mp3VbrWithoutLengthHeader", "a.mp3", { ffmpegMake ({ "-c:a", "libmp3lame", "-q:a", "2", "-write_xing", "0" }) }, Tool::ffmpeg, true, 32, 1152, nullptr },
        { "WavHoldingMp3", "a.wav", { ffmpegMake ({ "-c:a", "libmp3lame", "-b:a", "128k", "-f", "wav" }) }, Tool::ffmpeg, true, 32, 1152, "\x55\x00" },
        { "AacAdts", "a.aac", { ffmpegMake ({ "-c:a", "aac", "-b:a", "160k" }) }, Tool::ffmpeg, true, 32, 1024, nullptr },
        { "M4aAac", "a.m4a", { ffmpegMake ({ "-c:a", "aac", "-b:a", "160k" }) }, Tool::ffmpeg, true, 32, 1024, nullptr },
        { "M4aAlac16", "a.m4a", { ffmpegMake ({ "-c:a", "alac" }) }, Tool::ffmpeg, false, 32, 0, nullptr },
        { "M4aAlac24", "a.m4a", { ffmpegMake ({ "-c:a", "alac" }) }, Tool::ffmpeg, false, 32, 0, nullptr, true },
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FixtureCase. Without it a failure would print the bytes of the struct.
void PrintTo (const FixtureCase& c, std::ostream* os) { *os << c.name; }

class ReaderFixture : public ::testing::TestWithParam<FixtureCase>
{
};

// Replaces only whole arguments. A placeholder inside a longer argument stays as it is.
std::string substitute (const std::string& arg, const std::filesystem::path& src, const std::filesystem::path& out)
{
    if (arg == "SRC")
        return src.string();
    if (arg == "OUT")
        return out.string();
    return arg;
}

// Both commands write headerless, interleaved 32-bit floats, so one function can load either
// result. The file is the same one that the reader opens.
std::vector<float> toolDecode (Tool tool, const std::filesystem::path& input, const std::filesystem::path& raw)
{
    if (tool == Tool::sox)
        runTool ({ "sox", "-D", input.string(), "-t", "raw", "-e", "floating-point", "-b", "32", raw.string() });
    else
        runTool ({ "ffmpeg", "-v", "error", "-nostdin", "-y", "-i", input.string(), "-f", "f32le", "-c:a", "pcm_f32le", raw.string() });
    return readRawFloats (raw);
}

// Compares bits, not values: 0.0 and -0.0 count as different, and two NaNs with equal bits as the
// same. If nothing differs it returns the shorter length, so callers must compare the sizes first.
std::size_t firstDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    for (std::size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        if (std::memcmp (&a[i], &b[i], sizeof (float)) != 0)
            return i;
    return std::min (a.size(), b.size());
}
} // namespace

TEST_P (ReaderFixture, DecodesLikeTheToolsOwnDecode)
{
    const FixtureCase& c = GetParam();
    t2test::TemporaryFolder folder;
    const auto src = folder.path() / "source.wav";
    const auto file = folder.path() / c.file;
    // The source is made for each case, although only the ffmpeg commands read it. Here "OUT" is
    // the source itself, hence the same path twice in substitute.
    auto sourceCommand = soxMake ({ "-r", "44100", "-c", "2", "-b", c.source24 ? "24" : "16", "-e", "signed-integer" });
    for (auto& a : sourceCommand)
        a = substitute (a, src, src);
    runTool (sourceCommand);
    for (const auto& command : c.make)
    {
        std::vector<std::string> args;
        for (const auto& a : command)
            args.push_back (substitute (a, src, file));
        runTool (args);
    }
    // A fatal assertion inside a helper ends only that helper, so stop here before a missing
    // fixture causes misleading errors.
    ASSERT_FALSE (HasFatalFailure());

    if (c.fmtCheck != nullptr)
    {
        // Make sure that the tool wrote the variant this case is about: the format tag of a
        // WAV file (2 bytes at offset 20) or the compression type of an AIFC file.
        const Bytes bytes = readFile (file);
        // Built from iterators, so zero bytes in the file do not end the text.
        const std::string text (bytes.begin(), bytes.end());
        // This constructor stops at the first zero byte: "\x01\x00" gives a length of 1, which
        // leads to the WAV branch. There the expected text is built again with an explicit length
        // of 2.
        const std::string want (c.fmtCheck);
        if (want.size() == 4)
        {
            const auto common = text.find ("COMM");
            ASSERT_NE (common, std::string::npos);
            // Skips the 8-byte chunk header and the 18 bytes of channel count (2), frame count
            // (4), sample size (2) and 80-bit sample rate (10).
            ASSERT_EQ (text.substr (common + 8 + 18, 4), want) << "compression type of the fixture";
        }
        else
            ASSERT_EQ (text.substr (20, 2), std::string (c.fmtCheck, 2)) << "format tag of the fixture";
    }

    auto reader = core::audio::openReader (file.string());
    ASSERT_NE (reader, nullptr) << c.name;
    EXPECT_EQ (reader->lossy, c.lossy);
    EXPECT_EQ (reader->bitsPerSample, c.bitsPerSample);
    bool ok = false;
    // Interleaved samples of the whole file. They are the baseline for the seek check and for the
    // comparison with the tools.
    const auto ours = decodeAll (*reader, &ok);
    ASSERT_TRUE (ok);

    // Reads elsewhere (backward, forward, across chunk borders) see the frames that the
    // sequential decode saw.
    {
        const int channels = reader->numChannels;
        const std::int64_t length = reader->lengthInSamples;
        std::vector<std::vector<float>> planar (static_cast<std::size_t> (channels), std::vector<float> (5000));
        std::vector<float*> pointers;
        for (auto& p : planar)
            pointers.push_back (p.data());
        // The order jumps backward and forward. At 8000 frames the starts are 4000, 3, 3500, 4095
        // and 2666, and the read from 3500 runs 500 frames past the end. Equality is exact for
        // lossy formats too, so a seek must leave the codec in the same state as a sequential
        // decode.
        for (const std::int64_t first : { length / 2, std::int64_t { 3 }, length - 4500, std::int64_t { 4095 }, length / 3 })
        {
            ASSERT_TRUE (reader->read (pointers.data(), channels, first, 5000)) << first;
            for (std::int64_t f = 0; f < 5000 && first + f < length; ++f)
                for (int ch = 0; ch < channels; ++ch)
                    ASSERT_EQ (planar[static_cast<std::size_t> (ch)][static_cast<std::size_t> (f)],
                               ours[static_cast<std::size_t> ((first + f) * channels + ch)])
                        << "read at " << first << ", frame " << f << ", channel " << ch;
        }
    }

    const std::vector<Tool> tools = c.reference == Tool::both ? std::vector<Tool> { Tool::sox, Tool::ffmpeg }
                                                              : std::vector<Tool> { c.reference };
    for (const Tool tool : tools)
    {
        const char* toolName = tool == Tool::sox ? "sox" : "ffmpeg";
        const auto reference = toolDecode (tool, file, folder.path() / (std::string (toolName) + ".f32"));
        const int channels = reader->numChannels;
        // Also keeps the lossless branch from passing on two empty decodes.
        ASSERT_GT (reference.size(), 0u) << toolName;

        if (! c.lossy)
        {
            ASSERT_EQ (ours.size(), reference.size()) << toolName;
            const auto at = firstDifference (ours, reference);
            // On success `at` equals the size and indexing there would be out of range. The
            // message is built only on failure, when `at` lies inside both vectors.
            ASSERT_EQ (at, ours.size()) << toolName << ": first difference at sample " << at << ": ours " << ours[at]
                                        << ", reference " << reference[at];
            continue;
        }

        const auto referenceFrames = static_cast<std::int64_t> (reference.size()) / channels;
        // Not fatal, so a length mismatch still lets the signal-to-noise figure be reported.
        EXPECT_LE (std::llabs (referenceFrames - reader->lengthInSamples), c.codecFrame) << toolName;
        // Decoders may drop or keep a different amount of codec delay, and without alignment a
        // shift of a few frames would ruin the ratio.
        const int lag = bestLag (reference, ours, channels, c.codecFrame, 8192);
        // 60 dB means an error amplitude of about a thousandth of the signal.
        EXPECT_GE (snrDb (reference, ours, channels, lag), 60.0) << toolName << " lag " << lag;
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, ReaderFixture, ::testing::ValuesIn (fixtureCases()),
                          [] (const ::testing::TestParamInfo<FixtureCase>& info) { return std::string (info.param.name); });

} // namespace reader_fixture_test
