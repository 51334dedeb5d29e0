// The analysis file loader: a decoded file as interleaved float, its limits and its failures.

#include "reference/analysis/AudioFileLoading.h"

#include "tests/reference/ReferenceTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace audio_file_loading_test
{

namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// Returns the error's message so that a test can compare code and text in one line. When nothing
// is thrown, "no error" makes that comparison fail. Exceptions of other types pass through to
// GoogleTest.
std::string failure (const std::function<void()>& run, ErrorCode expectedCode)
{
    try
    {
        run();
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, expectedCode) << e.what();
        return e.what();
    }
    return "no error";
}

// The values are whole numbers from -1000 to 1000 divided by 1024, which a float holds exactly, so
// decoded samples can be compared with ==.
std::vector<float> ramp (std::size_t frames, int channels)
{
    std::vector<float> samples (frames * static_cast<std::size_t> (channels));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float> (static_cast<int> (i % 2001) - 1000) / 1024.0f;
    return samples;
}

TEST (AudioFileLoading, DecodesInterleavedFloatInBlocks)
{
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "three.wav";
    const auto samples = ramp (10000, 3);
    t2test::reference::writeAudioFile (path, 3, 48000, samples);

    std::vector<double> fractions;
    const auto decoded = se::bar::loadWav (path.string(), 60.0, 1 << 20, [&] (const char* stage, double fraction) {
        EXPECT_STREQ (stage, "decode_audio");
        fractions.push_back (fraction);
        return true;
    });
    EXPECT_EQ (decoded.sampleRate, 48000.0);
    EXPECT_EQ (decoded.channels, 3u);
    EXPECT_EQ (decoded.samples, samples);
    // Progress advances in blocks of 4096 frames: 4096 / 10000 = 0.4096, 8192 / 10000 = 0.8192,
    // and the remaining 1808 frames reach 1.0. Two zeros are reported before the first advance.
    EXPECT_EQ (fractions, (std::vector<double> { 0.0, 0.0, 0.4096, 0.8192, 1.0 }));
}

TEST (AudioFileLoading, EnforcesItsLimits)
{
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "mono.wav";
    t2test::reference::writeAudioFile (path, 1, 8000, ramp (8000, 1));
    const auto load = [&] (double seconds, std::uint64_t bytes) {
        // The inner lambda copies its values because `seconds` and `bytes` are gone once `load`
        // returns, before the lambda runs.
        return [=] { (void) se::bar::loadWav (path.string(), seconds, bytes, {}); };
    };
    // The file holds 8000 frames at 8000 Hz, exactly 1 s, and 8000 * 4 = 32000 bytes as mono
    // float. Both limits are inclusive; the next two lines go just below each in turn.
    EXPECT_NO_THROW (load (1.0, 32000)());
    EXPECT_EQ (failure (load (0.999, 32000), ErrorCode::resourceLimit), "Decoded audio exceeds analysis limits");
    EXPECT_EQ (failure (load (1.0, 31999), ErrorCode::resourceLimit), "Decoded audio exceeds analysis limits");
    // An unusable limit is the caller's error and has its own code, distinct from a file that is
    // too large.
    EXPECT_EQ (failure (load (0.0, 32000), ErrorCode::invalidInput), "Audio limits must be positive and finite");
    EXPECT_EQ (failure (load (std::numeric_limits<double>::infinity(), 32000), ErrorCode::invalidInput),
               "Audio limits must be positive and finite");
    EXPECT_EQ (failure (load (1.0, 0), ErrorCode::invalidInput), "Audio limits must be positive and finite");

    EXPECT_EQ (failure ([&] { (void) se::bar::loadWav ((folder.path() / "absent.wav").string(), 1.0, 32000, {}); },
                        ErrorCode::audioFormat),
               "Unable to decode audio file");
    const auto junk = folder.path() / "junk.wav";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the loader opens it.
    std::ofstream (junk) << "not audio at all";
    EXPECT_EQ (failure ([&] { (void) se::bar::loadWav (junk.string(), 1.0, 32000, {}); }, ErrorCode::audioFormat),
               "Unable to decode audio file");
}

TEST (AudioFileLoading, RejectsNonFiniteSamples)
{
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "nan.wav";
    auto samples = ramp (5000, 2);
    // Index 4444 is the first channel of frame 2222. The file is written as float because a 16-bit
    // format could not hold a NaN. At about 0.11 s and 40000 bytes it stays within both limits, so
    // only the sample itself can cause the failure.
    samples[4444] = std::numeric_limits<float>::quiet_NaN();
    t2test::reference::writeAudioFile (path, 2, 44100, samples);
    EXPECT_EQ (failure ([&] { (void) se::bar::loadWav (path.string(), 10.0, 1 << 20, {}); }, ErrorCode::audioFormat),
               "Audio contains a nonfinite sample");
}
} // namespace

} // namespace audio_file_loading_test
