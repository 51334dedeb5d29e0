// The block driver through the processor's host entries, with the tests' delay-and-gain chains:
// host blocks cut to the prepared maximum, the reported latency matching where an impulse comes
// out, the chain choice while chains are missing, engine changes, reset requests, bypass, and no
// allocation on the audio thread over a run with switches.

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <xmmintrin.h>
#include <utility>
#include <vector>

namespace block_driver_test
{

namespace
{
using t2test::makeProcessor;
using t2test::runThrough;
using t2test::TestChainFactory;

// Returns the index of the first sample that is not exactly zero, or -1 for an all-silent buffer.
// The comparison has no tolerance, so whatever comes before the impulse has to be true silence.
// The latencies the tests expect are positive, so a lost impulse (-1) fails them too.
int firstNonZero (const std::vector<float>& x)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f)
            return static_cast<int> (i);
    return -1;
}

TEST (BlockDriver, PassesAudioUnchangedWithLatencyZeroBeforeAnyChain)
{
    // The unprepared pass covers a host that sends audio before prepareToPlay. The prepared pass
    // sends one 1000-sample block to a processor prepared for 256, so the pass-through must also
    // cope with an oversized block.
    for (const bool prepared : { false, true })
    {
        auto processor = makeProcessor(); // no chains are ever built
        if (prepared)
            processor->prepareToPlay (48000.0, 256);
        std::vector<float> left (1000), right (1000);
        for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = right[i] = std::sin (0.01f * static_cast<float> (i));
        // Copied before the run because runThrough writes its output over the input buffers.
        const auto expected = left;
        runThrough (*processor, left.data(), right.data(), 1000, 1000);
        EXPECT_EQ (left, expected);
        EXPECT_EQ (right, expected);
        EXPECT_EQ (processor->latencyReporter.latency.load(), 0);
        processor->releaseResources();
    }
}

TEST (BlockDriver, CutsAHostBlockIntoSubBlocksOfThePreparedMaximum)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    // Selects the legacy engine at factor 0, whose chain is the slot (0, 0) inspected below. That
    // engine has no fixed block in front of its chain, so the chain sees the sub-block lengths as
    // they were cut.
    t2test::selectEngineAndFactors (*processor, true, 0, 1);
    processor->prepareToPlay (48000.0, 256);
    std::vector<float> left (1000), right (1000);
    const auto before = processor->getSubBlockCounter();
    runThrough (*processor, left.data(), right.data(), 1000, 1000);
    // 1000 samples with a maximum of 256 make three full sub-blocks (768 samples) and a last one
    // of 232. The counter is compared as a difference, so its starting value does not matter.
    EXPECT_EQ (processor->getSubBlockCounter() - before, 4);
    auto* chain = t2test::testChain (*processor, 0, 0);
    ASSERT_NE (chain, nullptr);
    // Has to stop the test on a mismatch, since the next line reads four recorded lengths.
    ASSERT_EQ (chain->lengthCount, 4);
    EXPECT_EQ (std::vector<int> (chain->lengths.begin(), chain->lengths.begin() + 4), (std::vector<int> { 256, 256, 256, 232 }));
    processor->releaseResources();
}

