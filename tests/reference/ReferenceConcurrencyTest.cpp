// The reference object's threads: control calls against running jobs (run under ThreadSanitizer),
// the destructor against a decode, a loop build and an analysis about to queue its loop, the
// mutex never held across a decode, and a warm-up that cannot start.

#include "tests/reference/ReferenceTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <system_error>
#include <thread>

namespace reference_concurrency_test
{

namespace
{
using Tessel2::ReferenceAudio;
using namespace t2test::reference;

// Times run from 0 up to but not including the duration, so barsEvery (2.0, 20.0) gives ten
// values, 0 to 18. The step must be positive, because with zero the loop would never reach the
// end. A duration of zero or less gives an empty list.
std::vector<double> barsEvery (double seconds, double duration)
{
    std::vector<double> bars;
    for (double t = 0.0; t < duration; t += seconds)
        bars.push_back (t);
    return bars;
}

// One test thread drives both objects while their own workers decode, analyse and build loops. The
// stepping loop asserts nothing: it only creates overlap for ThreadSanitizer to judge, and the
// checks at the end show that both objects still settle.
TEST (ReferenceConcurrency, ControlCallsRaceNothingWhileJobsRun)
{
    AudioFiles files;
    const auto a = files.tone ("a.wav", 6.0, 8000);
    const auto b = files.tone ("b.wav", 4.0, 11025, 1);

    // Two objects whose analyses choose grid loops at once on their own workers.
    std::vector<std::unique_ptr<ReferenceAudio>> references;
    for (int i = 0; i < 2; ++i)
    {
        ReferenceAudio::Options options;
        // The grid is sized from the source in the job, not from a fixed length, because either
        // file may be loaded when the analysis runs. The 6 s file gives 24 times at 0.25 s and 12
        // at 0.5 s.
        options.analysis = [] (ReferenceAudio& r, ReferenceAudio::AnalysisJob& job) {
            const double d = job.source->duration();
            r.publishAnalysis (job, barsEvery (0.25, d), barsEvery (0.5, d));
        };
        references.push_back (makeReference (std::move (options), 8000.0));
    }

    // The fixed seed repeats the same series of draws on each run. The range goes below zero and
    // past the end of both files (6 s and 4 s), and the two ends of a selection may come in
    // reverse order.
    std::mt19937 generator (5);
    std::uniform_real_distribution<double> uniform (-1.0, 7.0);
    // Each object has its own last seen revision, since statusSnapshot gets it by reference and
    // the two objects advance independently.
    std::vector<std::uint64_t> revisions (2, 0);
    for (int step = 0; step < 60; ++step)
    {
        for (std::size_t i = 0; i < references.size(); ++i)
        {
            auto& r = *references[i];
            // Adding i puts the second object one case ahead: at step 0 the first loads a file
            // while the second selects. Remainders 4 and 5 make no control call, so those steps
            // only poll.
            switch ((step + static_cast<int> (i)) % 6)
            {
                // Each object gets here every sixth step, so the test on step % 12 alternates the
                // files: the first object loads a at step 0 and b at step 6, the second a at step
                // 5 and b at step 11.
                case 0: r.loadFile (juce::File ((step % 12 < 6 ? a : b).string()), false); break;
                case 1: r.select (uniform (generator), uniform (generator)); break;
                // The first object arrives at steps 2, 8, 14 and so on, which alternates 11025 and
                // 8000 Hz. The second arrives only on odd steps and so stays at 8000 Hz.
                case 2: r.prepare (step % 4 == 2 ? 11025.0 : 8000.0, 2, 256); break;
                case 3: r.setComparing (step % 2 == 0); break;
                default: break;
            }
            (void) r.statusSnapshot (revisions[i]);
            (void) r.getSelection();
        }
        // Pauses of 0, 1 and 2 ms in turn let the calls land at different points of the running
        // jobs.
        std::this_thread::sleep_for (std::chrono::milliseconds (step % 3));
    }
    for (auto& r : references)
    {
        const auto status = waitForStatus (*r, [] (const Miro::Json::Value& s) { return text (s, "status") == "ready"; });
        EXPECT_EQ (text (status, "status"), "ready");
        EXPECT_NE (waitForCurrentLoop (*r), nullptr);
    }
}

// The decode is parked inside its reader by a gate that this thread opens only after its own
// calls. If the decode held the mutex, those calls would stall behind it.
TEST (ReferenceConcurrency, TheMutexIsNotHeldWhileAFileIsDecoded)
{
    AudioFiles files;
    (void) files.tone ("held.wav", 0.01, 8000);
    auto entered = std::make_shared<t2test::Gate>();
    auto release = std::make_shared<t2test::Gate>();
    ReferenceAudio::Options options;
    options.openReader = [&] (const std::string&) {
        // The frames come from this fake, 20,000 at 8000 Hz or 2.5 s. The short file on disk is
        // there because a path that does not exist would end in the missing status.
        auto reader = std::make_unique<FakeReader> (2, 20'000, 8000.0);
        reader->entered = entered;
        reader->release = release;
        return reader;
    };
    auto reference = makeReference (std::move (options), 8000.0);
    reference->loadFile (juce::File (files.path ("held.wav").string()), false);
    // Without this wait the calls below could run before the decode starts and would prove
    // nothing.
    ASSERT_TRUE (entered->waitOpen());
    // Both return while the decode waits inside its reader.
    reference->select (0.0, 1.0);
    std::uint64_t revision = 0;
    EXPECT_EQ (text (*reference->statusSnapshot (revision), "status"), "loading");
    release->open();
    // The selection made during the load must not keep the finished decode from getting its loop.
    EXPECT_NE (waitForCurrentLoop (*reference), nullptr);
}

TEST (ReferenceConcurrency, TheDestructorWaitsForARunningDecode)
{
    AudioFiles files;
    (void) files.tone ("held.wav", 0.01, 8000);
    auto entered = std::make_shared<t2test::Gate>();
    auto release = std::make_shared<t2test::Gate>();
    ReferenceAudio::Options options;
    options.openReader = [&] (const std::string&) {
        auto reader = std::make_unique<FakeReader> (2, 20'000, 8000.0);
        reader->entered = entered;
        reader->release = release;
        return reader;
    };
    auto reference = makeReference (std::move (options), 8000.0);
    reference->loadFile (juce::File (files.path ("held.wav").string()), false);
    ASSERT_TRUE (entered->waitOpen());

    std::atomic<bool> destroyed { false };
    // The reset needs its own thread: it blocks until the decode ends, and the decode ends only
    // after this thread opens the gate.
    std::thread destroyer ([&] {
        reference.reset();
        destroyed = true;
    });
    // A destructor that does not wait gets 100 ms to finish and set the flag. One that waits
    // cannot set it while the gate is shut, so a slow machine causes no false failure here.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_FALSE (destroyed.load()) << "the decode still runs";
    // The gate must open before the join, or both threads would wait for each other. The join in
    // turn must come before the locals captured by reference go out of scope.
    release->open();
    destroyer.join();
    EXPECT_TRUE (destroyed.load());
}

TEST (ReferenceConcurrency, TheDestructorStopsARunningLoopBuild)
{
    AudioFiles files;
    const auto file = files.tone ("a.wav", 4.0, 8000);
    auto entered = std::make_shared<t2test::Gate>();
    auto release = std::make_shared<t2test::Gate>();
    std::atomic<bool> holding { false };
    std::atomic<int> chunksAfterRelease { 0 };
    ReferenceAudio::Options options;
    options.loopChunk = [&] {
        // The exchange lets exactly one chunk take the hold, the first after the test sets the
        // flag. Chunks of the first loop build pass straight through, and the held chunk is not
        // counted below because it took this branch.
        if (holding.exchange (false))
        {
            entered->open();
            (void) release->waitOpen (std::chrono::seconds (30));
        }
        else if (release->isOpen())
        {
            ++chunksAfterRelease;
        }
    };
    auto reference = makeReference (std::move (options), 48000.0);
    reference->loadFile (juce::File (file.string()), false);
    // The first loop must be complete before the flag is set, so that the chunk held next belongs
    // to the build started by the new selection.
    ASSERT_NE (waitForCurrentLoop (*reference), nullptr);
    holding = true;
    reference->select (0.0, 3.0);
    ASSERT_TRUE (entered->waitOpen());
    // Read while the build is held and no further control call follows, so a later change of this
    // number can only come from the destructor.
    const auto generation = reference->getLoopGeneration();

    std::atomic<bool> destroyed { false };
    // The other thread changes the unique_ptr itself, so this thread must not read it any more.
    // The plain pointer stays usable as long as the held build keeps the destructor from
    // finishing.
    ReferenceAudio* raw = reference.get();
    std::thread destroyer ([&] {
        reference.reset();
        destroyed = true;
    });
    // The held build keeps the object alive. It is released only once the destructor has asked
    // it to stop, so the check after the held chunk is the first to see the request.
    EXPECT_TRUE (t2test::waitUntil ([&] { return raw->getLoopGeneration() != generation; }, std::chrono::seconds (30)))
        << "the destructor asked the build to stop";
    // Time for a destructor that does not wait for the build to finish early.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_FALSE (destroyed.load()) << "the loop build still runs";
    release->open();
    destroyer.join();
    EXPECT_TRUE (destroyed.load());
    EXPECT_EQ (chunksAfterRelease.load(), 0) << "the build stopped at its next check";
}

// The analysis is held until destruction has begun and then publishes bars, which could otherwise
// lead to a new loop request. The request count must stay where it was.
TEST (ReferenceConcurrency, ADestructorRacingAnAnalysisLeavesNoLoopJob)
{
    AudioFiles files;
    const auto file = files.tone ("a.wav", 20.0, 8000);
    auto entered = std::make_shared<t2test::Gate>();
    auto release = std::make_shared<t2test::Gate>();
    std::atomic<int> requests { 0 };
    std::atomic<bool> published { false };
    ReferenceAudio::Options options;
    options.loopRequested = [&] (std::uint64_t) { ++requests; };
    options.analysis = [&] (ReferenceAudio& r, ReferenceAudio::AnalysisJob& job) {
        entered->open();
        (void) release->waitOpen (std::chrono::seconds (30));
        r.publishAnalysis (job, {}, barsEvery (2.0, 20.0));
        published = true;
    };
    auto reference = makeReference (std::move (options), 8000.0);
    reference->loadFile (juce::File (file.string()), false);
    ASSERT_TRUE (entered->waitOpen());
    // This loop is built while the analysis is still held, so its request is already counted when
    // the number is read below.
    ASSERT_NE (waitForCurrentLoop (*reference), nullptr);
    const int before = requests.load();
    // Taken before the destroyer starts; the wait below compares against it to know that
    // destruction has begun.
    const auto generation = reference->getLoadGeneration();

    std::atomic<bool> destroyed { false };
    ReferenceAudio* raw = reference.get();
    std::thread destroyer ([&] {
        reference.reset();
        destroyed = true;
    });
    // The analysis goes on only once the destructor has moved the generations on.
    ASSERT_TRUE (t2test::waitUntil ([&] { return raw->getLoadGeneration() != generation; }));
    release->open();
    destroyer.join();
    // Shows that the analysis did run to its end, so the unchanged request count is not just the
    // result of a skipped publish.
    EXPECT_TRUE (published.load());
    EXPECT_EQ (requests.load(), before) << "no loop job was queued";
}

TEST (ReferenceConcurrency, AWarmupThatCannotStartLeavesAWorkingObject)
{
    AudioFiles files;
    const auto file = files.tone ("a.wav", 2.0, 8000);
    ReferenceAudio::Options options;
    // Throws the kind of exception std::thread throws when the system has no thread to give, so
    // the failure needs no real shortage.
    options.makeWarmup = []() -> std::unique_ptr<se::inference::models::Warmup> {
        throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again), "thread constructor failed");
    };
    // Capturing has to start before the object is made, because the message is written during
    // construction.
    testing::internal::CaptureStderr();
    auto reference = makeReference (std::move (options), 8000.0);
    const auto log = testing::internal::GetCapturedStderr();
    // Counting line ends pins the log to a single line, so a message that is repeated or broken
    // over lines fails too.
    EXPECT_EQ (std::count (log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE (log.find ("thread constructor failed"), std::string::npos) << log;

    reference->loadFile (juce::File (file.string()), false);
    EXPECT_NE (waitForCurrentLoop (*reference), nullptr);
    EXPECT_EQ (text (currentStatus (*reference), "status"), "analyzing");
}
} // namespace

} // namespace reference_concurrency_test
