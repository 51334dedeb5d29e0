// The chain reset: a reset chain plays like a freshly built one, raises the limiter analysis'
// epoch, starts in the bypass and final-stage states of the current switches, releases the Fast
// Body quickly for its first 25 ms, keeps the Multi crossover's design, and allocates nothing.

#include "chain/NormalProcessor.h"
#include "dsp/resampling/resampler/FirFilterCache.h"
#include "dsp/resampling/resampler/PartitionedFirTail.h"
#include "metering/LevelStatistics.h"
#include "metering/PlcTelemetry.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"
#include "tests/support/NormalChainSettings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace normal_processor_reset_test
{

namespace
{
using Tessel2::NormalChainParameters;
using Tessel2::NormalProcessor;
using Id = NormalChainParameters::Id;
using Planar = std::vector<std::vector<float>>;

// Longer than the Pristine chain's latency at 48 kHz (11934 samples with the engine's round
// trip), so that the compared stretch holds the chain's output and not only its delay.
#ifdef T2_SANITIZED
constexpr int renderSamples = 12000;
#else
constexpr int renderSamples = 48000;
#endif

/** The audio a reset comparison warms on and compares: sanitizer builds give the Fast and the
    Normal chain a little more than their latencies (148 and 4807 samples). */
int renderSamplesFor ([[maybe_unused]] int factor)
{
#ifdef T2_SANITIZED
    if (factor == 0)
        return 2400;
    if (factor == 1)
        return 7200;
#endif
    return renderSamples;
}

void flushDeleteQueue()
{
    for (int pass = 0; pass < 2; ++pass)
        core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
}

/** One chain driven in fixed blocks as the feeder drives it. */
struct Rig
{
    Rig (int chainFactor, double sampleRate) : factor (chainFactor), fs (sampleRate) { params.bindTruePeakSwitch (&truePeakSwitch); }

    NormalProcessor& build()
    {
        Tessel2::ChainPrepareRequest request;
        request.sampleRate = fs;
        request.blockSize = 512;
        request.numChannels = 2;
        request.generation = 1;
        request.valid = true;
        NormalProcessor::BuildLinks links;
        links.startLoader = false;
        chain = NormalProcessor::build (params, factor, request, links);
        blockLength = chain->getFixedBlockLength();
        block.setSize (2, blockLength);
        side.setSize (2, blockLength);
        return *chain;
    }

    void runBlock (const Planar& in, Planar* out, int start)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (in[static_cast<std::size_t> (c)].data() + start, blockLength, block.getWritePointer (c));
        chain->fixedBlocks.telemetryWasActive = true;
        chain->fixedBlocks.gainCaptureActive = true;
        chain->fixedBlocks.stereoTelemetryWanted = true;
        chain->processBlock (block, factor, false, side);
        if (out != nullptr)
            for (int c = 0; c < 2; ++c)
                std::copy_n (block.getReadPointer (c), blockLength, (*out)[static_cast<std::size_t> (c)].data() + start);
    }

    /** The whole signal through the chain in fixed blocks; the output. */
    Planar run (const Planar& in)
    {
        Planar out (2, std::vector<float> (in[0].size(), 0.0f));
        for (int start = 0; start + blockLength <= static_cast<int> (in[0].size()); start += blockLength)
            runBlock (in, &out, start);
        return out;
    }

    int factor;
    double fs;
    NormalChainParameters params;
    std::atomic<bool> truePeakSwitch { false };
    std::shared_ptr<NormalProcessor> chain;
    int blockLength = 0;
    core::dsp::DspBuffer block, side;
};

/** Every stage on at moderate settings (Glow included), Calm off. */
/** Calm is switched on separately (setCalmOn), where a test needs it. */
void setEveryStageOn (NormalChainParameters& p) { t2test::applySettings (p, t2test::everyStageOn (false, false)); }

void setCalmOn (NormalChainParameters& p)
{
    p.setValue (Id::calm, 1.0f);
    p.setValue (Id::calmMix, 60.0f);
}

Planar noise (int n, float rms, std::uint32_t seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> d (0.0f, rms);
    Planar x (2, std::vector<float> (static_cast<std::size_t> (n)));
    for (auto& channel : x)
        for (auto& s : channel)
            s = d (rng);
    return x;
}

double largestDifference (const Planar& a, const Planar& b)
{
    double worst = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c)
        for (std::size_t i = 0; i < a[c].size(); ++i)
            worst = std::max (worst, std::abs (static_cast<double> (a[c][i]) - b[c][i]));
    return worst;
}