TEST (BlockDriver, AnImpulseComesOutExactlyAtTheReportedLatency)
{
    // One engine and factor with the latency its test chain is given. For example, 37 samples at
    // factor 0 of the normal engine must be reported as 37 + 16 = 53, while the legacy engine's 41
    // stays 41. The case with a latency of 0 shows the fixed block's 64 samples alone.
    struct Case
    {
        bool legacy;
        int factor;
        int ownLatency;
        int expected; // own latency plus the fixed block (16 at factor 0, 64 otherwise; none for the legacy engine)
    };
    for (const auto& c : { Case { false, 0, 37, 37 + 16 }, Case { false, 1, 101, 101 + 64 }, Case { false, 2, 0, 64 },
                           Case { true, 1, 41, 41 } })
    {
        SCOPED_TRACE (c.expected);
        auto factory = std::make_shared<TestChainFactory>();
        // Engine index 0 is the legacy engine and 1 the normal one. The latency is set before
        // prepareToPlay, which builds the chain that takes it.
        factory->latencies[static_cast<std::size_t> (Tessel2::chainSlotIndex (c.legacy ? 0 : 1, c.factor))] = c.ownLatency;
        auto processor = makeProcessor (factory);
        t2test::selectEngineAndFactors (*processor, c.legacy, c.factor, c.factor);
        processor->prepareToPlay (44100.0, 100);
        EXPECT_EQ (processor->getLatencySamples(), c.expected);

        // The two channels carry impulses of opposite sign, so swapped or mixed channels would
        // show in the values checked below.
        std::vector<float> left (1000, 0.0f), right (1000, 0.0f);
        left[0] = 1.0f;
        right[0] = -1.0f;
        // Host blocks of 77 samples fit neither the prepared 100 nor the fixed blocks of 16 and
        // 64, so the latency has to hold when the block boundaries do not line up. An impulse
        // expected at 165 comes out in the third host block, at its sample 11.
        runThrough (*processor, left.data(), right.data(), 1000, 77);
        EXPECT_EQ (firstNonZero (left), c.expected);
        EXPECT_EQ (left[static_cast<std::size_t> (c.expected)], 1.0f);
        EXPECT_EQ (right[static_cast<std::size_t> (c.expected)], -1.0f);
        EXPECT_EQ (processor->latencyReporter.latency.load(), c.expected);
        processor->releaseResources();
    }
}

TEST (BlockDriver, AMonoLayoutRunsOneChannelThroughTheChainAtTheSameLatency)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    ASSERT_TRUE (processor->setBusesLayout (layout));
    processor->prepareToPlay (48000.0, 128);
    // The factory's default latency for the normal engine at factor 1 is 101 samples, to which the
    // fixed block adds 64, as in stereo.
    ASSERT_EQ (processor->getLatencySamples(), 101 + 64);

    std::vector<float> mono (512, 0.0f);
    mono[3] = 0.75f;
    juce::MidiBuffer midi;
    for (int start = 0; start < 512; start += 128)
    {
        // The buffer refers to the vector's own memory, so each call processes its 128 samples in
        // place and the result can be read from the vector afterwards.
        float* channels[] = { mono.data() + start };
        juce::AudioBuffer<float> buffer (channels, 1, 128);
        processor->processBlock (buffer, midi);
    }
    // The impulse goes in at sample 3 of the first block and comes out at 168, which is sample 40
    // of the second block, so the delay has to carry over from one call to the next.
    EXPECT_EQ (firstNonZero (mono), 3 + 165);
    EXPECT_EQ (mono[3 + 165], 0.75f);
    processor->releaseResources();
}

TEST (BlockDriver, KeepsTheChainInUseUntilEveryChainIsReady)
{
    // The order matters here. The first preparation completes normally; the hold is then set
    // before the second one, so that its background build stops at the gate with the legacy chains
    // still absent.
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 64);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    factory->holdBackground = true;
    processor->prepareToPlay (48000.0, 64); // only the normal chain at factor 1 exists now
    // Waits until the background build has reached the gate. Without this the checks below could
    // run before the build has started, and would not show that it is being held.
    ASSERT_TRUE (factory->backgroundBuildWaiting.waitOpen());

    // The legacy engine is asked for; the normal chain in use keeps running meanwhile.
    t2test::parameterById (*processor, "legacy_mode")->setValueNotifyingHost (1.0f);
    auto choice = processor->chooseChain (true);
    EXPECT_TRUE (choice.usable);
    EXPECT_FALSE (choice.legacy);
    EXPECT_EQ (choice.factor, 1);
    std::vector<float> left (64), right (64);
    runThrough (*processor, left.data(), right.data(), 64, 64);
    EXPECT_FALSE (processor->isEngineInUseLegacy());

    auto* normal = t2test::testChain (*processor, 1, 1);
    ASSERT_NE (normal, nullptr);
    // Reset counts are taken before the switch and compared as differences, because preparation
    // and earlier blocks may have reset the chains already.
    const int normalResets = normal->resets;
    factory->releaseBackground.open();
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    auto* legacy = t2test::testChain (*processor, 0, 0);
    ASSERT_NE (legacy, nullptr);
    const int legacyResets = legacy->resets;

    // The engine change is given two blocks of 64 samples to take effect before it is checked.
    runThrough (*processor, left.data(), right.data(), 64, 64);
    runThrough (*processor, left.data(), right.data(), 64, 64);
    EXPECT_TRUE (processor->isEngineInUseLegacy());
    // The engine change reset both engines' chains once.
    EXPECT_EQ (normal->resets - normalResets, 1);
    EXPECT_EQ (legacy->resets - legacyResets, 1);
    // The legacy chain's own latency at factor 0, with no fixed block added.
    EXPECT_EQ (processor->latencyReporter.latency.load(), 40);
    processor->releaseResources();
}

