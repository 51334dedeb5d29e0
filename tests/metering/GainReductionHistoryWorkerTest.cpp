// The gain-reduction history worker: snapshots on request only, refused after a clear, one
// consumer at a time, and a history that outlives its workers.

#include "metering/GainReductionHistoryWorker.h"

#include "tests/metering/GainReductionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace gain_reduction_history_worker_test
{

using namespace t2test::gr;
using Tessel2::GainReductionHistoryWorker;

namespace
{
const SampleAt squeezed = [] (std::int64_t) { return plain (0.5f, 0.25f, 0.5f); };

/** Asks until a snapshot arrives that shows what the test is waiting for (the worker polls
    every 4 ms, and may serve a request while the test is still feeding records). */
bool awaitSnapshot (GainReductionHistoryWorker& worker, GainReductionSnapshot& out,
                    const std::function<bool (const GainReductionSnapshot&)>& shows = [] (const GainReductionSnapshot&) { return true; })
{
    return t2test::waitUntil ([&] {
        worker.requestSnapshot();
        return worker.takeSnapshot (out) && shows (out);
    });
}

/** Waits until the worker has drained the queue and finished the pass that did. */
void awaitDrained (Rig& rig)
{
    ASSERT_TRUE (t2test::waitUntil ([&] { return rig.queue.sizeApprox() == 0; }));
    ASSERT_TRUE (t2test::waitUntil ([&] { return rig.history.tryLockConsumer().owns_lock(); }));
}
} // namespace

TEST (GainReductionHistoryWorker, BuildsOnRequestAndOnlyWhenSomethingChanged)
{
    auto rig = std::make_unique<Rig>();
    GainReductionHistoryWorker worker (rig->history);
    GainReductionSnapshot s;
    EXPECT_FALSE (worker.takeSnapshot (s)); // nothing asked for yet

    ASSERT_TRUE (awaitSnapshot (worker, s));
    EXPECT_EQ (s.count, 4088u);
    EXPECT_EQ (s.endSample, 0u);

    // Without new audio no snapshot is built.
    worker.requestSnapshot();
    std::this_thread::sleep_for (std::chrono::milliseconds (40));
    GainReductionSnapshot none;
    EXPECT_FALSE (worker.takeSnapshot (none));
    EXPECT_TRUE (none.payload.empty());

    rig->feed (0, 44100, squeezed);
    ASSERT_TRUE (awaitSnapshot (worker, s, [] (const auto& x) { return x.endSample == 44100; }));
    EXPECT_EQ (decode (s).column (s.count - 2, 3), 4.0f);

    // A new view is a change too.
    rig->history.writeViewSettings (0.5, 640.0, 1.0);
    ASSERT_TRUE (awaitSnapshot (worker, s));
    EXPECT_EQ (s.settingsRevision, 1u);
    EXPECT_LT (s.seconds, 30.0);
}

TEST (GainReductionHistoryWorker, ASnapshotBuiltBeforeAClearIsRefusedAndTheNextStartsEmpty)
{
    auto rig = std::make_unique<Rig>();
    GainReductionHistoryWorker worker (rig->history);
    GainReductionSnapshot s;
    rig->feed (0, 30000, squeezed);
    ASSERT_TRUE (awaitSnapshot (worker, s, [] (const auto& x) { return x.endSample == 30000; }));
    ASSERT_EQ (s.epoch, 1u);

    // A snapshot of the old epoch is left waiting, then the page clears.
    rig->feed (30000, 40000, squeezed);
    worker.requestSnapshot();
    awaitDrained (*rig);
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    rig->history.requestClear();
    EXPECT_FALSE (worker.takeSnapshot (s));

    ASSERT_TRUE (awaitSnapshot (worker, s));
    EXPECT_EQ (s.epoch, 2u);
    EXPECT_EQ (s.endSample, 0u);
    for (const float v : decode (s).columns)
        ASSERT_EQ (v, 0.0f);
}

TEST (GainReductionHistoryWorker, AWorkerSkipsItsPassWhileAnotherHoldsTheHistory)
{
    auto rig = std::make_unique<Rig>();
    GainReductionHistoryWorker worker (rig->history);
    GainReductionSnapshot s;
    {
        // The worker takes the lock for each of its passes, so the test may have to wait for
        // one to end before it holds the history itself.
        std::unique_lock<std::mutex> held;
        ASSERT_TRUE (t2test::waitUntil ([&] {
            held = rig->history.tryLockConsumer();
            return held.owns_lock();
        }));
        rig->feed (0, 10000, squeezed);
        worker.requestSnapshot();
        std::this_thread::sleep_for (std::chrono::milliseconds (40));
        EXPECT_FALSE (worker.takeSnapshot (s));
        EXPECT_GT (rig->queue.sizeApprox(), 0u); // nothing consumed
    }
    ASSERT_TRUE (awaitSnapshot (worker, s));
    EXPECT_EQ (s.endSample, 10000u);
}

TEST (GainReductionHistoryWorker, ALaterWorkerContinuesFromTheSameHistory)
{
    auto rig = std::make_unique<Rig>();
    GainReductionSnapshot s;
    {
        GainReductionHistoryWorker first (rig->history);
        rig->feed (0, 20000, squeezed);
        ASSERT_TRUE (awaitSnapshot (first, s, [] (const auto& x) { return x.endSample == 20000; }));
    }
    rig->feed (20000, 25000, squeezed);
    GainReductionHistoryWorker second (rig->history);
    ASSERT_TRUE (awaitSnapshot (second, s));
    EXPECT_EQ (s.endSample, 25000u);
    EXPECT_EQ (s.gapCount, 0u);
}

TEST (GainReductionHistoryWorker, TwoWorkersOnOneHistoryBothServeTheirPublishers)
{
    auto rig = std::make_unique<Rig>();
    GainReductionHistoryWorker a (rig->history), b (rig->history);
    GainReductionSnapshot sa, sb;
    rig->feed (0, 20000, squeezed);
    ASSERT_TRUE (awaitSnapshot (a, sa, [] (const auto& x) { return x.endSample == 20000; }));
    // One history has one set of changes: the audio keeps coming, and each worker builds for
    // the changes it consumes.
    std::int64_t position = 20000;
    ASSERT_TRUE (t2test::waitUntil ([&] {
        b.requestSnapshot();
        if (b.takeSnapshot (sb) && sb.endSample > 20000)
            return true;
        rig->feed (position, position + 256, squeezed);
        position += 256;
        return false;
    }));
    EXPECT_GT (sb.endSample, 20000u);
}

TEST (GainReductionHistoryWorker, StartsAndStopsAtOnce)
{
    auto rig = std::make_unique<Rig>();
    for (int i = 0; i < 50; ++i)
        GainReductionHistoryWorker worker (rig->history);
}

} // namespace gain_reduction_history_worker_test