/** A chain warmed on other audio with `beforeWarm` parameters, then given `beforeReset` and
    reset, against a fresh chain built with the final parameters; both fed one second of the
    same audio. The largest difference of the outputs. */
template <typename WarmSetup, typename ResetSetup>
double resetAgainstFresh (int factor, WarmSetup beforeWarm, ResetSetup beforeReset)
{
    Rig used (factor, 48000.0), fresh (factor, 48000.0);
    setEveryStageOn (used.params);
    beforeWarm (used.params);
    used.build();
    (void) used.run (noise (renderSamplesFor (factor), 0.2f, 3));
    beforeReset (used.params);
    used.chain->reset();

    setEveryStageOn (fresh.params);
    beforeWarm (fresh.params);
    beforeReset (fresh.params);
    fresh.build();

    const Planar x = noise (renderSamplesFor (factor), 0.2f, 4);
    const Planar a = used.run (x);
    const Planar b = fresh.run (x);
    double energy = 0.0;
    for (float s : b[0])
        energy += static_cast<double> (s) * s;
    EXPECT_GT (energy, 1.0) << "the chain put out sound, factor " << factor;
    return largestDifference (a, b);
}

class NormalProcessorReset : public ::testing::Test
{
protected:
    void TearDown() override { flushDeleteQueue(); }
};
} // namespace

TEST_F (NormalProcessorReset, AResetChainPlaysLikeAFreshOneWithEveryStageOn)
{
    for (const int factor : { 0, 1, 2 })
    {
        const double worst = resetAgainstFresh (factor, [] (NormalChainParameters&) {}, [] (NormalChainParameters&) {});
        EXPECT_LE (worst, 1.0e-5) << "factor " << factor;
        flushDeleteQueue();
    }
}

TEST_F (NormalProcessorReset, WithCalmOnAResetChainPlaysLikeAFreshOneWhenCalmHadDesignedNoBand)
{
    // Calm switched on at the reset: its equaliser designed nothing before.
    for (const int factor : { 0, 1 })
    {
        const double worst = resetAgainstFresh (factor, [] (NormalChainParameters&) {}, [] (NormalChainParameters& p) { setCalmOn (p); });
        EXPECT_LE (worst, 1.0e-5) << "factor " << factor;
        flushDeleteQueue();
    }

    // Calm on before the reset too: its band filters keep their designs (measured, not bounded).
    for (const int factor : { 0, 1 })
    {
        const double worst = resetAgainstFresh (factor, [] (NormalChainParameters& p) { setCalmOn (p); }, [] (NormalChainParameters&) {});
        std::cout << "[ measured ] Calm designed before the reset, factor " << factor << ": largest difference " << worst << '\n';
        RecordProperty ("calmDesignedDifferenceFactor" + std::to_string (factor), std::to_string (worst));
        flushDeleteQueue();
    }
}

TEST_F (NormalProcessorReset, RaisesTheCaptureGenerationOnceWhenACaptureIsAttached)
{
    Rig rig (1, 48000.0);
    setEveryStageOn (rig.params);
    auto& chain = rig.build();
    (void) rig.run (noise (4096, 0.1f, 5));
    Tessel2::PlcTelemetry plc;
    const auto before = plc.captureGeneration.load();
    chain.reset();
    EXPECT_EQ (plc.captureGeneration.load(), before);
    chain.fixedBlocks.plcCapture = &plc;
    chain.reset();
    EXPECT_EQ (plc.captureGeneration.load(), before + 1);
    chain.fixedBlocks.plcCapture = nullptr;
}

TEST_F (NormalProcessorReset, AResetWhileBypassedBypassesTheNextBlockFromItsFirstSample)
{
    for (const int factor : { 0, 1 })
    {
        Rig rig (factor, 48000.0);
        setEveryStageOn (rig.params);
        auto& chain = rig.build();
        const Planar warm = noise (4800, 0.2f, 6);
        for (int start = 0; start + rig.blockLength <= 4800; start += rig.blockLength)
            rig.runBlock (warm, nullptr, start);
        // Switched on one block before the reset: the fade is under way.
        rig.params.setValue (Id::normalPass, 1.0f);
        rig.runBlock (warm, nullptr, 0);
        EXPECT_GT (chain.bypassFade.position, 0.0f);
        EXPECT_LT (chain.bypassFade.position, 1.0f);
        chain.reset();
        EXPECT_EQ (chain.bypassFade.position, 1.0f);

        const Planar x = noise (9600, 0.2f, 7);
        const Planar y = rig.run (x);
        const int latency = chain.getLatencySamples();
        double worst = 0.0;
        for (std::size_t c = 0; c < 2; ++c)
            for (int i = 0; i < 9600; ++i)
            {
                const float dry = i >= latency ? x[c][static_cast<std::size_t> (i - latency)] : 0.0f;
                worst = std::max (worst, std::abs (static_cast<double> (y[c][static_cast<std::size_t> (i)]) - dry));
            }
        EXPECT_LT (worst, 1.0e-6) << "factor " << factor;
        flushDeleteQueue();
    }
}

