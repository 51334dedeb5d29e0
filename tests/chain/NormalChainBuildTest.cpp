// The normal chain's build: what a built chain holds before its first block, its latency and
// the dry delay's capacity, the sample-rate mend and the build's failures.

#include "chain/NormalProcessor.h"
#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/eqkernel/ModernSarkkaBackgroundWorker.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace normal_chain_build_test
{

namespace
{
using Tessel2::ChainPrepareRequest;
using Tessel2::NormalChainParameters;
using Tessel2::NormalProcessor;

/** Releases the engines the chains hand to the message-thread delete queue. */
struct DeleteQueueFlush : testing::Test
{
    // Runs after the test body, when the chains held in its local pointers are gone and their
    // engines can be in the queue. The timer callback is called by hand, twice, instead of waiting
    // for a message loop.
    void TearDown() override
    {
        for (int pass = 0; pass < 2; ++pass)
            core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
    }
};

// Passes rate, block and channels on unchanged, so tests can hand the build values outside its
// range and see what it makes of them.
ChainPrepareRequest request (double rate, int block = 512, int channels = 2)
{
    ChainPrepareRequest r;
    r.sampleRate = rate;
    r.blockSize = block;
    r.numChannels = channels;
    r.generation = 1;
    r.valid = true;
    return r;
}

// Builds without the loader thread, so the tests look at a chain that no loader is working on. The
// failure test calls build directly instead, to have the loader running.
std::shared_ptr<NormalProcessor> buildChain (int factor, const ChainPrepareRequest& r,
                                             const NormalChainParameters& params = NormalChainParameters::defaults())
{
    NormalProcessor::BuildLinks links;
    links.startLoader = false;
    return NormalProcessor::build (params, factor, r, links);
}

// The engine's round trip is measured rather than fixed, so the latency test adds it to its table
// instead of writing it down. Without an engine, or with one that is not ready or does not
// oversample, the term is 0.
int engineLatency (const NormalProcessor& chain)
{
    const auto* engine = chain.oversampling.engine.get();
    return engine != nullptr && engine->isReady() && engine->getFactorLog2() > 0 ? engine->getLatencyInSamples() : 0;
}

using NormalChainBuild = DeleteQueueFlush;

// Checks the latency as a fixed sum per chain and rate plus the engine's own share, with true peak
// switched on the built chain between the calls.
TEST_F (NormalChainBuild, LatencyMatchesTheTermsOfEachChainAtThreeRates)
{
    // Without the engine's measured round trip, true peak off / on.
    const struct
    {
        // For factor 0 the step from off to on is 88, 96 and 192 samples, the whole samples in 2
        // ms at each rate. Factor 2 lies above factor 1 by the same amount at all three rates:
        // 3071 samples with true peak off and 3070 with it on.
        int factor;
        double rate;
        int off, on;
    } cases[] = {
        { 0, 44100.0, 136, 224 },   { 0, 48000.0, 148, 244 },   { 0, 96000.0, 292, 484 },
        { 1, 44100.0, 3248, 3376 }, { 1, 48000.0, 3443, 3583 }, { 1, 96000.0, 5843, 6127 },
        { 2, 44100.0, 6319, 6446 }, { 2, 48000.0, 6514, 6653 }, { 2, 96000.0, 8914, 9197 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.factor) + " at " + std::to_string (c.rate));
        auto chain = buildChain (c.factor, request (c.rate));
        const int e = engineLatency (*chain);
        // Guards the table: if an oversampling chain had no ready engine, its term would silently
        // be 0.
        EXPECT_EQ (e > 0, c.factor > 0);
        chain->truePeak = false;
        EXPECT_EQ (chain->getLatencySamples(), c.off + e);
        chain->truePeak = true;
        EXPECT_EQ (chain->getLatencySamples(), c.on + e);
        // The maximum has to cover both switch positions whatever the flag says now; it is still
        // true here.
        EXPECT_EQ (chain->getMaxLatencySamples(), std::max (c.off, c.on) + e);
    }
}

// Joins the delete queue flush with a rate parameter, so each rate runs as a test of its own and
// cleans up after itself.
class NormalChainDryDelay : public DeleteQueueFlush, public testing::WithParamInterface<double>
{
};

TEST_P (NormalChainDryDelay, HoldsHalfASecondAndEveryReachableLatency)
{
    const double rate = GetParam();
    for (int factor = 0; factor <= 2; ++factor)
    {
        SCOPED_TRACE (factor);
        auto chain = buildChain (factor, request (rate, 256));
        // Low rates are counted as 44.1 kHz: 8 kHz still asks for 22050 samples, while 768 kHz
        // asks for 384000.
        const auto halfSecond = static_cast<std::int32_t> (std::ceil (std::max (rate, 44100.0) * 0.5));
        EXPECT_GE (chain->dryDelayCapacity, halfSecond);
        EXPECT_GE (chain->dryDelayCapacity, 22050);
        for (const bool truePeak : { false, true })
        {
            chain->truePeak = truePeak;
            EXPECT_GE (chain->dryDelayCapacity, chain->getLatencySamples());
        }
        // The delay line itself must agree with the chain's two fields, its limit with the
        // capacity and its present delay with the stored latency.
        EXPECT_EQ (chain->dryDelay->getMaximumDelay(), static_cast<std::uint64_t> (chain->dryDelayCapacity));
        EXPECT_EQ (chain->dryDelay->getDelay(), static_cast<std::uint64_t> (chain->latencySamples));
    }
}

// The rates are cast to int for the test names because GoogleTest allows only letters, digits and
// underscores there, and a printed double would bring in a decimal point.
INSTANTIATE_TEST_SUITE_P (Rates, NormalChainDryDelay, testing::Values (8000.0, 44100.0, 192000.0, 768000.0),
                          [] (const auto& info) { return std::to_string (static_cast<int> (info.param)); });

TEST_F (NormalChainBuild, ChannelsAndBlockSizeAreBroughtIntoRange)
{
    const struct
    {
        // The last two columns are the values after clamping: channels to 1 .. 2 and the block to
        // at least 1, so 3 channels become 2 and a block of -5 becomes 1.
        int channels, block, expectChannels, expectBlock;
    } cases[] = { { 0, 512, 1, 512 }, { 1, 64, 1, 64 }, { 3, 512, 2, 512 }, { 2, 0, 2, 1 }, { 2, -5, 2, 1 } };
    for (const auto& c : cases)
        for (int factor : { 0, 1 })
        {
            SCOPED_TRACE (std::to_string (c.channels) + " channels, block " + std::to_string (c.block));
            auto chain = buildChain (factor, request (48000.0, c.block, c.channels));
            const int b = chain->getFixedBlockLength();
            EXPECT_EQ (chain->fixedBlocks.channelCount, c.expectChannels);
            EXPECT_EQ (chain->fixedBlocks.blockLength, b);
            // Two sets of the chain's channels and six more: 8 for mono, 10 for stereo.
            EXPECT_EQ (chain->fixedBlocks.workBuffer.getNumChannels(), 2 * c.expectChannels + 6);
            EXPECT_EQ (chain->fixedBlocks.workBuffer.getNumSamples(), b);
            // The trace buffer follows the caller's block size after clamping, whereas the work
            // buffer above follows the chain's fixed block length.
            EXPECT_EQ (chain->fixedBlocks.traceBuffer.getNumSamples(), c.expectBlock);
            EXPECT_EQ (chain->baseSpec->numChannels, c.expectChannels);
            EXPECT_EQ (chain->baseSpec->maxBlockSize, b);
            EXPECT_EQ (chain->oversampledSpec->numChannels, c.expectChannels);
            EXPECT_EQ (chain->outputLoudness.getNumChannels(), c.expectChannels);
            EXPECT_EQ (chain->finalStageRecord.fadeBuffer.getNumChannels(), c.expectChannels);
        }
}

TEST_F (NormalChainBuild, SpecsPoolsAndSwitchesArePreparedForTheRequest)
{
    const double rates[] = { 1.0, 2.0, 4.0, 8.0 };
    for (int factor = 0; factor <= 2; ++factor)
    {
        SCOPED_TRACE (factor);
        auto chain = buildChain (factor, request (48000.0, 480));
        const int b = chain->getFixedBlockLength();
        // k is the base-two logarithm of the oversampling ratio, which is not the factor itself:
        // factors 0, 1 and 2 run at 1, 4 and 8 times the rate. It serves both as the index into
        // rates and as the shift for block lengths.
        const int k = factor == 0 ? 0 : factor == 1 ? 2 : 3;
        EXPECT_DOUBLE_EQ (chain->baseSpec->sampleRate, 48000.0);
        EXPECT_DOUBLE_EQ (chain->oversampledSpec->sampleRate, 48000.0 * rates[k]);
        EXPECT_EQ (chain->oversampledSpec->maxBlockSize, b << k);
        // The "block" pools follow each spec's largest block, however short.
        EXPECT_EQ (chain->baseSpec->bufferPools->find ("block")->getLengthSamples(), b);
        EXPECT_EQ (chain->oversampledSpec->bufferPools->find ("block")->getLengthSamples(), b << k);
        EXPECT_EQ (chain->dryBuffer.getNumSamples(), b);
        // Sized for eight times the block whatever the factor, so it is the same in a chain that
        // does not oversample.
        EXPECT_EQ (chain->oversampledWork[0].getNumSamples(), 8 * b);
        // Two seconds of samples, one fixed block and one more: 96001 + b at 48 kHz.
        EXPECT_EQ (chain->telemetry.grCapture.gainHistories[0].size(), static_cast<std::size_t> (std::ceil (2 * 48000.0)) + b + 1);
        // A 10 ms bypass fade.
        EXPECT_FLOAT_EQ (chain->bypassFade.step, 1.0f / 480.0f);
        EXPECT_FLOAT_EQ (chain->bypassFade.position, 0.0f);
        EXPECT_EQ (chain->calm.controlInterval, 16);
        // At 48 kHz these are 10 ms of warm-up and 25 ms of fade.
        EXPECT_EQ (chain->finalStageRecord.warmupLength, 480);
        EXPECT_EQ (chain->finalStageRecord.fadeLength, 1200);
        // "loud_on" is on by default, true peak off: the clipper mode.
        EXPECT_EQ (chain->finalStageRecord.currentMode, 1);
        EXPECT_EQ (chain->finalStageRecord.targetMode, 1);
        EXPECT_EQ (chain->oversampling.engine != nullptr, factor > 0);
        EXPECT_FALSE (chain->fixedBlocks.stereoTelemetryWanted);
        EXPECT_EQ (chain->residualSink, nullptr);
    }
}

// Gives the parameters values away from their defaults before the build, then checks that each
// smoother already rests there. A smoother that began elsewhere would ramp during the first
// blocks.
TEST_F (NormalChainBuild, SmoothersStartAtTheCurrentValues)
{
    NormalChainParameters params;
    params.setValue (NormalChainParameters::inGain, 6.0f);
    params.setValue (NormalChainParameters::outGain, -12.0f);
    params.setValue (NormalChainParameters::limit, 3.0f);
    params.setValue (NormalChainParameters::body, 50.0f);
    params.setValue (NormalChainParameters::releaseHold, 90.0f);
    for (int factor = 0; factor <= 2; ++factor)
    {
        SCOPED_TRACE (factor);
        auto chain = buildChain (factor, request (44100.0), params);
        // Snapped means that the gain has the value, equals its target exactly and has no steps
        // left to count down. 6 dB is a gain of 1.995 and -12 dB one of 0.251.
        const auto expectSnapped = [] (const core::DBSmoother& s, float db) {
            EXPECT_NEAR (s.currentGain, std::pow (10.0f, db / 20.0f), 1e-5f);
            EXPECT_EQ (s.currentGain, s.targetGain);
            EXPECT_EQ (s.countdown, 0);
        };
        expectSnapped (*chain->inputGain, 6.0f);
        expectSnapped (*chain->outputGain, -12.0f);
        expectSnapped (*chain->limitGainOversampled, 3.0f);
        expectSnapped (*chain->limitGainBase, 3.0f);
        // Presence 90 %: depth 1 - (180 - 150) / 40 = 0.25.
        for (auto* s : { chain->presenceLevelOversampled.get(), chain->presenceLevelBase.get() })
        {
            EXPECT_FLOAT_EQ (s->getCurrentValue(), 0.25f);
            EXPECT_FALSE (s->isSmoothing());
        }
        // The parameter is in percent, while bodyAmountFor takes a fraction, so 50 becomes 0.5.
        EXPECT_NEAR (chain->bodyAmountSmoother->getCurrentValue(), NormalProcessor::bodyAmountFor (0.5f), 1e-6f);
        EXPECT_FALSE (chain->bodyAmountSmoother->isSmoothing());
        EXPECT_FLOAT_EQ (chain->bodyConstantSmoother->getCurrentValue(), 0.708302438f);
        for (auto* loud : { chain->loudLimiterOversampled.get(), chain->loudLimiterBase.get() })
            EXPECT_FLOAT_EQ (loud->getAttackCurveAmountNow(), 1.0f);
    }
}

TEST_F (NormalChainBuild, RatesThatAreNotUsableIntegersStillBuild)
{
    const struct
    {
        // The loudness meters may run at another rate than the base spec. 44100.5 stays as it is
        // in the spec but becomes 44101 for the meters, and 4000 is raised to 8000 for them. Zero,
        // negative and NaN rates fall back to 44100 in both.
        double rate, expectBase, expectLoudness;
    } cases[] = { { 44100.5, 44100.5, 44101.0 }, { 0.0, 44100.0, 44100.0 }, { -48000.0, 44100.0, 44100.0 },
                  { 4000.0, 4000.0, 8000.0 }, { std::nan (""), 44100.0, 44100.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        auto chain = buildChain (1, request (c.rate, 256));
        EXPECT_DOUBLE_EQ (chain->baseSpec->sampleRate, c.expectBase);
        EXPECT_DOUBLE_EQ (chain->outputLoudness.getSampleRate(), c.expectLoudness);
        EXPECT_DOUBLE_EQ (chain->dryLoudness.getSampleRate(), c.expectLoudness);
        EXPECT_GT (chain->getLatencySamples(), 0);
    }
}

TEST_F (NormalChainBuild, ToneSystemHoldsItsFittedCurveBeforeTheWorkerRuns)
{
    NormalChainParameters params;
    params.setValue (NormalChainParameters::low, 3.0f);
    params.setValue (NormalChainParameters::high, -2.0f);
    auto& worker = core::dsp::modern_filter_detail::ModernSarkkaBackgroundWorker::instance();
    // Must stay in scope for the whole test: while it is held, the curve checked below has to come
    // from the build itself and not from a worker pass.
    const auto held = worker.holdPasses();
    for (int factor : { 1, 2 })
    {
        auto chain = buildChain (factor, request (48000.0), params);
        const auto& system = chain->tone.smoothedTone;
        EXPECT_TRUE (system.applied.holds());
        EXPECT_FLOAT_EQ (system.applied.settings.low, 3.0f);
        EXPECT_FLOAT_EQ (system.applied.settings.high, -2.0f);
        // The tone system runs at the request's rate for both factors, not at the oversampled one.
        EXPECT_DOUBLE_EQ (system.sampleRate, 48000.0);
        EXPECT_TRUE (system.fallbackSystem.valid);
        EXPECT_GT (system.fallbackSystem.stateCount, 0);
        EXPECT_DOUBLE_EQ (chain->tone.toneSampleRate, 48000.0);
    }
}

// Makes the build throw at two different steps and checks that the exception type reaches the
// caller and that no worker task is left over. The count is taken first because the worker is
// shared by the whole process.
TEST_F (NormalChainBuild, InjectedFailuresLeaveNothingBehind)
{
    auto& worker = core::dsp::modern_filter_detail::ModernSarkkaBackgroundWorker::instance();
    const auto tasksBefore = worker.getTaskCount();
    NormalProcessor::BuildLinks links;
    links.failAtStep = NormalProcessor::BuildLinks::failAfterLoudness;
    EXPECT_THROW (static_cast<void> (NormalProcessor::build (NormalChainParameters::defaults(), 1, request (48000.0), links)),
                  std::bad_alloc);
    // The same links are used again with a later step and the higher factor.
    links.failAtStep = NormalProcessor::BuildLinks::failAtCalm;
    EXPECT_THROW (static_cast<void> (NormalProcessor::build (NormalChainParameters::defaults(), 2, request (48000.0), links)),
                  std::runtime_error);
    // The loader thread was running when the second one failed; both chains went with their
    // tone systems' registrations.
    EXPECT_EQ (worker.getTaskCount(), tasksBefore);
}

} // namespace

} // namespace normal_chain_build_test
