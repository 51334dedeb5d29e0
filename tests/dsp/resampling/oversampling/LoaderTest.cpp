/*
 * Checks how Loader turns requests into engines and where those engines die. Requests wait in a
 * bounded queue until the loader thread builds the newest and publishes it with a rising
 * generation stamp; a consumer polls for it and hands engines it no longer needs back through
 * retireEngine(). Final destruction is left to the delete queue on the message thread, which the
 * tests play by calling its timer callback themselves. Probe engines record their births and
 * deaths in one global ledger, which the fixture clears before each test, and the last test uses
 * the real engine.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/oversampling/Loader.h"
#include "dsp/resampling/oversampling/OversamplingEngine.h"

#include "runtime/threads/MessageThreadDeleteQueue.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace loader_test
{

namespace
{
struct ProbeOptions
{
    // Stands in for the audio spec; the tests only look at whether it is null and which object it
    // points to.
    std::shared_ptr<int> spec;
    // The factor is 2 to this power: 3 means 8x, and 5 would mean 32x.
    std::int64_t factorLog2 = 0;
    std::int32_t mode = 0;
    std::int32_t quality = 0;
};

// Notes where and when each probe engine dies.
struct Ledger
{
    // Guards destroyedOn alone. The two counters are atomic, so tests can poll them without the
    // lock.
    std::mutex mutex;
    std::vector<std::thread::id> destroyedOn;
    std::atomic<int> constructed { 0 };
    std::atomic<int> destroyed { 0 };
};

// One ledger for all the probe engines of the process, since engines may outlive the test code
// that asked for them.
Ledger& ledger()
{
    static Ledger instance;
    return instance;
}

struct ProbeEngine
{
    explicit ProbeEngine (const ProbeOptions& o) : options (o) { ++ledger().constructed; }
    ~ProbeEngine()
    {
        {
            // The thread is noted before the counter below goes up, so whoever reads a count of n
            // also finds at least n entries.
            const std::scoped_lock lock (ledger().mutex);
            ledger().destroyedOn.push_back (std::this_thread::get_id());
        }
        ++ledger().destroyed;
    }
    // Kept so that a test can tell which request an engine was built from.
    ProbeOptions options;
};

using ProbeLoader = core::oversamplerLoader::Loader<ProbeOptions, ProbeEngine>;

ProbeOptions probe (const std::shared_ptr<int>& spec, std::int64_t factorLog2, std::int32_t mode, std::int32_t quality)
{
    ProbeOptions o;
    o.spec = spec;
    o.factorLog2 = factorLog2;
    o.mode = mode;
    o.quality = quality;
    return o;
}

class OversamplingLoader : public testing::Test
{
protected:
    void SetUp() override
    {
        // Flushes first, so engines left over from an earlier test die before the counts are
        // cleared and do not show up in this one.
        flushDeleteQueue();
        ledger().constructed = 0;
        ledger().destroyed = 0;
        const std::scoped_lock lock (ledger().mutex);
        ledger().destroyedOn.clear();
    }

    // This thread is the message thread: run the delete queue's pass as its timer would.
    static void flushDeleteQueue()
    {
        // The tests rely on engines in the queue staying alive until this is called: they check
        // the destroyed count both before and after it.
        for (int pass = 0; pass < 2; ++pass)
            core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
    }

    // Must run on the thread that flushes the queue. An empty ledger passes too, so callers also
    // check how many engines died.
    static void expectEveryEngineDiedHere()
    {
        const std::scoped_lock lock (ledger().mutex);
        for (const auto& id : ledger().destroyedOn)
            EXPECT_EQ (id, std::this_thread::get_id());
    }

    // Consumer side: waits for a publication with a new stamp.
    static std::optional<ProbeLoader::Published> waitForNew (ProbeLoader& loader)
    {
        // Stays empty if the wait times out, so callers have to test it before use.
        std::optional<ProbeLoader::Published> got;
        t2test::waitUntil ([&] {
            got = loader.fetchNew();
            return got.has_value();
        });
        return got;
    }

    // Consumer side: waits until the publication with that stamp (or a later one) is taken.
    static std::optional<ProbeLoader::Published> waitForGeneration (ProbeLoader& loader, std::uint64_t generation)
    {
        std::optional<ProbeLoader::Published> got;
        t2test::waitUntil ([&] {
            // Keeps the last publication taken: fetchNew() gives each one only once, so an empty
            // poll must not wipe it out. When waiting for stamp 3, a 2 that arrives first is held
            // until the 3 replaces it. After a timeout the result may be empty or older than asked
            // for.
            if (auto fresh = loader.fetchNew())
                got = std::move (fresh);
            return got.has_value() && got->generation >= generation;
        });
        return got;
    }

    std::shared_ptr<int> spec = std::make_shared<int> (1);
};
} // namespace

TEST_F (OversamplingLoader, SeveralRequestsInOnePauseBuildOnlyTheNewest)
{
    // Not started yet, so the requests below pile up in the queue and are seen together.
    ProbeLoader loader;
    EXPECT_FALSE (loader.fetchLatest().has_value());
    EXPECT_EQ (loader.getLastSeenGeneration(), 0u);

    loader.requestEngine (probe (spec, 1, 2, 1));
    loader.requestEngine (probe (spec, 2, 2, 1));
    loader.requestEngine (probe (spec, 3, 2, 0));
    ASSERT_TRUE (loader.start (true));

    const auto published = waitForNew (loader);
    ASSERT_TRUE (published.has_value());
    // The stamp counts publications, not requests: three requests led to one engine with stamp 1.
    EXPECT_EQ (published->generation, 1u);
    EXPECT_EQ (published->engine->options.factorLog2, 3);
    EXPECT_EQ (loader.getLastSeenGeneration(), 1u);
    EXPECT_FALSE (loader.fetchNew().has_value()); // nothing newer
    loader.stop();
    // Read after stop(), when the loader thread can no longer be building another engine.
    EXPECT_EQ (ledger().constructed.load(), 1);
}

TEST_F (OversamplingLoader, ARequestEqualToTheLastOneIsNotSentWhateverItsSpec)
{
    const auto otherSpec = std::make_shared<int> (2);
    ProbeLoader loader;
    loader.requestEngine (probe (spec, 2, 2, 1));
    loader.requestEngine (probe (otherSpec, 2, 2, 1)); // skipped: if queued, it would be the newest
    ASSERT_TRUE (loader.start (true));
    const auto published = waitForNew (loader);
    ASSERT_TRUE (published.has_value());
    // Requests are compared without their spec, so the first one stands, with the spec it came
    // with.
    EXPECT_EQ (published->engine->options.spec, spec);
    EXPECT_EQ (loader.getLastRequest().spec, spec);
}

TEST_F (OversamplingLoader, RequestDroppedByAFullQueueIsNotRememberedAndCanBeSentAgain)
{
    ProbeLoader loader;
    // Each request has a different quality, so none is skipped as equal to the one before it and
    // the queue really fills up.
    for (int q = 0; q < static_cast<int> (ProbeLoader::queueCapacity); ++q)
        loader.requestEngine (probe (spec, 1, 2, q));
    const auto dropped = probe (spec, 3, 2, 99);
    loader.requestEngine (dropped); // the queue is full
    // Still the last request that was accepted, not the dropped one.
    EXPECT_EQ (loader.getLastRequest().quality, static_cast<int> (ProbeLoader::queueCapacity) - 1);

    ASSERT_TRUE (loader.start (true));
    auto published = waitForNew (loader);
    ASSERT_TRUE (published.has_value());
    EXPECT_EQ (published->engine->options.quality, static_cast<int> (ProbeLoader::queueCapacity) - 1);

    // The chain asks again for what it wants; it is built this time.
    loader.requestEngine (dropped);
    // Had the dropped request been remembered, the repeat would count as a duplicate and this wait
    // would time out.
    published = waitForNew (loader);
    ASSERT_TRUE (published.has_value());
    EXPECT_EQ (published->engine->options.quality, 99);
    EXPECT_EQ (published->generation, 2u);
}

TEST_F (OversamplingLoader, RequestsWithoutSpecOrWithAnImpossibleFactorBuildNothing)
{
    ProbeLoader loader;
    loader.requestEngine (probe (nullptr, 2, 2, 1));
    EXPECT_EQ (loader.getLastRequest().spec, nullptr);
    EXPECT_EQ (loader.getLastRequest().factorLog2, 2);
    // 2^5 would be 32x. As the newest entry it is the one a pause would pick.
    loader.requestEngine (probe (spec, 5, 2, 1)); // newest, but beyond 16x
    ASSERT_TRUE (loader.start (true));

    // Not skipped as a duplicate of the spec-less request: the first engine built is this one.
    loader.requestEngine (probe (spec, 2, 2, 1));
    const auto published = waitForNew (loader);
    ASSERT_TRUE (published.has_value());
    // The refused requests used up neither a stamp nor an engine.
    EXPECT_EQ (published->generation, 1u);
    EXPECT_EQ (published->engine->options.factorLog2, 2);
    EXPECT_EQ (ledger().constructed.load(), 1);
}

TEST_F (OversamplingLoader, UntakenPublicationsAreReplacedAndStillDieOnTheMessageThread)
{
    {
        ProbeLoader loader;
        ASSERT_TRUE (loader.start (true));
        for (int k = 1; k <= 3; ++k)
        {
            loader.requestEngine (probe (spec, k, 2, 1));
            // Waiting for each build keeps the requests from being merged into one. The count
            // rises in the constructor, before the engine is published, which is why the code
            // below still waits for stamp 3.
            ASSERT_TRUE (t2test::waitUntil ([&] { return ledger().constructed.load() == k; }));
        }
        // The third publication released the first from its slot on the loader thread; only the
        // delete queue holds it now, and it is still alive.
        const auto published = waitForGeneration (loader, 3);
        ASSERT_TRUE (published.has_value());
        EXPECT_EQ (published->engine->options.factorLog2, 3);
        EXPECT_EQ (published->generation, 3u);
        EXPECT_EQ (ledger().destroyed.load(), 0);

        flushDeleteQueue();
        EXPECT_EQ (ledger().destroyed.load(), 1); // the first; the others are still in slots
        loader.stop();
    }
    // The loader and the local reference are gone, yet the second and third engines are still
    // alive: only the flush below ends them.
    EXPECT_EQ (ledger().destroyed.load(), 1);
    flushDeleteQueue();
    EXPECT_EQ (ledger().destroyed.load(), 3);
    expectEveryEngineDiedHere();
}

TEST_F (OversamplingLoader, DestroyingTheLoaderElsewhereDestroysNoEngineThere)
{
    std::thread owner ([this] {
        ProbeLoader loader;
        loader.start (true);
        loader.requestEngine (probe (spec, 1, 2, 1));
        auto first = waitForNew (loader);
        ASSERT_TRUE (first.has_value());
        loader.requestEngine (probe (spec, 2, 2, 1));
        const auto second = waitForGeneration (loader, 2);
        ASSERT_TRUE (second.has_value());
        // Stopped first, so the loader thread cannot empty the retire queue or build the request
        // that follows.
        loader.stop(); // the retired engine stays in the retire queue
        EXPECT_TRUE (loader.retireEngine (std::move (first->engine)));
        loader.requestEngine (probe (spec, 3, 2, 1)); // and a request stays queued
    });
    owner.join();
    EXPECT_EQ (ledger().constructed.load(), 2);
    // The owner thread dropped its own reference and the whole loader, and still no engine died
    // there.
    EXPECT_EQ (ledger().destroyed.load(), 0);
    flushDeleteQueue();
    EXPECT_EQ (ledger().destroyed.load(), 2);
    expectEveryEngineDiedHere();
}

TEST_F (OversamplingLoader, AnAudioThreadThatSwapsEnginesNeverAllocatesNorDestroysOne)
{
    constexpr int rounds = 400;
    std::atomic<bool> audioDone { false };
    // Start at 1 so that the checks for 0 fail if the audio thread does not get as far as storing
    // its counts.
    std::size_t audioAllocations = 1, audioDeallocations = 1;
    int adopted = 0;
    {
        ProbeLoader loader;
        ASSERT_TRUE (loader.start (true));

        std::thread audio ([&] {
            // Declared outside the counted scope and emptied before that scope ends, so no engine
            // is released here when the thread finishes.
            std::shared_ptr<ProbeEngine> current;
            const ProbeOptions wanted[] = { probe (spec, 2, 2, 1), probe (spec, 3, 2, 0), probe (spec, 0, 0, 1) };
            {
                t2test::AllocationCounter counter;
                // At least `rounds` blocks, and on until a few engines were adopted however slowly
                // the loader gets to run.
                for (int round = 0; round < rounds || (adopted < 3 && round < 50 * rounds); ++round)
                {
                    // The wish changes every 20 rounds, at least 10 ms apart given the sleep
                    // below, and comes round again after 60.
                    const auto& want = wanted[(round / 20) % 3];
                    // Asked in every round, as the chain would: repeats are skipped, and a request
                    // lost to a full queue gets another chance.
                    loader.requestEngine (want);
                    if (auto fresh = loader.fetchNew())
                    {
                        const auto& o = fresh->engine->options;
                        // An engine may arrive after the wish has moved on; it is adopted only if
                        // it still fits, and otherwise retired unused.
                        if (o.factorLog2 == want.factorLog2 && o.mode == want.mode && o.quality == want.quality)
                        {
                            // The old engine must be moved out before the assignment below, which
                            // would otherwise drop its reference on this thread.
                            if (current != nullptr)
                                loader.retireEngine (std::move (current));
                            current = std::move (fresh->engine);
                            ++adopted;
                        }
                        else
                        {
                            loader.retireEngine (std::move (fresh->engine));
                        }
                    }
                    std::this_thread::sleep_for (std::chrono::microseconds (500));
                }
                loader.retireEngine (std::move (current));
                // Read while the counter is still alive, and before audioDone lets the main thread
                // go on.
                audioAllocations = counter.allocations();
                audioDeallocations = counter.deallocations();
            }
            audioDone = true;
        });

        // Meanwhile this thread is the message thread: the delete queue runs now and then.
        while (! audioDone)
        {
            // Running the queue alongside the audio thread lets engines die while others are still
            // being swapped.
            core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
        audio.join();
        loader.stop();
    }
    EXPECT_EQ (audioAllocations, 0u);
    EXPECT_EQ (audioDeallocations, 0u);
    // Without an adopted engine the zero counts above would prove little.
    EXPECT_GT (adopted, 0);
    flushDeleteQueue();
    // With the loader gone and the queue flushed, no engine that was built may be left alive.
    EXPECT_EQ (ledger().destroyed.load(), ledger().constructed.load());
    expectEveryEngineDiedHere();
}

TEST (OversamplingEngineLoader, BuildsRealEnginesForTheirSpec)
{
    using core::oversamplerLoader::OversamplingEngine;
    const auto spec = std::make_shared<core::SpecWrapper> (128, 2, 48000.0);
    // Taken before any engine exists, as the baseline for the two checks below.
    const auto listeners = spec->getNumListeners();
    {
        core::oversamplerLoader::Loader<OversamplingEngine::Options, OversamplingEngine> loader;
        EXPECT_EQ (loader.getName(), "TesselSaturationStagesOversamplingLoader");
        EXPECT_EQ (loader.getLastRequest().spec, nullptr);
        EXPECT_EQ (loader.getLastRequest().factorLog2, 2);
        EXPECT_EQ (loader.getLastRequest().mode, 0);
        EXPECT_EQ (loader.getLastRequest().quality, 1);
        ASSERT_TRUE (loader.start (true));

        OversamplingEngine::Options options;
        options.spec = spec;
        options.factorLog2 = 1;
        options.mode = 2;
        options.quality = 1;
        loader.requestEngine (options);
        std::optional<decltype (loader)::Published> published;
        // A long limit, since a real engine is built here rather than a probe.
        ASSERT_TRUE (t2test::waitUntil ([&] { return (published = loader.fetchNew()).has_value(); }, std::chrono::seconds (30)));
        EXPECT_TRUE (published->engine->isReady());
        EXPECT_EQ (published->engine->getFactorLog2(), 1);
        EXPECT_EQ (published->engine->getMode(), 2);
        // The engine registers itself as one listener of its spec.
        EXPECT_EQ (spec->getNumListeners(), listeners + 1);
        loader.stop();
    }
    // The loader and the local reference have ended with the scope above; the flush destroys the
    // engine, which takes its listener off the spec. This test has no fixture, so it runs the
    // queue itself.
    for (int pass = 0; pass < 2; ++pass)
        core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
    EXPECT_EQ (spec->getNumListeners(), listeners);
}

} // namespace loader_test
