// Decoding reference files: the source, the mono mix and the overview from real files, the limits
// checked before anything is read, and what a failure leaves behind.

#include "tests/reference/ReferenceTestSupport.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace reference_decode_test
{

namespace
{
using Tessel2::ReferenceAudio;
using namespace t2test::reference;

// Every state except loading and empty counts as settled, so error and missing end a wait just as
// analyzing and ready do.
bool settled (const Miro::Json::Value& s)
{
    const auto state = text (s, "status");
    return state != "loading" && state != "empty";
}

/** Loads the file and waits until its decode has reported. */
Miro::Json::Value loadAndWait (ReferenceAudio& reference, const std::filesystem::path& file,
                               std::chrono::milliseconds timeout = std::chrono::seconds (20))
{
    // The revision has to be read before the load starts. On an object that is used again the old
    // status, say error from the previous file, is already settled, and only a higher revision
    // tells the new result from it.
    const auto before = currentStatus (reference).at ("revision").asInt64();
    reference.loadFile (juce::File (file.string()), false);
    return waitForStatus (reference, [&] (const Miro::Json::Value& s) {
        // Both halves are needed: a newer revision may still say loading, and a settled state may
        // belong to the previous file.
        return s.at ("revision").asInt64() > before && settled (s);
    }, timeout);
}

// Each overview entry is a pair with the minimum first and the maximum second.
std::pair<float, float> pairAt (const Miro::Json::Value& status, int bin)
{
    const auto& pair = status.at ("overview")[bin];
    return { pair[0].asFloat(), pair[1].asFloat() };
}

/** Captures what the decode hands to the analysis. */
struct CapturedJob
{
    // Guards the mix, the source and the restore flag, which the analysis callback writes while
    // the test thread reads them later.
    std::mutex mutex;
    std::vector<float> monoMix;
    std::shared_ptr<const ReferenceAudio::Source> source;
    // Starts as true so that a test expecting false passes only if the callback really wrote the
    // value.
    bool restore = true;
    std::atomic<bool> done { false };

    // The returned function keeps a pointer to this struct, so the struct must outlive the
    // reference object. The tests declare it first, which destroys it last.
    ReferenceAudio::AnalysisFunction function()
    {
        return [this] (ReferenceAudio&, ReferenceAudio::AnalysisJob& job) {
            const std::scoped_lock lock (mutex);
            // The mix is moved out of the job instead of copied, which matters for the file with
            // 33 million frames. The callback publishes nothing, so the status stays at analyzing.
            monoMix = std::move (job.monoMix);
            source = job.source;
            restore = job.restoreSelection;
            // Set after the other fields and still under the lock. A test polls this flag and then
            // takes the mutex, so it finds all three values complete.
            done = true;
        };
    }
};

// With fewer frames than bins, each frame lands in a bin of its own and the bins between must stay
// at zero.
TEST (ReferenceDecode, ATenFrameMonoFileFillsOneBinPerFrame)
{
    AudioFiles files;
    // Values alternate in sign and grow in steps of 1/16, from 0.0625 to -0.625. They are exact in
    // float and all differ, so a frame in the wrong bin is noticed.
    std::vector<float> samples;
    for (int f = 0; f < 10; ++f)
        samples.push_back ((f % 2 == 0 ? 1.0f : -1.0f) * 0.0625f * static_cast<float> (f + 1));
    writeAudioFile (files.path ("ten.wav"), 1, 8000, samples);

    auto reference = makeReference();
    const auto status = loadAndWait (*reference, files.path ("ten.wav"));
    ASSERT_EQ (text (status, "status"), "analyzing") << text (status, "error");
    EXPECT_EQ (text (status, "name"), "ten.wav");
    EXPECT_DOUBLE_EQ (status.at ("duration").asDouble(), 10.0 / 8000.0);
    ASSERT_EQ (status.at ("overview").asArray().size(), 4096u);

    // Frame f belongs to bin 4096 * f / 10, rounded down: 0, 409, 819 and so on up to 3686. The
    // two checks on 409 and 819 pin the formula to plain numbers.
    std::vector<int> filled;
    for (int f = 0; f < 10; ++f)
        filled.push_back (static_cast<int> (4096ull * static_cast<unsigned long long> (f) / 10ull));
    EXPECT_EQ (filled[1], 409);
    EXPECT_EQ (filled[2], 819);
    for (int bin = 0; bin < 4096; ++bin)
    {
        const auto it = std::find (filled.begin(), filled.end(), bin);
        const auto [lo, hi] = pairAt (status, bin);
        if (it == filled.end())
        {
            ASSERT_EQ (lo, 0.0f) << bin;
            ASSERT_EQ (hi, 0.0f) << bin;
            continue;
        }
        // The position in the list of filled bins is also the frame number, which leads back to
        // the sample.
        const float x = samples[static_cast<std::size_t> (it - filled.begin())];
        // A bin's range includes zero even when its one sample does not: 0.0625 gives (0, 0.0625)
        // and -0.125 gives (-0.125, 0).
        EXPECT_EQ (lo, std::min (0.0f, x)) << bin;
        EXPECT_EQ (hi, std::max (0.0f, x)) << bin;
    }
    for (const char* key : { "beats", "bars", "refinedBars" })
        EXPECT_TRUE (status.at (key).asArray().empty());
}

// 5000 frames over 4096 bins put at least one frame in every bin, so each maximum must be above
// zero. The minimum stays zero although no sample is as low as that.
TEST (ReferenceDecode, AllPositiveSamplesKeepAZeroMinimum)
{
    AudioFiles files;
    std::vector<float> samples;
    // The remainder keeps values between 0.01 and about 0.06, and the factor 7 makes neighbouring
    // frames differ.
    for (int f = 0; f < 5000; ++f)
        for (int c = 0; c < 2; ++c)
            samples.push_back (0.01f + 0.0001f * static_cast<float> ((f * 7 + c) % 500));
    writeAudioFile (files.path ("positive.wav"), 2, 8000, samples);

    auto reference = makeReference();
    const auto status = loadAndWait (*reference, files.path ("positive.wav"));
    ASSERT_EQ (text (status, "status"), "analyzing");
    for (int bin = 0; bin < 4096; ++bin)
    {
        const auto [lo, hi] = pairAt (status, bin);
        ASSERT_EQ (lo, 0.0f) << bin;
        ASSERT_GT (hi, 0.0f) << bin;
    }
}

TEST (ReferenceDecode, FilesOfEveryContainerDecodeToTheirSampleValues)
{
    // 16-bit PCM keeps the values exact (k / 32768) through every container; the mono mix is the
    // mean of the channels and the overview spans each bin's samples.
    struct Case
    {
        const char* name;
        int format;
    };
    const std::vector<Case> cases { { "pcm.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
                                    { "pcm.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
                                    { "pcm.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 } };
    constexpr int frames = 10'000;
    std::vector<float> samples;
    // The remainder wraps through the 16-bit range, so values lie between -1 and 32767/32768. The
    // offset of 977 gives the two channels different values, which would show a swap.
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c)
            samples.push_back (static_cast<float> (((f * 131 + c * 977) % 65536) - 32768) / 32768.0f);

    AudioFiles files;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        writeAudioFile (files.path (c.name), 2, 22050, samples, c.format);
        CapturedJob captured;
        ReferenceAudio::Options options;
        options.analysis = captured.function();
        auto reference = makeReference (std::move (options));
        const auto status = loadAndWait (*reference, files.path (c.name));
        ASSERT_EQ (text (status, "status"), "analyzing") << text (status, "error");
        // The status can say analyzing before the callback has run, so the captured fields need a
        // wait of their own.
        ASSERT_TRUE (t2test::waitUntil ([&] { return captured.done.load(); }));

        const std::scoped_lock lock (captured.mutex);
        const auto& source = *captured.source;
        ASSERT_EQ (source.numFrames(), frames);
        ASSERT_EQ (source.numChannels(), 2);
        EXPECT_EQ (source.sampleRate, 22050.0);
        // The source carries the generation of the load that made it, and with a single load that
        // is still the current one.
        EXPECT_EQ (source.generation, reference->getLoadGeneration());
        EXPECT_FALSE (captured.restore);
        ASSERT_EQ (captured.monoMix.size(), static_cast<std::size_t> (frames));
        std::vector<std::pair<float, float>> overview (4096, { 0.0f, 0.0f });
        for (int f = 0; f < frames; ++f)
        {
            const float l = samples[static_cast<std::size_t> (2 * f)];
            const float r = samples[static_cast<std::size_t> (2 * f + 1)];
            ASSERT_EQ (source.audio.getReadPointer (0)[f], l) << f;
            ASSERT_EQ (source.audio.getReadPointer (1)[f], r) << f;
            // Exact equality is fair here: the sum of two multiples of 1/32768 and its half are
            // both exact in float.
            ASSERT_EQ (captured.monoMix[static_cast<std::size_t> (f)], (l + r) / 2.0f) << f;
            // Each bin covers two or three frames: frames 0 to 2 go to bin 0, frame 3 to bin 1
            // (12288 / 10000) and frame 9999 to bin 4095.
            auto& bin = overview[static_cast<std::size_t> (4096ll * f / frames)];
            // The range spans both channels, not the mono mix, and starts from (0, 0), so it
            // includes zero as in the tests above.
            bin = { std::min ({ bin.first, l, r }), std::max ({ bin.second, l, r }) };
        }
        for (int bin = 0; bin < 4096; ++bin)
            ASSERT_EQ (pairAt (status, bin), overview[static_cast<std::size_t> (bin)]) << bin;
    }
}

TEST (ReferenceDecode, FailuresGiveThePageItsMessages)
{
    AudioFiles files;
    writeAudioFile (files.path ("three.wav"), 3, 8000, std::vector<float> (300, 0.25f));
    writeAudioFile (files.path ("one.wav"), 1, 8000, std::vector<float> (1, 0.25f));
    // 31 minutes at 1000 Hz: small, but longer than 30 minutes.
    writeAudioFile (files.path ("long.wav"), 1, 1000, std::vector<float> (31 * 60 * 1000, 0.0f), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // 2000 frames at 999 Hz last about two seconds and take few bytes, so only the sample rate can
    // be the reason for the refusal.
    writeAudioFile (files.path ("slow.wav"), 1, 999, std::vector<float> (2000, 0.0f));
    {
        std::ofstream garbage (files.path ("garbage.wav"), std::ios::binary);
        garbage << "this is no audio file at all, only text that says so";
    }

    struct Case
    {
        const char* file;
        const char* message;
    };
    // A file that opens but has three channels or a single frame gets a different message from one
    // that cannot be opened as audio at all.
    const std::vector<Case> cases {
        { "three.wav", "Could not decode a mono or stereo audio file." },
        { "one.wav", "Could not decode a mono or stereo audio file." },
        { "long.wav", "Audio exceeds the 30 minute or 256 MB decoded audio limit." },
        { "slow.wav", "Audio exceeds the 30 minute or 256 MB decoded audio limit." },
        { "garbage.wav", "Could not decode audio file." },
    };
    // One object takes all the bad files in turn, so each failure must also replace the error of
    // the one before. No file ever succeeds, which is why the source stays null throughout.
    auto reference = makeReference();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        const auto status = loadAndWait (*reference, files.path (c.file));
        EXPECT_EQ (text (status, "status"), "error");
        EXPECT_EQ (text (status, "error"), c.message);
        EXPECT_EQ (reference->getSource(), nullptr);
    }
}

TEST (ReferenceDecode, TheSizeLimitsAreCheckedFromTheFormatBeforeAnyRead)
{
    AudioFiles files;
    (void) files.tone ("fake.wav", 0.01, 8000);
    struct Case
    {
        int channels;
        std::int64_t frames;
        double rate;
        const char* message; // null: accepted
    };
    // The size limit is 268,435,456 bytes of decoded floats. Two channels of 33,554,433 frames
    // need 8 bytes more and one channel of 67,108,865 needs 4 more, while both stay under 30
    // minutes. 1,800,001 frames at 1000 Hz are one millisecond too long but small.
    const std::vector<Case> cases {
        { 2, 33'554'433, 44100.0, "Audio exceeds the 30 minute or 256 MB decoded audio limit." },
        { 2, 33'554'432, 44100.0, nullptr }, // checked without decoding below
        { 1, 67'108'865, 48000.0, "Audio exceeds the 30 minute or 256 MB decoded audio limit." },
        { 1, 1'800'001, 1000.0, "Audio exceeds the 30 minute or 256 MB decoded audio limit." },
        { 1, 2000, 768001.0, "Audio exceeds the 30 minute or 256 MB decoded audio limit." },
        { 1, 2000, std::numeric_limits<double>::quiet_NaN(), "Audio exceeds the 30 minute or 256 MB decoded audio limit." },
        { 0, 2000, 48000.0, "Could not decode a mono or stereo audio file." },
        { 2, 1, 48000.0, "Could not decode a mono or stereo audio file." },
    };
    for (const auto& c : cases)
    {
        if (c.message == nullptr)
            continue;
        SCOPED_TRACE (testing::Message() << c.channels << " x " << c.frames << " at " << c.rate);
        // The counter is shared with the reader, so it can still be read here after the object has
        // dropped the reader.
        auto reads = std::make_shared<std::atomic<int>> (0);
        ReferenceAudio::Options options;
        options.openReader = [&] (const std::string&) {
            auto reader = std::make_unique<FakeReader> (c.channels, c.frames, c.rate);
            reader->reads = reads;
            return reader;
        };
        auto reference = makeReference (std::move (options));
        const auto status = loadAndWait (*reference, files.path ("fake.wav"));
        EXPECT_EQ (text (status, "error"), c.message);
        // No read at all means the refusal came from the channel count, length and rate alone,
        // before any sample was asked for.
        EXPECT_EQ (reads->load(), 0);
    }
}

TEST (ReferenceDecode, TheLongestMonoFileIsAccepted)
{
    // 33,554,433 mono frames at 44.1 kHz: 760.9 s, 268,435,464 bytes for the source and its mix.
    AudioFiles files;
    (void) files.tone ("fake.wav", 0.01, 8000);
    CapturedJob captured;
    ReferenceAudio::Options options;
    options.analysis = captured.function();
    options.openReader = [] (const std::string&) { return std::make_unique<FakeReader> (1, 33'554'433, 44100.0); };
    auto reference = makeReference (std::move (options));
    // This load goes through more than 33 million frames, so it gets far more time than the
    // default 20 s.
    const auto status = loadAndWait (*reference, files.path ("fake.wav"), std::chrono::seconds (120));
    ASSERT_EQ (text (status, "status"), "analyzing") << text (status, "error");
    EXPECT_NEAR (status.at ("duration").asDouble(), 760.9, 0.05);
    ASSERT_TRUE (t2test::waitUntil ([&] { return captured.done.load(); }, std::chrono::seconds (60)));
    const std::scoped_lock lock (captured.mutex);
    // Source and mix take 4 bytes per frame each, together 8 bytes more than 268,435,456. The load
    // is accepted all the same, so the mix does not count towards the limit.
    const auto bytes = static_cast<std::size_t> (captured.source->numFrames()) * sizeof (float)
                       + captured.monoMix.size() * sizeof (float);
    EXPECT_EQ (bytes, 268'435'464u);
}

TEST (ReferenceDecode, AnInvalidSampleKeepsThePreviousReferencePlaying)
{
    AudioFiles files;
    const auto good = files.tone ("good.wav", 2.0, 48000);
    // The only bad value is the very last sample of 9000 stereo frames, so it turns up after
    // everything else has been decoded. Nothing of the old reference may have been replaced by
    // then.
    std::vector<float> samples (2 * 9000, 0.125f);
    samples.back() = std::numeric_limits<float>::quiet_NaN();
    writeAudioFile (files.path ("nan.wav"), 2, 48000, samples);

    auto reference = makeReference();
    ASSERT_EQ (text (loadAndWait (*reference, good), "status"), "analyzing");
    const auto* loop = waitForCurrentLoop (*reference);
    ASSERT_NE (loop, nullptr);
    const auto source = reference->getSource();

    const auto status = loadAndWait (*reference, files.path ("nan.wav"));
    // The status goes back to ready for the old file and carries the error beside it, unlike a
    // failed first load, which ends in the error state.
    EXPECT_EQ (text (status, "status"), "ready");
    EXPECT_EQ (text (status, "error"), "Audio contains invalid samples.");
    EXPECT_EQ (text (status, "name"), "good.wav");
    EXPECT_EQ (reference->getSource(), source);
    // The same pointer as before shows that the loop was left in place, not built again from the
    // same source.
    EXPECT_EQ (reference->publishedLoop.load(), loop);
    EXPECT_EQ (reference->getPath(), good.string());
}

TEST (ReferenceDecode, AFailedReadIsReported)
{
    class FailingReader final : public ReferenceAudio::DecodeReader
    {
    public:
        // Channels, length and rate are all within the limits, so the load gets past the format
        // checks and can fail only in the read.
        FailingReader()
        {
            numChannels = 2;
            lengthInSamples = 20'000;
            sampleRate = 48000.0;
        }
        // Reads that start below frame 8192 report success without filling the buffers, and later
        // ones fail, so the error comes in the middle of the 20,000 frames.
        bool read (float* const*, int, std::int64_t start, int) override { return start < 8192; }
    };
    AudioFiles files;
    (void) files.tone ("fake.wav", 0.01, 8000);
    ReferenceAudio::Options options;
    options.openReader = [] (const std::string&) { return std::make_unique<FailingReader>(); };
    auto reference = makeReference (std::move (options));
    const auto status = loadAndWait (*reference, files.path ("fake.wav"));
    EXPECT_EQ (text (status, "status"), "error");
    EXPECT_EQ (text (status, "error"), "Could not read audio samples.");
}

TEST (ReferenceDecode, AMissingFileOrAFolderGivesTheMissingStatus)
{
    AudioFiles files;
    const auto good = files.tone ("good.wav", 2.0, 48000);
    // A folder with an audio file's name shows that the path must be a file and not merely exist.
    std::filesystem::create_directories (files.path ("folder.wav"));

    for (const char* name : { "absent.wav", "folder.wav" })
    {
        SCOPED_TRACE (name);
        // Each name gets a new object with a loaded file, a loop and comparing turned on, so the
        // cleared values below are an effect of the missing file and not the initial state.
        auto reference = makeReference();
        ASSERT_EQ (text (loadAndWait (*reference, good), "status"), "analyzing");
        ASSERT_NE (waitForCurrentLoop (*reference), nullptr);
        reference->setComparing (true);

        const auto status = loadAndWait (*reference, files.path (name));
        // The exact list of keys also proves what is absent: no error text, duration or overview
        // is left from the good file.
        EXPECT_EQ (keysOf (status), (std::vector<std::string> { "name", "revision", "status" }));
        EXPECT_EQ (text (status, "status"), "missing");
        EXPECT_EQ (text (status, "name"), name);
        // A missing file drops the old loop and source and turns comparing off, whereas a file
        // with invalid samples leaves the previous reference in place.
        EXPECT_EQ (reference->publishedLoop.load(), nullptr);
        EXPECT_EQ (reference->getSource(), nullptr);
        EXPECT_FALSE (reference->comparing.load());
    }
}
} // namespace

} // namespace reference_decode_test