TEST (BlockDriver, WhileNotAllChainsAreReadyOnlyTheSlotInUseOrTheRequestedOneRuns)
{
    // The chain in use (normal engine, factor 1) cannot be built, so the chains never all get
    // ready: the other slots are not taken as stand-ins, only the requested one.
    auto factory = std::make_shared<TestChainFactory>();
    // Slot (1, 1) is the one the default settings use. It is marked before prepareToPlay so that
    // no build of it succeeds.
    factory->missing[static_cast<std::size_t> (Tessel2::chainSlotIndex (1, 1))] = true;
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 64);
    // Polls the five remaining slots, two engines with three factors each less the missing one,
    // since they are built in the background. Once they are filled, the refusal below cannot be
    // put down to chains that are merely late.
    EXPECT_TRUE (t2test::waitUntil ([&] {
        for (const auto& [engine, factor] : { std::pair { 0, 0 }, { 0, 1 }, { 0, 2 }, { 1, 0 }, { 1, 2 } })
            if (processor->readChainSlot (engine, factor) == nullptr)
                return false;
        return true;
    }));
    // The ready generation catches up with the preparation generation only when every chain
    // exists, so one missing chain keeps them apart.
    EXPECT_NE (processor->getChainsReadyGeneration(), processor->getPreparationGeneration());
    EXPECT_EQ (processor->getLatencySamples(), 0);

    // Five chains exist, yet none is usable for the normal engine, so the audio passes unchanged
    // at latency 0.
    EXPECT_FALSE (processor->chooseChain (false).usable);
    std::vector<float> left (64, 0.25f), right (64, 0.25f);
    runThrough (*processor, left.data(), right.data(), 64, 64);
    EXPECT_EQ (left, std::vector<float> (64, 0.25f));
    EXPECT_EQ (processor->latencyReporter.latency.load(), 0);

    const auto legacy = processor->chooseChain (true);
    EXPECT_TRUE (legacy.usable);
    EXPECT_TRUE (legacy.legacy);
    EXPECT_EQ (legacy.factor, 0);
    processor->releaseResources();
}

TEST (BlockDriver, AResetRequestResetsTheChosenChainOnce)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 128);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    auto* chain = t2test::testChain (*processor, 1, 1);
    ASSERT_NE (chain, nullptr);
    std::vector<float> left (512), right (512);
    runThrough (*processor, left.data(), right.data(), 512, 128);
    // Read after a first run, so that resets from preparation or the first blocks are not counted.
    const int resets = chain->resets;

    // Changing the realtime mode is what raises the reset request here. The 512 samples that
    // follow make four host blocks, and a count of one shows that the request is consumed and not
    // repeated for each block.
    processor->setNonRealtime (true);
    EXPECT_TRUE (processor->isResetRequested());
    runThrough (*processor, left.data(), right.data(), 512, 128);
    EXPECT_FALSE (processor->isResetRequested());
    EXPECT_EQ (chain->resets - resets, 1);
    processor->releaseResources();
}

TEST (BlockDriver, TelemetryIsOffWhenRenderingOffline)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    processor->prepareToPlay (48000.0, 128);
    // Set by hand because no editor is open; without it telemetry would be off for another reason
    // than offline rendering. Blocks are run after each change before the state is read.
    processor->editorMeteringActive = true;
    std::vector<float> left (128), right (128);
    runThrough (*processor, left.data(), right.data(), 128, 128);
    EXPECT_TRUE (processor->isTelemetryActive());
    processor->setNonRealtime (true);
    runThrough (*processor, left.data(), right.data(), 128, 128);
    EXPECT_FALSE (processor->isTelemetryActive());
    processor->releaseResources();
}

