/*
 * Test helpers that build a prepared reference object, write audio files for it to load, and
 * observe its work through status snapshots. Waiting is done by polling: a helper takes a fresh
 * status again and again until a condition holds or the time runs out, so tests never hook into
 * the object's own threads. A scripted reader can stand in for a real file and hold its first read
 * at a gate, which lets a test act while a decode is in progress. Static initialisation also
 * registers a global environment that redirects the model cache before the first test runs.
 */
#include "tests/reference/ReferenceTestSupport.h"

#include "dsp/filters/SpecWrapper.h"
#include "reference/audio/Reader.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace t2test::reference
{
namespace
{
/** No test reaches the network: the model cache lies in a fresh folder of the test home, where
    the warm-up of every reference object fails at once without a model digest. */
class ModelCacheEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const auto folder = testHome() / "reference-model-cache";
        std::filesystem::create_directories (folder);
        ::setenv ("SE_MODEL_CACHE_DIR", folder.c_str(), 1);
    }
};

// GoogleTest takes ownership of the pointer. The variable exists only so that its initialiser runs
// before main, and registration has to come before RUN_ALL_TESTS.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new ModelCacheEnvironment);
} // namespace

std::shared_ptr<core::SpecWrapper> makeSpec()
{
    return std::make_shared<core::SpecWrapper> (512, 2, 48000.0);
}

std::unique_ptr<Tessel2::ReferenceAudio> makeReference (Tessel2::ReferenceAudio::Options options, double hostRate)
{
    auto reference = std::make_unique<Tessel2::ReferenceAudio> (makeSpec(), std::move (options));
    reference->prepare (hostRate, 2, 512);
    return reference;
}

void writeAudioFile (const std::filesystem::path& path, int channels, int rate, const std::vector<float>& interleaved,
                     int format)
{
    SF_INFO info {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format != 0 ? format : (SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    SNDFILE* file = sf_open (path.c_str(), SFM_WRITE, &info);
    // A failed assertion returns from this function only, so the caller goes on without a file.
    // The macro also requires the function to return void.
    ASSERT_NE (file, nullptr) << sf_strerror (nullptr);
    sf_command (file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // Integer division drops a trailing incomplete frame: 7 samples in 2 channels give 3 frames.
    // `channels` must not be zero.
    const auto frames = static_cast<sf_count_t> (interleaved.size() / static_cast<std::size_t> (channels));
    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16)
    {
        // k / 32768 is written as the integer k (libsndfile would scale floats by 32767).
        std::vector<short> shorts (interleaved.size());
        for (std::size_t i = 0; i < shorts.size(); ++i)
            shorts[i] = static_cast<short> (std::clamp (std::lround (interleaved[i] * 32768.0f), -32768L, 32767L));
        EXPECT_EQ (sf_writef_short (file, shorts.data(), frames), frames);
    }
    else
    {
        EXPECT_EQ (sf_writef_float (file, interleaved.data(), frames), frames);
    }
    sf_close (file);
}

Miro::Json::Value currentStatus (Tessel2::ReferenceAudio& reference)
{
    // The result is dereferenced unchecked, so this relies on an all-ones revision yielding a
    // snapshot.
    std::uint64_t revision = ~std::uint64_t { 0 };
    return *reference.statusSnapshot (revision);
}

Miro::Json::Value waitForStatus (Tessel2::ReferenceAudio& reference,
                                 const std::function<bool (const Miro::Json::Value&)>& predicate,
                                 std::chrono::milliseconds timeout)
{
    Miro::Json::Value status;
    (void) waitUntil ([&] {
        status = currentStatus (reference);
        return predicate (status);
    }, timeout);
    return status;
}

std::string text (const Miro::Json::Value& status, const char* key)
{
    const auto* member = status.find (key);
    return member != nullptr && member->isString() ? member->asString() : std::string {};
}

const Tessel2::ReferenceAudio::Loop* waitForCurrentLoop (Tessel2::ReferenceAudio& reference, std::chrono::milliseconds timeout)
{
    // The status names the published loop's generation; once that is the newest request, no job
    // is left to replace (and free) the published loop, so it may be read until the test acts.
    const bool done = waitUntil ([&] {
        const auto status = currentStatus (reference);
        const auto* revision = status.find ("loopRevision");
        // The status is taken before the generation is read, so a request arriving in between
        // makes the two differ and polling continues.
        return revision != nullptr && static_cast<std::uint64_t> (revision->asInt64()) == reference.getLoopGeneration();
    }, timeout);
    return done ? reference.publishedLoop.load() : nullptr;
}

FakeReader::FakeReader (int channels, std::int64_t frames, double rate, std::function<float (int, std::int64_t)> s)
    : sample (std::move (s))
{
    numChannels = channels;
    lengthInSamples = frames;
    sampleRate = rate;
}

bool FakeReader::read (float* const* destChannels, int channels, std::int64_t startFrame, int frames)
{
    // fetch_add returns the old count, so exactly one call sees 0 even when reads overlap. A test
    // that sets `entered` must set `release` too. After 30 s the read goes on even if the gate is
    // still closed.
    if (reads->fetch_add (1) == 0 && entered != nullptr)
    {
        entered->open();
        (void) release->waitOpen (std::chrono::seconds (30));
    }
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            destChannels[c][i] = sample ? sample (c, startFrame + i) : 0.0f;
    return true;
}
} // namespace t2test::reference

namespace t2test::reference
{
// The peak stays within 0.5 + 0.006 = 0.506, so the tone never reaches full scale.
float toneSample (int channel, std::int64_t frame, int rate)
{
    const double phase = 2.0 * 3.14159265358979323846 * (220.0 + 110.0 * channel) * static_cast<double> (frame) / rate;
    return static_cast<float> (0.5 * std::sin (phase) + 0.001 * static_cast<double> (frame % 7));
}

std::filesystem::path AudioFiles::tone (const std::string& name, double seconds, int rate, int channels)
{
    // Adding 0.5 before truncation rounds to the nearest frame: 0.0001 s at 48000 Hz is 4.8 and
    // becomes 5 frames.
    const auto frames = static_cast<std::int64_t> (seconds * rate + 0.5);
    std::vector<float> samples (static_cast<std::size_t> (frames * channels));
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<std::size_t> (f * channels + c)] = toneSample (c, f, rate);
    const auto file = path (name);
    writeAudioFile (file, channels, rate, samples);
    return file;
}

// The first pass finds added and changed members, the second removed ones, so no key appears
// twice. With {a:1, b:2} before and {b:3, c:4} after, the passes give b, c and then a, and the
// sort returns a, b, c.
std::vector<std::string> changedKeys (const Miro::Json::Value& before, const Miro::Json::Value& after)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : after.asObject())
    {
        const auto* old = before.find (key);
        if (old == nullptr || ! (*old == value))
            keys.push_back (key);
    }
    for (const auto& [key, value] : before.asObject())
        if (after.find (key) == nullptr)
            keys.push_back (key);
    std::sort (keys.begin(), keys.end());
    return keys;
}

std::vector<std::string> keysOf (const Miro::Json::Value& status)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.asObject())
        keys.push_back (key);
    return keys;
}
} // namespace t2test::reference