TEST_F (NormalProcessorReset, WithTruePeakOnAndLoudOffTheStrictLimiterRunsFromTheNextBlock)
{
    Rig rig (1, 48000.0);
    setEveryStageOn (rig.params);
    rig.params.setValue (Id::loudOn, 0.0f);
    auto& chain = rig.build();
    const Planar x = noise (4800, 0.5f, 8);
    (void) rig.run (x);
    EXPECT_EQ (chain.finalStageRecord.currentMode, Tessel2::finalStageDelayOnly);

    rig.truePeakSwitch.store (true);
    chain.reset();
    EXPECT_EQ (chain.finalStageRecord.currentMode, Tessel2::finalStageTruePeak);
    EXPECT_FALSE (chain.finalStageRecord.isChanging());
    for (int start = 0; start + rig.blockLength <= 4800; start += rig.blockLength)
    {
        rig.runBlock (x, nullptr, start);
        ASSERT_EQ (chain.finalStageRecord.currentMode, Tessel2::finalStageTruePeak) << start;
        ASSERT_FALSE (chain.finalStageRecord.isChanging()) << start;
    }
    EXPECT_TRUE (chain.truePeak);
}

TEST_F (NormalProcessorReset, AFastBodyReleasesInOneMillisecondForItsFirstTwentyFiveMilliseconds)
{
    struct Case
    {
        double fs;
        int counter, fastBlocks;
    };
    for (const Case c : { Case { 44100.0, 1102, 69 }, Case { 48000.0, 1200, 75 } })
    {
        Rig rig (0, c.fs);
        setEveryStageOn (rig.params);
        auto& chain = rig.build();
        ASSERT_EQ (rig.blockLength, 16);
        // A second of warm-up (sanitizer builds: 0.1 s, long enough for the Body to settle on its
        // slow release); the 200 blocks after the reset read the first 3200 samples again.
#ifdef T2_SANITIZED
        const Planar x = noise (static_cast<int> (c.fs / 10.0), 0.3f, 9);
#else
        const Planar x = noise (static_cast<int> (c.fs), 0.3f, 9);
#endif
        (void) rig.run (x);
        ASSERT_EQ (chain.bodyHoldCounter, 0);
        ASSERT_EQ (chain.bodyFastCompressor->getReleaseTime(), 1000.0);

        chain.reset();
        EXPECT_EQ (chain.bodyHoldCounter, c.counter) << c.fs;
        int fast = 0, firstSlow = -1;
        for (int index = 0; index < 200; ++index)
        {
            rig.runBlock (x, nullptr, index * 16);
            const double release = chain.bodyFastCompressor->getReleaseTime();
            if (release == 1.0)
            {
                ++fast;
                EXPECT_EQ (firstSlow, -1) << "a fast block after a slow one, " << c.fs;
            }
            else
            {
                EXPECT_EQ (release, 1000.0);
                if (firstSlow < 0)
                    firstSlow = index;
            }
        }
        EXPECT_EQ (fast, c.fastBlocks) << c.fs;
        EXPECT_EQ (firstSlow, c.fastBlocks) << c.fs;
        flushDeleteQueue();
    }
}

TEST_F (NormalProcessorReset, KeepsTheMultiCrossoverDesignWhileTheMidFrequencyStays)
{
    Rig rig (1, 48000.0);
    setEveryStageOn (rig.params);
    auto& chain = rig.build();
    const Planar x = noise (9600, 0.2f, 10);
    (void) rig.run (x);
    const auto designs = chain.multiStage.getCrossoverDesignCount();
    chain.reset();
    (void) rig.run (x);
    EXPECT_EQ (chain.multiStage.getCrossoverDesignCount(), designs);
}

