/*
 * Drives a chain's oversampled section block by block and checks which resampling engine it runs
 * on while the factor changes. A block asks for a factor through its index; the loader builds the
 * engine elsewhere, and a later block adopts it, so the tests poll by running further blocks. An
 * engine that is replaced goes through the loader's retire queue to the message thread's delete
 * queue, or waits in the chain's park when the retire queue is full. The tests also check the
 * spec, alignment state and latency that go with each change.
 */
#include "chain/NormalProcessor.h"
#include "dsp/resampling/resampler/FirFilterCache.h"
#include "dsp/resampling/resampler/PartitionedFirTail.h"
#include "tests/chain/OversampledSectionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace oversampled_section_engine_test
{

namespace
{
using Engine = Tessel2::NormalProcessor::Engine;
using t2test::section::SectionRunner;

class OversampledSectionEngines : public testing::Test
{
protected:
    // The chains are locals of the test bodies and are gone by now, so what they left in the
    // delete queue is dropped before the next test starts.
    void TearDown() override { t2test::section::flushDeleteQueue(); }

    // Runs one silent block, enough to drive the requests, adoptions and retirements without any
    // signal. The context takes the chain's current truePeak flag, so a test that sets the flag
    // first gets it in each block.
    static void runBlock (Tessel2::NormalProcessor& chain, core::dsp::DspBuffer& block, int factorIndex)
    {
        Tessel2::OversampledStageContext context { &chain, false, chain.truePeak };
        block.clear();
        chain.processOversampledSection (block, factorIndex, context);
    }

    static core::dsp::DspBuffer makeBlock (int length)
    {
        core::dsp::DspBuffer block;
        block.setSize (2, length);
        return block;
    }
};

TEST_F (OversampledSectionEngines, GoingFromFourToEightTimesKeepsTheFourTimesEngineUntilTheEightTimesOneArrives)
{
    auto chain = Tessel2::NormalProcessor::createForTesting (1, 48000.0);
    auto block = makeBlock (64);
    // This copy keeps the 4x engine alive for the whole test, so a new engine can't reuse its
    // address and pass for the old one in the comparison below.
    const auto first = chain->oversampling.engine;
    ASSERT_NE (first, nullptr);
    ASSERT_EQ (first->getFactorLog2(), 2);

    bool adopted = false;
    // Each poll runs one block at index 2, so this thread plays the audio thread while the loader
    // builds. The spec has to stay at 4 x 48000 = 192000 Hz until the very block that swaps the
    // engine.
    t2test::waitUntil ([&] {
        runBlock (*chain, block, 2);
        if (chain->oversampling.engine == first)
        {
            // Still served at 4x, the spec untouched.
            EXPECT_EQ (chain->oversampling.state.appliedLog2, 2);
            EXPECT_DOUBLE_EQ (chain->oversampledSpec->sampleRate, 4 * 48000.0);
            return false;
        }
        adopted = true;
        return true;
    }, std::chrono::seconds (20));
    ASSERT_TRUE (adopted);
    const auto& engine = *chain->oversampling.engine;
    EXPECT_EQ (engine.getFactorLog2(), 3);
    EXPECT_EQ (engine.getMode(), 2);
    EXPECT_EQ (engine.getQuality(), 0);
    EXPECT_EQ (chain->oversampling.state.appliedLog2, 3);
    // Spec and engine change together: 8 x 48000 = 384000 Hz, and room for 8 x 64 = 512 samples
    // per block.
    EXPECT_DOUBLE_EQ (chain->oversampledSpec->sampleRate, 8 * 48000.0);
    EXPECT_EQ (chain->oversampledSpec->maxBlockSize, 8 * 64);
}

TEST_F (OversampledSectionEngines, AFourTimesEnginePublishedAfterTheSwitchToEightTimesIsRetiredUnused)
{
    // This chain begins without an engine, and its loader is started only further down, so both
    // requests are queued before either is built.
    auto chain = Tessel2::NormalProcessor::createForTesting (0, 48000.0, 2, false);
    chain->oversampling.loader.setNewestOnly (false); // build both requests, in order
    auto block = makeBlock (16);
    runBlock (*chain, block, 1); // asks for 4x
    runBlock (*chain, block, 2); // then for 8x, before anything was built
    // The 4x publication must stay the newest for a poll or two: the 8x engine is built from
    // designs made afresh, not from the ones earlier tests left in the shared stores.
    core::dsp::resampling::FirFilterCache::clear();
    core::dsp::resampling::PartitionedFirTail::clearSharedSpectra();
    ASSERT_TRUE (chain->oversampling.loader.start (false));

    bool sawFourTimesPublication = false;
    t2test::waitUntil ([&] {
        runBlock (*chain, block, 2);
        const auto& engine = chain->oversampling.engine;
        // Generation 1 is the 4x publication and generation 2 the 8x one. Seeing 1 as the last
        // generation proves that a block met the 4x engine on its own; without that, the test
        // could pass although the mismatch never came up.
        if (chain->oversampling.loader.getLastSeenGeneration() == 1)
            sawFourTimesPublication = true;
        if (engine == nullptr)
            return false;
        // The first engine to appear must already be the 8x one: a 4x engine taken even for a
        // single block would be caught here.
        EXPECT_EQ (engine->getFactorLog2(), 3) << "a 4x engine was adopted at factor 2";
        return true;
    }, std::chrono::seconds (20));
    ASSERT_NE (chain->oversampling.engine, nullptr);
    EXPECT_EQ (chain->oversampling.loader.getLastSeenGeneration(), 2u);
    EXPECT_TRUE (sawFourTimesPublication) << "the 4x publication was not seen on its own";
    EXPECT_EQ (chain->getParkedEngineCount(), 0);
}

TEST_F (OversampledSectionEngines, FactorZeroRetiresTheEngineAndRunsAtTheBaseRateWithoutAlignment)
{
    auto chain = Tessel2::NormalProcessor::createForTesting (2, 44100.0, 2, true);
    chain->truePeak = true;
    auto block = makeBlock (64);
    for (int i = 0; i < 4; ++i)
        runBlock (*chain, block, 2);
    // A weak pointer, so that the test doesn't keep the engine alive itself and expired() tells
    // when the last real owner has let go.
    const std::weak_ptr<Engine> engine = chain->oversampling.engine;
    ASSERT_GT (chain->oversampling.state.alignDelay, -1);

    // The engine was running at index 2 up to here; the runner now asks for index 0, so the change
    // happens inside the measured run. The impulse sits at sample 64 * 3 + 5 = 197, in the fourth
    // block and off its edge, after the engine has been dropped.
    SectionRunner runner (*chain, 2, true);
    runner.factorIndex = 0;
    const int start = 64 * 3 + 5;
    const auto out = runner.run (t2test::section::impulse (64 * 100, static_cast<std::size_t> (start)));

    EXPECT_EQ (chain->oversampling.engine, nullptr);
    EXPECT_FALSE (engine.expired()); // the delete queue holds it for the message thread
    EXPECT_EQ (chain->oversampling.state.appliedLog2, 0);
    EXPECT_EQ (chain->oversampling.state.alignDelay, -1);
    EXPECT_EQ (chain->oversampling.state.alignRemainder, 0);
    EXPECT_DOUBLE_EQ (chain->oversampledSpec->sampleRate, 44100.0);
    EXPECT_EQ (chain->oversampledSpec->maxBlockSize, 64);
    EXPECT_DOUBLE_EQ (chain->oversampledSpec->samplesPerMillisecond, 44.1);
    // At the base rate every stage delays by whole samples, and nothing more.
    const int expected = static_cast<int> (chain->bodyClimiter->getLatencySamples()) + 2 + chain->loudLimiterOversampled->getLatencySamples() + 2;
    EXPECT_EQ (chain->getOversampledSectionLatency(), expected);
    EXPECT_EQ (t2test::section::peakIndex (out) - start, expected);
    EXPECT_EQ (chain->getTruePeakLatency(), chain->strictLimiter->getLatencySamples() + 2);
    // Retired through the loader to the message thread's delete queue, which drops it here.
    EXPECT_TRUE (t2test::waitUntil ([&] {
        t2test::section::flushDeleteQueue();
        return engine.expired();
    }, std::chrono::seconds (10)));
}

// An engine that notes the thread it dies on.
struct DeathRecord
{
    // The destructor may run on another thread than the one reading the list, so both sides take
    // this lock.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

DeathRecord& deaths()
{
    static DeathRecord record;
    return record;
}

// Stands in for a normal engine in the chain. Its destructor body runs on whichever thread
// releases the last owner, which is exactly what the test wants to know.
struct RecordingEngine : Engine
{
    using Engine::Engine;
    ~RecordingEngine() override
    {
        const std::scoped_lock lock (deaths().mutex);
        deaths().threads.push_back (std::this_thread::get_id());
    }
};

TEST_F (OversampledSectionEngines, WithTheRetireQueueFullTheEngineWaitsInTheParkAndNeverDiesOnTheAudioThread)
{
    auto chain = Tessel2::NormalProcessor::createForTesting (1, 48000.0, 2, false);
    // The chain's first engine serves only to fill the queue. Holding it here keeps it alive after
    // the recording engine has taken its place.
    const auto filler = chain->oversampling.engine;

    // An engine only the section holds: dropping it on the audio thread would destroy it there.
    Engine::Options options;
    options.spec = chain->baseSpec;
    options.factorLog2 = 2;
    options.mode = 2;
    options.quality = 1;
    auto recording = std::make_shared<RecordingEngine> (options);
    const std::weak_ptr<Engine> watched = recording;
    // Moved in, so the chain becomes the only owner and the weak pointer is all the test keeps.
    chain->installEngineForTesting (std::move (recording));
    {
        const std::scoped_lock lock (deaths().mutex);
        deaths().threads.clear();
    }

    int pushed = 0;
    // Pushes the same engine until the queue refuses it. The loader is not running yet, so the
    // queue stays full until the test starts it.
    while (chain->oversampling.loader.retireEngine (filler))
        ++pushed;
    ASSERT_GT (pushed, 0);

    // One audio thread for the whole test, alive until the end, so that its id stays its own.
    std::atomic<int> phase { 0 };
    // Written before phase becomes 1 and read by the test only after the join, so it needs no
    // lock.
    std::thread::id audioThread;
    // The phases hand the chain back and forth: 1 means the first blocks are done, 2 that the
    // loader runs, 3 that the park was polled empty, 4 that the thread may end. While the audio
    // thread waits for 2 or 4 it runs no block, so the test can read the chain's state.
    std::thread audio ([&] {
        audioThread = std::this_thread::get_id();
        auto block = makeBlock (64);
        for (int i = 0; i < 8; ++i)
            runBlock (*chain, block, 0);
        phase = 1;
        t2test::waitUntil ([&] { return phase.load() == 2; }, std::chrono::seconds (20));
        // Index 0 needs no engine, so these blocks only give the section a chance to retry the
        // parked one.
        t2test::waitUntil ([&] {
            runBlock (*chain, block, 0);
            return chain->getParkedEngineCount() == 0;
        }, std::chrono::seconds (10));
        phase = 3;
        t2test::waitUntil ([&] { return phase.load() == 4; }, std::chrono::seconds (20));
    });

    ASSERT_TRUE (t2test::waitUntil ([&] { return phase.load() == 1; }, std::chrono::seconds (20)));
    // The engine has left the section, yet the full queue couldn't take it: it must sit in the
    // park, still alive.
    EXPECT_EQ (chain->oversampling.engine, nullptr);
    EXPECT_EQ (chain->getParkedEngineCount(), 1);
    EXPECT_FALSE (watched.expired());

    // The loader drains the queue; a later block moves the parked engine into it.
    EXPECT_TRUE (chain->oversampling.loader.start (false));
    phase = 2;
    EXPECT_TRUE (t2test::waitUntil ([&] { return phase.load() == 3; }, std::chrono::seconds (20)));
    EXPECT_EQ (chain->getParkedEngineCount(), 0);
    EXPECT_TRUE (t2test::waitUntil ([&] { return watched.expired(); }, std::chrono::seconds (10)));
    // The last owner lets go before the destructor runs, so its record can come a moment later.
    const auto recordedDeaths = [] {
        const std::scoped_lock lock (deaths().mutex);
        return deaths().threads;
    };
    EXPECT_TRUE (t2test::waitUntil ([&] { return ! recordedDeaths().empty(); }, std::chrono::seconds (10)));
    const auto threads = recordedDeaths();
    phase = 4;
    audio.join();
    // Exactly one record: the engine died once, and on a thread other than the audio thread.
    ASSERT_EQ (threads.size(), 1u);
    EXPECT_NE (threads.front(), audioThread);
}

TEST_F (OversampledSectionEngines, AFifoOneBlockShortIsCountedOnceAndTheOutputComesBackAtTheReportedLatency)
{
    auto chain = Tessel2::NormalProcessor::createForTesting (1, 48000.0, 2, false);
    auto& engine = *chain->oversampling.engine;
    auto block = makeBlock (64);
    // Brings the engine to steady running first, so that the count of 0 shows that normal blocks
    // raise no fault.
    for (int i = 0; i < 10; ++i)
        runBlock (*chain, block, 1);
    ASSERT_EQ (engine.getFifoFaultCount(), 0u);

    engine.injectFifoShortfallForTesting();
    runBlock (*chain, block, 1);
    EXPECT_EQ (engine.getFifoFaultCount(), 1u);

    SectionRunner runner (*chain, 2, false);
    const int start = 7;
    const int expected = chain->getOversampledSectionLatency();
    // The length is in whole blocks and leaves at least 19 of them after the one where the peak is
    // due, so a late impulse would still be found.
    const auto out = runner.run (t2test::section::impulse (static_cast<std::size_t> (64 * ((start + expected) / 64 + 20)), start));
    EXPECT_EQ (t2test::section::peakIndex (out) - start, expected);
    EXPECT_NEAR (std::abs (out[static_cast<std::size_t> (start + expected)]), 0.1f, 0.01f);
    // Still 1 after the long run: the shortfall was made up once and didn't recur with each block.
    EXPECT_EQ (engine.getFifoFaultCount(), 1u);
}
} // namespace

} // namespace oversampled_section_engine_test
