// The chain's fixed-block process, driven block by block as the processor's feeder drives it:
// the latency figures, the impulse's delay, the bypass fade and its null, Unity, the bypassed
// block's readouts and telemetry, and the allocation-free promise.

#include "chain/NormalProcessor.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"
#include "tests/support/NormalChainSettings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace normal_processor_block_test
{

namespace
{
using Tessel2::NormalChainParameters;
using Tessel2::NormalProcessor;
using Id = NormalChainParameters::Id;
using Planar = std::vector<std::vector<float>>;

void flushDeleteQueue()
{
    for (int pass = 0; pass < 2; ++pass)
        core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
}

/** One chain as the feeder runs it: fixed blocks, the metering pair, the feeder's switches. */
struct Rig
{
    Rig (int chainFactor, double sampleRate, bool truePeakOn = false, int numChannels = 2)
        : factor (chainFactor), fs (sampleRate), channels (numChannels)
    {
        truePeakSwitch.store (truePeakOn);
        params.bindTruePeakSwitch (&truePeakSwitch);
    }

    /** Builds the chain for the parameters set so far. */
    NormalProcessor& build()
    {
        Tessel2::ChainPrepareRequest request;
        request.sampleRate = fs;
        request.blockSize = 512;
        request.numChannels = channels;
        request.generation = 1;
        request.valid = true;
        NormalProcessor::BuildLinks links;
        links.startLoader = false;
        chain = NormalProcessor::build (params, factor, request, links);
        blockLength = chain->getFixedBlockLength();
        block.setSize (channels, blockLength);
        side.setSize (channels, blockLength);
        return *chain;
    }

    /** Runs whole planar signals through the chain in fixed blocks, in place; `side` output into
        `sideOut` when given. `beforeBlock` may change parameters. */
    void run (Planar& signal, bool hostBypass = false, const std::function<void (int)>& beforeBlock = {}, Planar* sideOut = nullptr)
    {
        const int n = static_cast<int> (signal[0].size());
        for (int start = 0, index = 0; start + blockLength <= n; start += blockLength, ++index)
        {
            if (beforeBlock)
                beforeBlock (index);
            for (int c = 0; c < channels; ++c)
                std::copy_n (signal[static_cast<std::size_t> (c)].data() + start, blockLength, block.getWritePointer (c));
            chain->fixedBlocks.telemetryWasActive = telemetry;
            chain->fixedBlocks.gainCaptureActive = capture;
            chain->fixedBlocks.stereoTelemetryWanted = telemetry;
            chain->processBlock (block, factor, hostBypass, side);
            for (int c = 0; c < channels; ++c)
            {
                std::copy_n (block.getReadPointer (c), blockLength, signal[static_cast<std::size_t> (c)].data() + start);
                if (sideOut != nullptr)
                    std::copy_n (side.getReadPointer (c), blockLength, (*sideOut)[static_cast<std::size_t> (c)].data() + start);
            }
        }
    }

    int factor;
    double fs;
    int channels;
    NormalChainParameters params;
    std::atomic<bool> truePeakSwitch { false };
    std::shared_ptr<NormalProcessor> chain;
    int blockLength = 0;
    bool telemetry = true;
    bool capture = false;
    core::dsp::DspBuffer block, side;
};

/** Parameters that leave the signal as it is apart from the chain's delay: every stage off or at
    no effect, unity gains. */
void setNeutral (NormalChainParameters& p)
{
    p.setValue (Id::outGain, 0.0f);
    p.setValue (Id::bodyOn, 0.0f);
    p.setValue (Id::wideOn, 0.0f);
    p.setValue (Id::toneOn, 0.0f);
    p.setValue (Id::thickOn, 0.0f);
    p.setValue (Id::loudOn, 0.0f);
    p.setValue (Id::glowOn, 0.0f);
    p.setValue (Id::dcFilter, 0.0f);
}

/** Every stage on, at moderate settings. */
void setEveryStageOn (NormalChainParameters& p) { t2test::applySettings (p, t2test::everyStageOn (true, false)); }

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

class NormalProcessorBlock : public ::testing::Test
{
protected:
    void TearDown() override { flushDeleteQueue(); }
};
} // namespace

TEST_F (NormalProcessorBlock, EveryBlockStoresTheLatencyOfTheTruePeakSwitchItReads)
{
    // At 48 kHz, without the engine's round trip: true peak off / on.
    struct Case
    {
        int factor;
        int off, on;
    };
    for (const Case c : { Case { 0, 148, 244 }, Case { 1, 3443, 3583 }, Case { 2, 6514, 6653 } })
    {
        Rig rig (c.factor, 48000.0);
        auto& chain = rig.build();
        const auto* engine = chain.oversampling.engine.get();
        const int roundTrip = c.factor > 0 && engine != nullptr ? engine->getLatencyInSamples() : 0;
        EXPECT_EQ (roundTrip > 0, c.factor > 0);
        Planar x = noise (8 * rig.blockLength, 0.01f, 1);
        rig.run (x);
        EXPECT_EQ (chain.latencySamples, c.off + roundTrip) << c.factor;
        EXPECT_EQ (chain.dryDelay->getDelay(), static_cast<std::uint64_t> (c.off + roundTrip));
        rig.truePeakSwitch.store (true);
        rig.run (x);
        EXPECT_TRUE (chain.truePeak);
        EXPECT_EQ (chain.latencySamples, c.on + roundTrip) << c.factor;
        EXPECT_EQ (chain.dryDelay->getDelay(), static_cast<std::uint64_t> (c.on + roundTrip));
        flushDeleteQueue();
    }
}

TEST_F (NormalProcessorBlock, AnImpulseComesOutExactlyTheChainLatencyLate)
{
    for (const int factor : { 0, 1, 2 })
    {
        Rig rig (factor, 48000.0);
        setNeutral (rig.params);
        auto& chain = rig.build();
        const int latency = chain.getLatencySamples();
        const int n = (latency / rig.blockLength + 40) * rig.blockLength;
        Planar x (2, std::vector<float> (static_cast<std::size_t> (n), 0.0f));
        const int at = 5 * rig.blockLength + 3;
        x[0][static_cast<std::size_t> (at)] = x[1][static_cast<std::size_t> (at)] = 0.1f; // -20 dBFS
        rig.run (x);
        for (const auto& channel : x)
        {
            const auto peak = std::max_element (channel.begin(), channel.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
            EXPECT_EQ (std::distance (channel.begin(), peak), at + latency) << "factor " << factor;
            EXPECT_NEAR (*peak, 0.1f, 0.02f) << "factor " << factor;
        }
    }
}

namespace
{
/** Runs noise through two chains built alike, one bypassed from block `onBlock` to block
    `offBlock` with "normal_pass"; returns the crossfade weight per sample, estimated as
    (bypassed - processed) / (dry - processed). */
struct BypassRun
{
    Planar processed, bypassed, dry;
    int latency = 0;
};

BypassRun runBypass (int factor, double fs, bool truePeak, int blocks, int onBlock, int offBlock)
{
    Rig a (factor, fs, truePeak), b (factor, fs, truePeak);
    setEveryStageOn (a.params);
    setEveryStageOn (b.params);
    a.build();
    b.build();
    BypassRun r;
    const int n = blocks * a.blockLength;
    r.dry = noise (n, 0.1f, 7);
    r.processed = r.dry;
    r.bypassed = r.dry;
    a.run (r.processed);
    b.run (r.bypassed, false, [&] (int index) {
        if (index == onBlock)
            b.params.setValue (Id::normalPass, 1.0f);
        if (index == offBlock)
            b.params.setValue (Id::normalPass, 0.0f);
    });
    r.latency = b.chain->getLatencySamples();
    return r;
}
} // namespace

TEST_F (NormalProcessorBlock, BypassFadesOverTenMillisecondsAndNullsAgainstTheDelayedInput)
{
    for (const int factor : { 0, 1, 2 })
    {
        const int block = factor == 0 ? 16 : 64;
#ifdef T2_SANITIZED
        // Sanitizer builds switch on shortly after the chain's latency (148, 4807 and 11934
        // samples), hold the bypass for 50 ms and end 25 ms after switching off.
        const int onSample = factor == 0 ? 1200 : factor == 1 ? 5760 : 12480;
        const int onBlock = onSample / block;
        const int offBlock = (onSample + 2400) / block;
        const int blocks = (onSample + 3600) / block;
#else
        // On at 0.3 s, past the longest chain's latency (11934 samples), so that the fade-on
        // weights are checked in every chain; off at 0.5 s.
        const int onBlock = 14400 / block;
        const int offBlock = 24000 / block;
        const int blocks = 33600 / block;
#endif
        const auto r = runBypass (factor, 48000.0, false, blocks, onBlock, offBlock);
        const int on = onBlock * block;
        const int off = offBlock * block;
        double worst = 0.0;
        for (int c = 0; c < 2; ++c)
        {
            const auto& y = r.bypassed[static_cast<std::size_t> (c)];
            const auto& wet = r.processed[static_cast<std::size_t> (c)];
            const auto& x = r.dry[static_cast<std::size_t> (c)];
            // Before the switch the two chains agree (the tone system's coefficient worker runs on
            // its own time, so a new fit may reach the two chains a block apart).
            for (int i = 0; i < on; ++i)
                ASSERT_NEAR (y[static_cast<std::size_t> (i)], wet[static_cast<std::size_t> (i)], 1.0e-5f) << i;
            for (int i = on; i < off; ++i)
            {
                const float dry = i >= r.latency ? x[static_cast<std::size_t> (i - r.latency)] : 0.0f;
                const double difference = std::abs (static_cast<double> (y[static_cast<std::size_t> (i)]) - dry);
                const double span = static_cast<double> (dry) - wet[static_cast<std::size_t> (i)];
                if (i - on < 470 && std::abs (span) > 0.05)
                {
                    // The weight moves by 1/480 per sample.
                    const double weight = (static_cast<double> (y[static_cast<std::size_t> (i)]) - wet[static_cast<std::size_t> (i)]) / span;
                    EXPECT_NEAR (weight, (i - on + 1) / 480.0, 1.0e-3) << "factor " << factor << " sample " << i - on;
                }
                if (i - on >= 481)
                    worst = std::max (worst, difference);
            }
            // Switched off: back to the processed signal over the same 10 ms.
            for (int i = off; i < off + 470; ++i)
            {
                const float dry = x[static_cast<std::size_t> (i - r.latency)];
                const double span = static_cast<double> (dry) - wet[static_cast<std::size_t> (i)];
                if (std::abs (span) > 0.05)
                {
                    const double weight = (static_cast<double> (y[static_cast<std::size_t> (i)]) - wet[static_cast<std::size_t> (i)]) / span;
                    EXPECT_NEAR (weight, 1.0 - (i - off + 1) / 480.0, 1.0e-3) << "factor " << factor << " sample " << i - off;
                }
            }
            for (int i = off + 481; i < static_cast<int> (y.size()); ++i)
                ASSERT_NEAR (y[static_cast<std::size_t> (i)], wet[static_cast<std::size_t> (i)], 1.0e-5f) << i;
        }
        EXPECT_LT (20.0 * std::log10 (std::max (worst, 1.0e-30)), -120.0) << "factor " << factor;
        flushDeleteQueue();
    }
}

TEST_F (NormalProcessorBlock, BypassNullsAt192kHzPristineWithTruePeak)
{
    Rig rig (2, 192000.0, true);
    setEveryStageOn (rig.params);
    rig.params.setValue (Id::normalPass, 1.0f);
    auto& chain = rig.build();
    const int n = 64 * 400;
    const Planar dry = noise (n, 0.1f, 9);
    Planar y = dry;
    rig.run (y, true);
    const int latency = chain.getLatencySamples();
    double worst = 0.0;
    for (int c = 0; c < 2; ++c)
        for (int i = std::max (latency, 0) + 1000; i < n; ++i)
            worst = std::max (worst, std::abs (static_cast<double> (y[static_cast<std::size_t> (c)][static_cast<std::size_t> (i)])
                                               - dry[static_cast<std::size_t> (c)][static_cast<std::size_t> (i - latency)]));
    EXPECT_LT (20.0 * std::log10 (std::max (worst, 1.0e-30)), -120.0);
}

TEST_F (NormalProcessorBlock, ABypassedBlockReadsNoReductionAndShowsItsOutputOnce)
{
    Rig rig (1, 48000.0);
    setEveryStageOn (rig.params);
    rig.params.setValue (Id::multiL, -24.0f);
    rig.params.setValue (Id::multiM, -24.0f);
    rig.params.setValue (Id::multiH, -40.0f);
    auto& chain = rig.build();

    // Sanitizer builds process for 0.1 s and bypass for 0.2 s (6 ticks) in place of 0.5 s and 1 s.
#ifdef T2_SANITIZED
    constexpr int processedSamples = 4800;
    constexpr int bypassedSamples = 9600;
#else
    constexpr int processedSamples = 24000;
    constexpr int bypassedSamples = 48000;
#endif
    constexpr unsigned expectedRecords = bypassedSamples * 30 / 48000;

    // Processed: the stages reduce.
    Planar x = noise (processedSamples, 0.3f, 11);
    rig.run (x);
    const auto readouts = chain.getBlockGainReduction();
    EXPECT_GT (*std::max_element (readouts.begin(), readouts.end()), 0.5f);

    // Bypassed for a while: no reduction in any block, and about 30 stereo records a second (one
    // tick a thirtieth of a second: the scope is fed once a block), all of them of the output.
    const auto revisionBefore = chain.telemetry.getStereoRevision();
    Planar z = noise (bypassedSamples, 0.3f, 12);
    bool anyReduction = false;
    rig.run (z, true, [&] (int index) {
        if (index > 0)
            for (float r : chain.getBlockGainReduction())
                anyReduction = anyReduction || r != 0.0f;
    });
    EXPECT_FALSE (anyReduction);
    for (float r : chain.getBlockGainReduction())
        EXPECT_EQ (r, 0.0f);
    const auto records = chain.telemetry.getStereoRevision() - revisionBefore;
    EXPECT_GE (records, expectedRecords - 1);
    EXPECT_LE (records, expectedRecords + 1);
    const auto* stereo = chain.telemetry.stereoRecordBuffer.read();
    ASSERT_NE (stereo, nullptr);
    EXPECT_FALSE (stereo->active);
}

TEST_F (NormalProcessorBlock, TheOutputMeterReadsTheDryInputWhileBypassed)
{
    // The input gain takes the processed signal 12 dB down; the meter's 4 s window is filled
    // with one kind of block only.
    for (const bool bypassed : { false, true })
    {
        Rig rig (0, 48000.0);
        setNeutral (rig.params);
        rig.params.setValue (Id::inGain, -12.0f);
        auto& chain = rig.build();
        Planar x = noise (5 * 48000, 0.1f, 14);
        rig.run (x, bypassed);
        const auto* record = chain.readStrictTruePeakRecord();
        ASSERT_NE (record, nullptr);
        ASSERT_TRUE (record->valid);
        // Output (what is heard) against the dry input, both over the meter's window.
        EXPECT_NEAR (record->outputSourceRmsDb - record->outputTargetRmsDb, bypassed ? 0.0f : -12.0f, 0.3f) << bypassed;
        EXPECT_NEAR (record->outputTargetRmsDb, -20.0f, 0.5f);
    }
}

TEST_F (NormalProcessorBlock, UnityMatchesTheOutputToTheInputWithoutBoosting)
{
    for (const float inGain : { 9.0f, -9.0f })
    {
        Rig rig (0, 48000.0);
        setNeutral (rig.params);
        rig.params.setValue (Id::unity, 1.0f);
        rig.params.setValue (Id::inGain, inGain);
        auto& chain = rig.build();
        // Sanitizer builds run 1.5 s: the offset compares two readings of the same partly filled
        // window, and the last second is measured either way.
#ifdef T2_SANITIZED
        const int n = 72000;
#else
        const int n = 6 * 48000;
#endif
        const Planar x = noise (n, 0.03f, 13);
        Planar y = x;
        Planar side (2, std::vector<float> (static_cast<std::size_t> (n)));
        rig.run (y, false, {}, &side);
        EXPECT_NEAR (chain.unityOffsetDb, -inGain, 0.1f);
        // Louder: matched down; quieter: left alone. The metering copy is taken before Unity.
        const auto tail = static_cast<std::size_t> (n - 48000);
        double outEnergy = 0.0, sideEnergy = 0.0, inEnergy = 0.0;
        for (std::size_t i = tail; i < static_cast<std::size_t> (n); ++i)
        {
            outEnergy += y[0][i] * y[0][i];
            sideEnergy += side[0][i] * side[0][i];
            inEnergy += x[0][i] * x[0][i];
        }
        const double outDb = 10.0 * std::log10 (outEnergy / inEnergy);
        const double sideDb = 10.0 * std::log10 (sideEnergy / inEnergy);
        EXPECT_NEAR (sideDb, inGain, 0.2);
        EXPECT_NEAR (outDb, inGain > 0.0f ? 0.0 : inGain, 0.2);
    }
}

namespace
{
/** 10^5 blocks with every stage on and telemetry, capture and scope running, with the bypass
    and the true-peak path switched on and off on the way, each a thousand blocks (sanitizer
    builds run one second of audio with the same switches a third of a second apart: the paths
    are the same). */
void expectNoAllocation (int factor)
{
    Rig rig (factor, 48000.0);
    setEveryStageOn (rig.params);
    auto& chain = rig.build();
#ifdef T2_SANITIZED
    const int period = 16000 / rig.blockLength;
    const int blocks = 3 * period;
#else
    constexpr int period = 1000;
    constexpr int blocks = 100000;
#endif
    const Planar x = noise (48000, 0.2f, 17);
    t2test::AllocationCounter counter;
    int offset = 0;
    for (int i = 0; i < blocks; ++i)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (x[static_cast<std::size_t> (c)].data() + offset, rig.blockLength, rig.block.getWritePointer (c));
        offset = offset + 2 * rig.blockLength > 48000 ? 0 : offset + rig.blockLength;
        if (i % period == period * 3 / 10)
            rig.params.setValue (Id::normalPass, (i / period) % 2 == 0 ? 1.0f : 0.0f);
        if (i % period == period * 6 / 10)
            rig.truePeakSwitch.store ((i / period) % 3 == 0);
        chain.fixedBlocks.telemetryWasActive = true;
        chain.fixedBlocks.gainCaptureActive = true;
        chain.fixedBlocks.stereoTelemetryWanted = true;
        chain.processBlock (rig.block, factor, false, rig.side);
    }
    EXPECT_EQ (counter.allocations(), 0u) << "factor " << factor;
    EXPECT_EQ (counter.deallocations(), 0u) << "factor " << factor;
}
} // namespace

TEST_F (NormalProcessorBlock, AllocatesNothingOverAHundredThousandFastBlocks) { expectNoAllocation (0); }
TEST_F (NormalProcessorBlock, AllocatesNothingOverAHundredThousandNormalBlocks) { expectNoAllocation (1); }
TEST_F (NormalProcessorBlock, AllocatesNothingOverAHundredThousandPristineBlocks) { expectNoAllocation (2); }

} // namespace normal_processor_block_test
