// The reference object's status transitions, its selection rules and its loop requests on prepare.

#include "tests/reference/ReferenceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace reference_status_test
{

namespace
{
using Tessel2::ReferenceAudio;
using namespace t2test::reference;

bool hasStatus (const Miro::Json::Value& status, const char* value)
{
    return text (status, "status") == value;
}

// The tests compare revisions to tell a status written after an event from one that was already
// there.
std::int64_t revisionOf (const Miro::Json::Value& status)
{
    return status.at ("revision").asInt64();
}

/** An analysis that publishes fixed beats and bars. */
struct World
{
    AudioFiles files;
    // A file named "held.wav" is decoded by a reader that waits inside its first read until
    // `release` opens.
    std::shared_ptr<t2test::Gate> entered = std::make_shared<t2test::Gate>();
    // Opened by the destructor at the latest, so a decode that is being held can always finish.
    std::shared_ptr<t2test::Gate> release = std::make_shared<t2test::Gate>();
    // Declared last, so it would also be destroyed first, before the files and gates it works
    // with.
    std::unique_ptr<ReferenceAudio> reference;

    ~World()
    {
        // The order matters: a decode may still be waiting inside the held reader, and it has to
        // be let go before the object that runs it is destroyed.
        release->open();
        reference.reset();
    }

    // Keeps the caller's options, such as the analysis or the loop callback, but replaces their
    // `openReader`. Must be called before anything that uses `reference`.
    void make (ReferenceAudio::Options options = {})
    {
        // Captures copies of the shared pointers and not the World, so the gates live as long as a
        // reader may need them.
        options.openReader = [e = entered, r = release] (const std::string& path) -> std::unique_ptr<ReferenceAudio::DecodeReader> {
            if (path.ends_with ("held.wav"))
            {
                // One second of constant 0.5 in stereo. The content of the file on disk is not
                // read, only its name decides.
                auto reader = std::make_unique<FakeReader> (2, 48000, 48000.0, [] (int, std::int64_t) { return 0.5f; });
                reader->entered = e;
                reader->release = r;
                return reader;
            }
            return Tessel2::ReferenceAudio::openFileReader (path);
        };
        reference = makeReference (std::move (options));
    }

    /** Loads a file and waits for its decode to settle. */
    Miro::Json::Value load (const std::filesystem::path& file)
    {
        // Has to be read before the load starts. The wait below needs a newer revision than this,
        // or the settled status of an earlier file would end it at once.
        const auto before = revisionOf (currentStatus (*reference));
        reference->loadFile (juce::File (file.string()), false);
        return waitForStatus (*reference, [&] (const Miro::Json::Value& s) {
            return revisionOf (s) > before && ! hasStatus (s, "loading");
        });
    }

    // After this the file has a source and a published loop, the starting point for most tests. It
    // returns void because ASSERT_NE needs that, and a failure leaves only this function; the
    // caller goes on.
    void loadAndSettle (const std::filesystem::path& file)
    {
        (void) load (file);
        ASSERT_NE (waitForCurrentLoop (*reference), nullptr);
    }
};

// One row of the table: `from` brings a fresh World to the starting state, the status is recorded,
// `event` acts, and the resulting status is checked against the rest of the row.
struct TransitionRow
{
    const char* name;
    ReferenceAudio::AnalysisFunction analysis;
    std::function<void (World&)> from;
    std::function<void (World&)> event;
    const char* expectedStatus;
    /** The keys the event may write; with `wholeObject`, exactly the keys the status then has. */
    std::vector<std::string> keys;
    // If false, only the keys that changed are looked at, and each must be listed in `keys`. A
    // listed key that keeps its value is no failure.
    bool wholeObject;
};

TEST (ReferenceStatus, TransitionsFollowTheTable)
{
    // Only puts the file on disk. In the row that uses it, the load is the event and must not have
    // happened earlier.
    const auto supported = [] (World& w) { (void) w.files.tone ("a.wav", 2.0, 48000); };
    // The analysis of its row waits until the row's event lets it publish.
    auto analysisEntered = std::make_shared<t2test::Gate>();
    // The gates are shared with the analysis function by value, because the function is copied
    // into the options and runs apart from the test's own steps.
    auto analysisRelease = std::make_shared<t2test::Gate>();
    // Signals that it has started, then waits to be let go, so the row can record the status while
    // the analysis is still pending. The wait ends after 30 seconds, so a row that fails early
    // cannot hang the test. Its bars may bring a new loop, which is why the row also allows the
    // start, end and loopRevision keys.
    const ReferenceAudio::AnalysisFunction heldAnalysis = [analysisEntered, analysisRelease] (ReferenceAudio& r, ReferenceAudio::AnalysisJob& job) {
        analysisEntered->open();
        (void) analysisRelease->waitOpen (std::chrono::seconds (30));
        r.publishAnalysis (job, { 0.5, 1.0, 1.5 }, { 0.25, 0.5, 1.0, 1.5 });
    };
    // Each row gives name, analysis, starting state, event, expected status, keys and whether they
    // are the whole object. The key lists are in alphabetical order, because they are compared
    // with the status's keys as a sequence.
    const std::vector<TransitionRow> rows {
        { "construction gives empty", {}, [] (World&) {}, [] (World&) {}, "empty", { "revision", "status" }, true },
        { "loadFile of a supported file gives loading", {}, [] (World& w) { w.loadAndSettle (w.files.tone ("a.wav", 2.0, 48000)); },
          [] (World& w) {
              (void) w.files.tone ("held.wav", 0.1, 48000);
              // The reader for this name blocks in its first read, which keeps the status at
              // "loading" for as long as the row needs. Waiting for `entered` makes sure that the
              // decode has really begun.
              w.reference->loadFile (juce::File (w.files.path ("held.wav").string()), false);
              ASSERT_TRUE (w.entered->waitOpen());
          },
          "loading",
          { "error", "revision", "status" }, false },
        { "unsupported file without a source gives error", {}, [] (World&) {},
          [] (World& w) { w.reference->loadFile (juce::File (w.files.path ("a.ogg").string()), false); }, "error",
          { "error", "revision", "status" }, false },
        { "unsupported file with a source gives ready", {}, [] (World& w) { w.loadAndSettle (w.files.tone ("a.wav", 2.0, 48000)); },
          [] (World& w) { w.reference->loadFile (juce::File (w.files.path ("a.ogg").string()), false); }, "ready",
          { "error", "revision", "status" }, false },
        { "decode finding no file gives missing", {}, [] (World&) {},
          [] (World& w) { (void) w.load (w.files.path ("gone.wav")); }, "missing", { "name", "revision", "status" }, true },
        { "decode success gives analyzing", {}, supported, [] (World& w) { (void) w.load (w.files.path ("a.wav")); }, "analyzing",
          { "bars", "beats", "duration", "error", "name", "overview", "refinedBars", "revision", "status" }, true },
        { "analysis success gives ready", heldAnalysis,
          [&] (World& w) {
              // The provisional loop is awaited first, so its keys are already part of the
              // recorded status and do not count as changes made by the analysis.
              w.loadAndSettle (w.files.tone ("a.wav", 2.0, 48000));
              ASSERT_TRUE (analysisEntered->waitOpen());
          },
          [&] (World& w) {
              // Only now may the analysis publish. Waiting for "ready" and then for the loop lets
              // both the results and the loop that follows from them arrive before the check.
              analysisRelease->open();
              (void) waitForStatus (*w.reference, [] (const Miro::Json::Value& s) { return hasStatus (s, "ready"); });
              (void) waitForCurrentLoop (*w.reference);
          },
          "ready", { "bars", "beats", "end", "loopRevision", "refinedBars", "revision", "start", "status" }, false },
        { "a failing decode without a source gives error", {}, [] (World& w) {
              // 100 frames of three channels, a readable file that the decode turns down.
              std::vector<float> three (3 * 100, 0.1f);
              writeAudioFile (w.files.path ("three.wav"), 3, 48000, three);
          },
          [] (World& w) { (void) w.load (w.files.path ("three.wav")); }, "error", { "error", "revision", "status" }, false },
        { "a failing loop with a source gives ready", {}, [] (World& w) { w.loadAndSettle (w.files.tone ("a.wav", 2.0, 48000)); },
          [] (World& w) {
              // 1 s of source at a host rate of 48 kHz fits; a host rate that makes it 2^25 + 1 frames does not.
              w.reference->prepare (33'554'433.0 * 2.0, 2, 512);
              (void) waitForStatus (*w.reference, [] (const Miro::Json::Value& s) { return ! text (s, "error").empty(); });
          },
          "ready", { "error", "revision", "status" }, false },
        { "a published loop changes only its keys", {}, [] (World& w) { w.loadAndSettle (w.files.tone ("a.wav", 2.0, 48000)); },
          [] (World& w) {
              // With no analysis in this row the status stays "analyzing", so the selection can
              // only show in the loop's own keys.
              w.reference->select (0.25, 0.75);
              ASSERT_NE (waitForCurrentLoop (*w.reference), nullptr);
          },
          "analyzing", { "end", "loopRevision", "revision", "start" }, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // A new World for every row, so neither a source nor a revision carries over from the row
        // before.
        World world;
        ReferenceAudio::Options options;
        options.analysis = row.analysis;
        world.make (std::move (options));
        row.from (world);
        const auto before = currentStatus (*world.reference);
        row.event (world);
        // A newer revision is needed, or a row whose status text is the same before and after
        // would pass on the old status. Revision 0 is let through for the construction row, in
        // which nothing is ever written and no newer revision can come.
        const auto after = waitForStatus (*world.reference, [&] (const Miro::Json::Value& s) {
            return hasStatus (s, row.expectedStatus) && (revisionOf (s) > revisionOf (before) || revisionOf (s) == 0);
        });
        EXPECT_EQ (text (after, "status"), row.expectedStatus);
        if (row.wholeObject)
        {
            // The first loop's keys arrive with its publication, a transition of its own.
            auto keys = keysOf (after);
            // The loop is built separately and may or may not be there when the status is read.
            // Removing its keys gives the same result either way: the "decode success" row expects
            // its nine keys in both cases.
            std::erase_if (keys, [] (const std::string& k) { return k == "start" || k == "end" || k == "loopRevision"; });
            EXPECT_EQ (keys, row.keys);
        }
        else
        {
            for (const auto& key : changedKeys (before, after))
                EXPECT_NE (std::find (row.keys.begin(), row.keys.end(), key), row.keys.end()) << key << " changed";
        }
    }
}

TEST (ReferenceStatus, AnOggFileIsRefusedWithTheSupportedFormats)
{
    World world;
    world.make();
    // The file is never created, so the refusal rests on its name alone. It happens within the
    // call, which is why the status can be read without waiting.
    world.reference->loadFile (juce::File (world.files.path ("song.ogg").string()), false);
    auto status = currentStatus (*world.reference);
    EXPECT_EQ (text (status, "status"), "error");
    EXPECT_EQ (text (status, "error"), "Choose WAV, AIFF, MP3, M4A or FLAC.");
    // Exactly one status was written: there was no "loading" in between.
    EXPECT_EQ (revisionOf (status), 1);

    world.loadAndSettle (world.files.tone ("a.wav", 2.0, 48000));
    // The loop that is playing, kept as a pointer to show that a refused file leaves it in place.
    const auto* playing = world.reference->publishedLoop.load();
    // The upper-case extension gets the same refusal. With a source loaded, the message comes with
    // "ready" and not with "error".
    world.reference->loadFile (juce::File (world.files.path ("song.OGG").string()), false);
    status = currentStatus (*world.reference);
    EXPECT_EQ (text (status, "status"), "ready");
    EXPECT_EQ (text (status, "error"), "Choose WAV, AIFF, MP3, M4A or FLAC.");
    EXPECT_EQ (world.reference->publishedLoop.load(), playing);

    // The extension counts in any case and is taken from the file's own name: a folder called
    // "music.wav" does not make the file in it supported.
    EXPECT_TRUE (ReferenceAudio::supportsFile (juce::File ("/music/a.FLAC")));
    EXPECT_FALSE (ReferenceAudio::supportsFile (juce::File ("/music/noextension")));
    EXPECT_FALSE (ReferenceAudio::supportsFile (juce::File ("/music.wav/noextension")));
}

TEST (ReferenceStatus, OnlyTheSecondOfTwoQuickLoadsReachesTheStatus)
{
    AudioFiles files;
    const auto first = files.tone ("first.wav", 3.0, 48000);
    const auto second = files.tone ("second.wav", 2.0, 48000, 1);

    auto entered = std::make_shared<t2test::Gate>();
    auto release = std::make_shared<t2test::Gate>();
    std::vector<std::string> opened;
    ReferenceAudio::Options options;
    // Both files get fakes that differ in channel count, length and sample value, so the final
    // checks can tell which one was decoded. The captured locals are declared before `reference`
    // and therefore outlive it.
    options.openReader = [&] (const std::string& path) -> std::unique_ptr<ReferenceAudio::DecodeReader> {
        opened.push_back (path);
        if (path == first.string())
        {
            // Holds the first decode inside its reader until the second load has been made.
            auto reader = std::make_unique<FakeReader> (2, 3 * 48000, 48000.0, [] (int, std::int64_t) { return 0.25f; });
            reader->entered = entered;
            reader->release = release;
            return reader;
        }
        return std::make_unique<FakeReader> (1, 2 * 48000, 48000.0, [] (int, std::int64_t) { return -0.125f; });
    };
    auto reference = makeReference (std::move (options));

    std::vector<Miro::Json::Value> seen;
    std::uint64_t last = 0;
    // Keeps the statuses that statusSnapshot hands out, with `last` carried from one call to the
    // next. An empty answer adds nothing.
    const auto record = [&] {
        if (auto s = reference->statusSnapshot (last))
            seen.push_back (*s);
    };
    reference->loadFile (juce::File (first.string()), false);
    // Without this wait the second load could overtake the first before its decode had begun, and
    // the case of interest, replacing a decode in progress, would not arise.
    ASSERT_TRUE (entered->waitOpen());
    record();
    reference->loadFile (juce::File (second.string()), false);
    record();
    // Opened only after the second load, so the first decode finishes when it is already out of
    // date, and its result must be dropped.
    release->open();
    (void) waitForStatus (*reference, [] (const Miro::Json::Value& s) { return hasStatus (s, "analyzing"); });
    ASSERT_NE (waitForCurrentLoop (*reference), nullptr);
    record();

    ASSERT_GE (seen.size(), 2u);
    // A status may be "loading", or it must name the second file; anything else would come from
    // the first one.
    for (const auto& status : seen)
        EXPECT_TRUE (hasStatus (status, "loading") || text (status, "name") == "second.wav");
    const auto& final = seen.back();
    EXPECT_EQ (text (final, "name"), "second.wav");
    EXPECT_DOUBLE_EQ (final.at ("duration").asDouble(), 2.0);
    EXPECT_EQ (text (final, "error"), "");
    EXPECT_EQ (reference->getSource()->numChannels(), 1);
    // Frame 100 lies within the 288-frame seam. There the fading weights add up to 1 when there is
    // source on both sides, so a constant signal keeps its value.
    EXPECT_EQ (reference->publishedLoop.load()->samples.getReadPointer (0)[100], -0.125f);
}

TEST (ReferenceStatus, SelectionsAreClampedToTheSource)
{
    World world;
    world.make();
    world.loadAndSettle (world.files.tone ("a.wav", 2.0, 48000));
    const double duration = 2.0;
    // One frame at 48 kHz, the shortest selection that the clamping lets through.
    const double sample = 1.0 / 48000.0;

    struct Case
    {
        double start, end, expectedStart, expectedEnd;
    };
    // Both ends are limited to the file, and an empty or reversed selection becomes one sample
    // long from its start. A start past the end is moved to one sample before it, so that this
    // sample still fits: 5 .. 6 becomes the file's last frame.
    for (const auto& c : std::vector<Case> { { -3.0, 2.0 * duration, 0.0, duration },
                                             { 0.5, 0.5, 0.5, 0.5 + sample },
                                             { 1.0, 0.2, 1.0, 1.0 + sample },
                                             { 5.0, 6.0, duration - sample, duration } })
    {
        SCOPED_TRACE (testing::Message() << c.start << " .. " << c.end);
        world.reference->select (c.start, c.end);
        // The selection is clamped within the call and can be read at once. The loop and the
        // status keys follow later and need the wait below.
        const auto [start, end] = world.reference->getSelection();
        EXPECT_DOUBLE_EQ (start, c.expectedStart);
        EXPECT_DOUBLE_EQ (end, c.expectedEnd);
        const auto* loop = waitForCurrentLoop (*world.reference);
        ASSERT_NE (loop, nullptr);
        EXPECT_EQ (loop->samples.getNumSamples(), static_cast<int> (std::round ((c.expectedEnd - c.expectedStart) * 48000.0)));
        const auto status = currentStatus (*world.reference);
        EXPECT_DOUBLE_EQ (status.at ("start").asDouble(), c.expectedStart);
        EXPECT_DOUBLE_EQ (status.at ("end").asDouble(), c.expectedEnd);
        EXPECT_EQ (status.at ("loopRevision").asInt64(), static_cast<std::int64_t> (loop->id));
    }

    // Non-finite fields change nothing: no selection, no loop request.
    const auto selection = world.reference->getSelection();
    const auto generation = world.reference->getLoopGeneration();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity is ignored and not clamped: an end of 4 s is cut to the 2 s of the file above,
    // whereas an infinite end leaves the selection as it was.
    for (const auto& [start, end] : std::vector<std::pair<double, double>> { { nan, 1.0 }, { 0.0, nan }, { -inf, 1.0 }, { 0.0, inf } })
    {
        world.reference->select (start, end);
        EXPECT_EQ (world.reference->getSelection(), selection);
        EXPECT_EQ (world.reference->getLoopGeneration(), generation);
    }
}

TEST (ReferenceStatus, WithoutASourceSelectingDoesNothing)
{
    auto reference = makeReference();
    reference->select (0.0, 1.0);
    // Generation 0 means that no loop has been requested at all, which can be checked without
    // waiting.
    EXPECT_EQ (reference->getLoopGeneration(), 0u);
    EXPECT_EQ (reference->getSelection(), (std::pair<double, double> { 0.0, 0.0 }));
}

TEST (ReferenceStatus, PrepareRemakesTheLoopOnlyWhenTheRateChanges)
{
    World world;
    std::atomic<int> requests { 0 };
    ReferenceAudio::Options options;
    // Counts requests and not finished loops, so the test can check right after `prepare` whether
    // one was made. The counter is atomic because the callback need not run on the test's thread.
    options.loopRequested = [&] (std::uint64_t) { ++requests; };
    world.make (std::move (options));
    world.loadAndSettle (world.files.tone ("a.wav", 2.0, 48000));
    world.reference->select (0.5, 1.25);
    const auto* loop = waitForCurrentLoop (*world.reference);
    ASSERT_NE (loop, nullptr);
    const int before = requests.load();

    // A difference of 0.005 Hz counts as the same rate, and a new block size alone is no reason to
    // rebuild, so the published loop stays the same object.
    world.reference->prepare (48000.005, 2, 256);
    EXPECT_EQ (requests.load(), before);
    EXPECT_EQ (world.reference->publishedLoop.load(), loop);

    // A real change of rate makes exactly one request. The selection is kept in seconds, so it
    // still starts at 0.5 s, and its 0.75 s now take 33075 frames instead of 36000.
    world.reference->prepare (44100.0, 2, 256);
    EXPECT_EQ (requests.load(), before + 1);
    const auto* remade = waitForCurrentLoop (*world.reference);
    ASSERT_NE (remade, nullptr);
    EXPECT_EQ (remade->sampleRate, 44100.0);
    EXPECT_EQ (remade->startSeconds, 0.5);
    EXPECT_EQ (remade->samples.getNumSamples(), static_cast<int> (std::round (0.75 * 44100.0)));

    // Only the channel count and the block size change, which asks for no new loop.
    world.reference->prepare (44100.0, 1, 128);
    EXPECT_EQ (requests.load(), before + 1);
}

TEST (ReferenceStatus, CountsFrom2To63OnAreWrittenAsDoubles)
{
    // 2^63 is the first count that a signed 64-bit integer cannot hold, so big - 1 is the last one
    // written as an integer.
    const std::uint64_t big = std::uint64_t { 1 } << 63;
    EXPECT_EQ (ReferenceAudio::countValue (0), Miro::Json::Value (std::int64_t { 0 }));
    EXPECT_EQ (ReferenceAudio::countValue (big - 1), Miro::Json::Value (static_cast<std::int64_t> (big - 1)));
    EXPECT_EQ (ReferenceAudio::countValue (big), Miro::Json::Value (9223372036854775808.0));
    // 2^64 - 1 has no exact double. Both the conversion and the literal round to 2^64, so the
    // comparison holds.
    EXPECT_EQ (ReferenceAudio::countValue (~std::uint64_t { 0 }), Miro::Json::Value (18446744073709551615.0));

    World world;
    world.make();
    world.loadAndSettle (world.files.tone ("a.wav", 2.0, 48000));
    const auto status = currentStatus (*world.reference);
    EXPECT_TRUE (status.at ("revision").isInteger());
    EXPECT_TRUE (status.at ("loopRevision").isInteger());
}
} // namespace

} // namespace reference_status_test
