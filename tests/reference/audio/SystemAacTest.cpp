/*
 * Checks the decoder behind M4A files against audio made on the spot: sox synthesises a stereo
 * sweep, ffmpeg encodes it as AAC or ALAC, and the decoder opens the result by path. One test
 * decodes a file in order and then demands identical samples at scattered positions. The others
 * cover argument checks, error texts, six channels, and the difference between opening a path and
 * opening bytes in memory. Both command line tools must be runnable by the test process, and the
 * files go into a temporary folder owned by the test.
 */
#include "reference/audio/SystemAac.h"

#include "reference/audio/Reader.h"
#include "tests/reference/audio/AudioTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

extern "C"
{
#include <libavutil/error.h>
}

#include <stdexcept>

namespace system_aac_test
{

using namespace t2test::audio;
using core::audio::detail::SystemAac;

namespace
{
/** Makes an M4A of a 1.5 s stereo sweep with the given ffmpeg codec options. */
std::filesystem::path makeM4a (const std::filesystem::path& folder, const char* name, std::vector<std::string> codec)
{
    const auto src = folder / "source.wav";
    const auto out = folder / name;
    runTool ({ "sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", src.string(), "synth", "1.5", "sine", "100-5000",
               "sine", "4000-200", "gain", "-3" });
    std::vector<std::string> args { "ffmpeg", "-v", "error", "-nostdin", "-y", "-i", src.string() };
    // ffmpeg applies options that stand after -i and before an output name to that output, so the
    // codec options have to go in here.
    args.insert (args.end(), codec.begin(), codec.end());
    args.push_back (out.string());
    runTool (args);
    return out;
}

// Positions and counts are in frames while the vector holds interleaved samples: 4096 stereo
// frames need 8192 floats. The vector is cut to what read() reports, so a read across the end of
// the file gives a shorter block.
std::vector<float> readFrames (SystemAac& decoder, std::int64_t first, int count)
{
    std::vector<float> out (static_cast<std::size_t> (count * decoder.getNumChannels()));
    const int got = decoder.read (out.data(), first, count);
    out.resize (static_cast<std::size_t> (got * decoder.getNumChannels()));
    return out;
}
} // namespace

TEST (SystemAac, ReadsAnywhereGiveTheFramesOfOneDecodeFromTheStart)
{
    t2test::TemporaryFolder folder;
    const auto file = makeM4a (folder.path(), "a.m4a", { "-c:a", "aac", "-b:a", "128k" });
    // A fatal assertion inside a helper leaves just that helper, so the test has to stop itself
    // when the file could not be made.
    ASSERT_FALSE (HasFatalFailure());

    SystemAac sequential (file.string());
    EXPECT_TRUE (sequential.isLossy());
    EXPECT_EQ (sequential.getNumChannels(), 2);
    EXPECT_EQ (sequential.getSampleRate(), 44100.0);
    std::vector<float> whole;
    for (std::int64_t first = 0; first < sequential.getLength(); first += 4096)
    {
        const auto block = readFrames (sequential, first, 4096);
        whole.insert (whole.end(), block.begin(), block.end());
    }
    // A short block before the end of the file would leave the total below the reported length.
    ASSERT_GE (static_cast<std::int64_t> (whole.size() / 2), sequential.getLength());

    // Forward jumps, backward jumps and re-reads must all see the same frames.
    SystemAac random (file.string());
    // The furthest read ends at frame 34096, well inside the 66150 frames of the 1.5 s source, so
    // full blocks can be demanded below.
    const std::pair<std::int64_t, int> reads[] { { 8192, 4096 }, { 0, 4096 }, { 4096, 100 }, { 30000, 4096 }, { 1, 1 }, { 30000, 7 } };
    for (const auto& [first, count] : reads)
    {
        const auto block = readFrames (random, first, count);
        ASSERT_EQ (block.size(), static_cast<std::size_t> (count * 2));
        // Frame n starts at sample 2n: a read from frame 4096 is compared from whole[8192] on.
        for (std::size_t i = 0; i < block.size(); ++i)
            ASSERT_EQ (block[i], whole[static_cast<std::size_t> (first * 2) + i]) << first << " + " << i;
    }
}

TEST (SystemAac, ReadArgumentsAreChecked)
{
    t2test::TemporaryFolder folder;
    const auto file = makeM4a (folder.path(), "a.m4a", { "-c:a", "alac" });
    ASSERT_FALSE (HasFatalFailure());
    SystemAac decoder (file.string());
    EXPECT_FALSE (decoder.isLossy());

    // Room for 4097 stereo frames, so the buffer would be big enough even for the oversized read
    // that must be refused.
    std::vector<float> out (2 * 4097);
    for (const auto& [first, count] : { std::pair<std::int64_t, int> { 0, 4097 }, { -1, 10 }, { 0, -1 } })
    {
        EXPECT_THROW ((void) decoder.read (out.data(), first, count), std::invalid_argument);
        EXPECT_EQ (errorText ([&] { (void) decoder.read (out.data(), first, count); }), "Invalid native audio read");
    }
    EXPECT_EQ (decoder.read (out.data(), 0, 4096), 4096);
    // Starting exactly at the end is a valid read that yields no frames, not an argument error.
    EXPECT_EQ (decoder.read (out.data(), decoder.getLength(), 10), 0);
}

TEST (SystemAac, FailuresNameFFmpegAndItsStatus)
{
    t2test::TemporaryFolder folder;
    const auto noise = folder.path() / "noise.m4a";
    writeFile (noise, Bytes (4000, 0x21));
    EXPECT_EQ (errorText ([&] { SystemAac d (noise.string()); }),
               "System AAC decoder failed (FFmpeg " + std::to_string (AVERROR_INVALIDDATA) + ")");
    EXPECT_EQ (errorText ([&] { SystemAac d (""); }), "Invalid AAC path");

    // The path is always a local file: a protocol prefix is just part of a file name.
    EXPECT_EQ (errorText ([&] { SystemAac d ("http://127.0.0.1:9/a.m4a"); }).rfind ("System AAC decoder failed (FFmpeg -", 0), 0u);
}

TEST (SystemAac, SixChannelAacOpensWithSixChannels)
{
    t2test::TemporaryFolder folder;
    // The source is stereo; -ac 6 makes ffmpeg spread it over six channels before encoding.
    const auto file = makeM4a (folder.path(), "surround.m4a", { "-ac", "6", "-c:a", "aac" });
    ASSERT_FALSE (HasFatalFailure());
    SystemAac decoder (file.string());
    EXPECT_EQ (decoder.getNumChannels(), 6);
    std::vector<float> out (6 * 1000);
    EXPECT_EQ (decoder.read (out.data(), 0, 1000), 1000);
}

TEST (SystemAac, OnlyPathsReachTheSystemDecoder)
{
    t2test::TemporaryFolder folder;
    const auto file = makeM4a (folder.path(), "a.m4a", { "-c:a", "aac" });
    ASSERT_FALSE (HasFatalFailure());
    const Bytes image = readFile (file);

    // The same bytes that are refused from memory here are accepted below when they are opened
    // through their path.
    EXPECT_EQ (errorText ([&] { core::audio::Reader r (image.data(), image.size()); }), "Unsupported in-memory audio codec");
    auto reader = core::audio::openReader (file.string());
    ASSERT_NE (reader, nullptr);
    EXPECT_TRUE (reader->lossy);
    EXPECT_EQ (reader->numChannels, 2);
    EXPECT_EQ (reader->sampleRate, 44100.0);
}

} // namespace system_aac_test