TEST_F (NormalProcessorReset, TelemetryMeterResetLeavesBothMetersReadingLikeFreshOnes)
{
    Rig used (1, 48000.0), fresh (1, 48000.0);
    setEveryStageOn (used.params);
    setEveryStageOn (fresh.params);
    auto& a = used.build();
    auto& b = fresh.build();
    (void) used.run (noise (renderSamples, 0.3f, 11));
    a.resetTelemetryMeters();

    // The same signal into both pairs of meters, block by block, straight.
    const Planar x = noise (renderSamples, 0.05f, 12);
    core::dsp::DspBuffer block;
    block.setSize (2, 64);
    for (int start = 0; start + 64 <= renderSamples; start += 64)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (x[static_cast<std::size_t> (c)].data() + start, 64, block.getWritePointer (c));
        for (auto* chain : { &a, &b })
        {
            Tessel2::processLookbackBlock (*chain->inputMeter, block);
            Tessel2::processLookbackBlock (*chain->outputMeter, block, block, block);
        }
        for (auto pair : { std::pair { a.inputMeter.get(), b.inputMeter.get() }, std::pair { a.outputMeter.get(), b.outputMeter.get() } })
        {
            ASSERT_EQ (Tessel2::lookbackFirstRmsDb (*pair.first), Tessel2::lookbackFirstRmsDb (*pair.second)) << start;
            ASSERT_EQ (Tessel2::lookbackFirstPeakDb (*pair.first), Tessel2::lookbackFirstPeakDb (*pair.second)) << start;
            ASSERT_EQ (Tessel2::lookbackSecondRmsDb (*pair.first), Tessel2::lookbackSecondRmsDb (*pair.second)) << start;
            ASSERT_EQ (Tessel2::lookbackSecondPeakDb (*pair.first), Tessel2::lookbackSecondPeakDb (*pair.second)) << start;
            ASSERT_EQ (pair.first->getLevelDb(), pair.second->getLevelDb()) << start;
            ASSERT_EQ (pair.first->isHoldMode(), pair.second->isHoldMode()) << start;
        }
    }
}

TEST_F (NormalProcessorReset, AllocatesNothing)
{
    for (const int factor : { 0, 1, 2 })
    {
        Rig rig (factor, 48000.0);
        setEveryStageOn (rig.params);
        setCalmOn (rig.params);
        auto& chain = rig.build();
        const Planar x = noise (4800, 0.2f, 13);
        (void) rig.run (x);
        Tessel2::PlcTelemetry plc;
        chain.fixedBlocks.plcCapture = &plc;
        {
            t2test::AllocationCounter counter;
            for (int i = 0; i < 4; ++i)
            {
                chain.reset();
                chain.resetTelemetryMeters();
                rig.runBlock (x, nullptr, i * rig.blockLength);
            }
            EXPECT_EQ (counter.allocations(), 0u) << "factor " << factor;
            EXPECT_EQ (counter.deallocations(), 0u) << "factor " << factor;
        }
        chain.fixedBlocks.plcCapture = nullptr;
        flushDeleteQueue();
    }
}

TEST_F (NormalProcessorReset, ChainsBuiltOneAfterAnotherAndFromClearedDesignStoresPlayTheSameBitForBit)
{
    // The resampler kernels and their transformed partitions are shared between chains: a chain
    // built on shared designs (while the first still lives) and one built after the stores were
    // emptied (every design made afresh) must play exactly like the first.
    for (const int factor : { 0, 1, 2 })
    {
        const Planar x = noise (12000, 0.2f, 10);
        Rig first (factor, 44100.0), second (factor, 44100.0), fresh (factor, 44100.0);
        for (auto* rig : { &first, &second, &fresh })
            setEveryStageOn (rig->params);
        first.build();
        second.build();
        const Planar a = first.run (x);
        const Planar b = second.run (x);
        core::dsp::resampling::FirFilterCache::clear();
        core::dsp::resampling::PartitionedFirTail::clearSharedSpectra();
        fresh.build();
        const Planar c = fresh.run (x);
        double energy = 0.0;
        for (float v : a[0])
            energy += static_cast<double> (v) * v;
        EXPECT_GT (energy, 1.0) << "the chain put out sound, factor " << factor;
        EXPECT_TRUE (a == b) << "factor " << factor << ": largest difference " << largestDifference (a, b);
        EXPECT_TRUE (a == c) << "factor " << factor << ": largest difference " << largestDifference (a, c);
        flushDeleteQueue();
    }
}

} // namespace normal_processor_reset_test