TEST (BlockDriver, AHostBypassStillRunsTheChainWithTheFlagAndKeepsTheLatency)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 128);
    auto* chain = t2test::testChain (*processor, 1, 1);
    ASSERT_NE (chain, nullptr);
    std::vector<float> left (256), right (256);
    runThrough (*processor, left.data(), right.data(), 256, 128, true);
    // The host sends two blocks of 128 samples, but the normal engine at factor 1 feeds its chain
    // fixed blocks of 64, which makes four.
    EXPECT_EQ (chain->blocksRun, 4);
    EXPECT_TRUE (chain->lastBypassed);
    EXPECT_EQ (processor->latencyReporter.latency.load(), 101 + 64);
    processor->releaseResources();
}

TEST (BlockDriver, AllocatesNothingOnTheAudioThreadAcrossSwitchesAndEngines)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 512);
    // All chains must exist first, or the switches below could keep the old chain running and the
    // test would miss the transitions.
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    processor->editorMeteringActive = true;

    std::vector<float> left (48000), right (48000);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = 0.5f * std::sin (0.05f * static_cast<float> (i));

    std::size_t allocations = 0, deallocations = 0;
    // The counter lives only inside this call, so allocations made by changing parameters or the
    // realtime mode between runs are not counted.
    const auto run = [&] (int hostBlock, bool bypassed) {
        t2test::AllocationCounter counter;
        runThrough (*processor, left.data(), right.data(), static_cast<int> (left.size()), hostBlock, bypassed);
        allocations += counter.allocations();
        deallocations += counter.deallocations();
    };
    run (480, false);
    t2test::selectEngineAndFactors (*processor, false, 0, 2); // a transition with another latency
    run (333, false);
    t2test::selectEngineAndFactors (*processor, false, 0, 0);
    run (1000, true); // larger than prepared: cut into sub-blocks
    t2test::selectEngineAndFactors (*processor, true, 1, 0); // the legacy engine
    run (256, false);
    t2test::selectEngineAndFactors (*processor, true, 2, 0);
    run (64, false);
    // Also requests a reset, so the last run covers the reset path as well as offline mode.
    processor->setNonRealtime (true);
    run (512, false);
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (deallocations, 0u);
    processor->releaseResources();
}

TEST (BlockDriver, BandMonitorModeLeavesNoSubnormalsOnceTheInputStops)
{
    // The band mode's recursive filters decay towards zero when the input stops; unless the whole
    // block runs with denormals flushed, their output passes through hundreds of subnormal
    // samples, each costing far more to compute than a normal one.
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 480);
    auto* mode = dynamic_cast<juce::AudioParameterChoice*> (t2test::parameterById (*processor, "monitor_mode"));
    ASSERT_NE (mode, nullptr);
    *mode = 3; // the band

    // A tenth of a second of sine followed by two seconds of silence, long enough for the filters'
    // tail to decay into the subnormal range if nothing flushes it.
    std::vector<float> left (4800 + 96000, 0.0f), right (left.size(), 0.0f);
    for (std::size_t i = 0; i < 4800; ++i)
        left[i] = right[i] = 0.5f * std::sin (0.07f * static_cast<float> (i));
    // The host's own mode (flush-to-zero and denormals-are-zero off here) is back afterwards; the
    // low six bits are sticky exception flags, not the mode.
    constexpr unsigned modeBits = ~0x3Fu;
    const auto modeBefore = _mm_getcsr() & modeBits;
    runThrough (*processor, left.data(), right.data(), static_cast<int> (left.size()), 480);
    EXPECT_EQ (_mm_getcsr() & modeBits, modeBefore);

    int subnormal = 0, nonZero = 0;
    // Counts only from sample 4800 on, where the input is silent and the output is purely the
    // filters' decay.
    for (std::size_t i = 4800; i < left.size(); ++i)
        for (const float x : { left[i], right[i] })
        {
            subnormal += std::fpclassify (x) == FP_SUBNORMAL ? 1 : 0;
            nonZero += x != 0.0f ? 1 : 0;
        }
    EXPECT_EQ (subnormal, 0);
    // Guards against an empty pass: an output that was silent throughout would hold no subnormals
    // either.
    EXPECT_GT (nonZero, 0) << "the filters ring on after the input stops";
    processor->releaseResources();
}
} // namespace

} // namespace block_driver_test
