// The chain object as its constructor leaves it: the Fast, Normal and Pristine variants, the
// Multi crossover for the Mid frequency of the moment, and the coefficient worker's task list.

#include "chain/NormalProcessor.h"
#include "dsp/filters/eqkernel/ModernSarkkaBackgroundWorker.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <gtest/gtest.h>

#include <memory>

namespace normal_processor_construction_test
{

namespace
{
using Tessel2::NormalChainParameters;
using Tessel2::NormalProcessor;
using Worker = core::dsp::modern_filter_detail::ModernSarkkaBackgroundWorker;

// Maps choice 0 to Fast, 2 to Pristine and anything else to Normal, where both flags are false.
// The chain is handed the address of `params`, so a caller that passes its own object must keep it
// alive as long as the chain; the default argument refers to the shared defaults object.
std::unique_ptr<NormalProcessor> makeChain (int choice, const NormalChainParameters& params = NormalChainParameters::defaults())
{
    return std::make_unique<NormalProcessor> (&params, choice == 0, choice == 2);
}

TEST (NormalProcessorConstruction, FastChainHasTheFastBodyShortLoudLookAheadAndSixteenSampleBlocks)
{
    const auto chain = makeChain (0);
    EXPECT_TRUE (chain->fastFlag);
    // Fast swaps the Body climiter for a pair of fast compressors, so exactly one of the two
    // designs exists in a chain. Code that touches either has to check for null or know the
    // variant.
    EXPECT_EQ (chain->bodyClimiter, nullptr);
    ASSERT_NE (chain->bodyFastCompressor, nullptr);
    ASSERT_NE (chain->bodyFastMonoCompressor, nullptr);
    for (const auto* loud : { chain->loudLimiterOversampled.get(), chain->loudLimiterBase.get() })
    {
        EXPECT_FLOAT_EQ (loud->getLookAheadMs(), 2.9138322f);
        EXPECT_TRUE (loud->isFastResponse());
        // 128.5 samples at 44.1 kHz, truncated.
        EXPECT_EQ (loud->getLookAheadSamples(), 128u);
    }
    EXPECT_EQ (chain->strictLimiter->getHopLimit(), 16);
    EXPECT_EQ (chain->strictLimiter->getHop(), 16);
    // The block length is held in three places, the getter, `fixedBlocks` and `finalStageRecord`,
    // and they have to agree. For Fast it also equals the strict limiter's hop limit.
    EXPECT_EQ (chain->getFixedBlockLength(), 16);
    EXPECT_EQ (chain->fixedBlocks.blockLength, 16);
    EXPECT_EQ (chain->finalStageRecord.blockLength, 16);
    EXPECT_EQ (chain->finalStageRecord.currentMode, 0);
    EXPECT_TRUE (chain->calm.fastFlag);
    EXPECT_FALSE (chain->calm.pristineFlag);
}

TEST (NormalProcessorConstruction, NormalAndPristineChainsDifferOnlyInThePristineCalmFlag)
{
    const auto normal = makeChain (1);
    const auto pristine = makeChain (2);
    // Both chains are held to the same constants here, so a change that reaches only one variant
    // fails on its own values and not just in the comparison after the loop.
    for (const auto* chain : { normal.get(), pristine.get() })
    {
        EXPECT_FALSE (chain->fastFlag);
        ASSERT_NE (chain->bodyClimiter, nullptr);
        EXPECT_EQ (chain->bodyFastCompressor, nullptr);
        EXPECT_EQ (chain->bodyFastMonoCompressor, nullptr);
        EXPECT_FALSE (chain->bodyClimiter->isClipMode());
        EXPECT_FLOAT_EQ (chain->bodyClimiter->getLookAheadMs(), 25.0f);
        for (const auto* loud : { chain->loudLimiterOversampled.get(), chain->loudLimiterBase.get() })
        {
            EXPECT_FLOAT_EQ (loud->getLookAheadMs(), 25.0f);
            EXPECT_FALSE (loud->isFastResponse());
        }
        EXPECT_EQ (chain->strictLimiter->getHopLimit(), NormalProcessor::StrictLimiter::hopLimit);
        EXPECT_EQ (chain->getFixedBlockLength(), 64);
        EXPECT_EQ (chain->fixedBlocks.blockLength, 64);
        EXPECT_EQ (chain->finalStageRecord.blockLength, 64);
        EXPECT_FALSE (chain->calm.fastFlag);
        EXPECT_EQ (chain->calm.controlInterval, 16);
    }
    EXPECT_FALSE (normal->calm.pristineFlag);
    EXPECT_TRUE (pristine->calm.pristineFlag);
    // The rest of what construction decides is the same for both.
    EXPECT_EQ (normal->strictLimiter->getHop(), pristine->strictLimiter->getHop());
    EXPECT_EQ (normal->getLatencySamples(), pristine->getLatencySamples());
}

TEST (NormalProcessorConstruction, SpecsPoolsAndMetersStartAtTheConstructionValues)
{
    const auto chain = makeChain (1);
    // The oversampled spec starts with the same 44.1 kHz and 512 samples as the base spec:
    // construction applies no oversampling factor to it.
    for (const auto* spec : { chain->baseSpec.get(), chain->oversampledSpec.get() })
    {
        EXPECT_EQ (spec->maxBlockSize, 512);
        EXPECT_EQ (spec->numChannels, 2);
        EXPECT_DOUBLE_EQ (spec->sampleRate, 44100.0);
        ASSERT_NE (spec->bufferPools->find ("block"), nullptr);
    }
    // Compares pointers: the oversampling input spec is the base spec object itself, not a copy,
    // so a change made through one is seen through the other.
    EXPECT_EQ (chain->oversampling.inputSpec, chain->baseSpec);
    EXPECT_EQ (chain->oversampling.engine, nullptr);
    EXPECT_FALSE (chain->oversampling.loader.isRunning());
    // 22050 samples are half a second at the construction rate of 44100 Hz.
    EXPECT_EQ (chain->dryDelayCapacity, 22050);
    EXPECT_EQ (chain->dryDelay->getMaximumDelay(), 22050u);
    EXPECT_EQ (chain->finalStageDelay->getDelay(), 2u);
    EXPECT_FLOAT_EQ (chain->bypassFade.position, 0.0f);
    EXPECT_FLOAT_EQ (chain->bypassFade.step, 1.0f);
    EXPECT_FLOAT_EQ (chain->outputLoudness.loudnessLufs, -300.0f);
    EXPECT_FLOAT_EQ (chain->unityOffsetDb, 0.0f);
    // makeChain passes only two flags and no factor, so this index comes from construction itself.
    EXPECT_EQ (chain->oversampling.state.factorIndex, 1);
}

TEST (NormalProcessorConstruction, MultiCrossoverFollowsTheMidFrequencyOfTheMoment)
{
    // The edges lie a factor of 2.75 below and above the Mid frequency. For 0.5 that is 3200 Hz,
    // giving 3200 / 2.75 = 1163.64 and 3200 x 2.75 = 8800. For 1.0 it is 10000 Hz, whose upper
    // edge of 27500 exceeds the limit and is cut to 22005.9.
    const struct
    {
        float midEqSelect, lowMidHz, midHighHz;
    } cases[] = {
        { 0.0f, 290.90909f, 2200.0f },
        { 0.5f, 1163.6364f, 8800.0f },
        // The upper edge stops at 0.499 x 44100: the base spec still has its construction rate.
        { 1.0f, 3636.3635f, 22005.9f },
        // Outside the range the value is clamped.
        { 2.0f, 3636.3635f, 22005.9f },
        { -1.0f, 290.90909f, 2200.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.midEqSelect);
        NormalChainParameters params;
        // Set before the chain is built, because the crossover is read straight after construction
        // with no block processed in between.
        params.setValue (NormalChainParameters::midEqSelect, c.midEqSelect);
        const auto chain = makeChain (1, params);
        EXPECT_NEAR (chain->multiStage.multiCrossover.getRequestedLowMidHz(), c.lowMidHz, 1e-3f);
        // Near 22006 neighbouring floats are about 0.00195 apart, so this tolerance allows one
        // rounding step where 1e-3 would demand an exact match.
        EXPECT_NEAR (chain->multiStage.multiCrossover.getRequestedMidHighHz(), c.midHighHz, 2e-3f);
    }
}

// The frequency curve has two exponential halves meeting at 3200 Hz. The lower doubles every
// quarter turn, 800 to 1600 to 3200; the upper runs to 10000, so its midpoint is the geometric
// mean, sqrt (3200 x 10000) = 5656.854.
TEST (NormalProcessorConstruction, MidFrequencyAndBodyAmountFollowTheirCurves)
{
    EXPECT_FLOAT_EQ (NormalProcessor::midFrequencyFor (0.0f), 800.0f);
    EXPECT_FLOAT_EQ (NormalProcessor::midFrequencyFor (0.25f), 1600.0f);
    EXPECT_FLOAT_EQ (NormalProcessor::midFrequencyFor (0.5f), 3200.0f);
    EXPECT_NEAR (NormalProcessor::midFrequencyFor (0.75f), 5656.854f, 0.01f);
    EXPECT_NEAR (NormalProcessor::midFrequencyFor (1.0f), 10000.0f, 0.01f);
    // The amounts fit 2.5b / (1 + 1.5b): for b = 0.5 that is 1.25 / 1.75 = 0.7142857. The curve
    // rises fastest near zero and still ends at exactly 1.
    const struct
    {
        float body, amount;
    } bodies[] = { { 0.0f, 0.0f }, { 0.25f, 0.4545454f }, { 0.5f, 0.7142857f }, { 0.75f, 0.8823529f }, { 1.0f, 1.0f } };
    for (const auto& b : bodies)
        EXPECT_NEAR (NormalProcessor::bodyAmountFor (b.body), b.amount, 1e-6f) << b.body;
}

TEST (NormalProcessorConstruction, ManyChainsShareOneCoefficientWorkerAndLeaveItsTaskListAsItWas)
{
    auto& worker = Worker::instance();
    // The worker is shared by the whole process and may already hold tasks, so the counts are
    // compared with this baseline and not with zero.
    const auto tasksBefore = worker.getTaskCount();
    // Sanitizer builds make four chains of each kind in place of a hundred in all.
#ifdef T2_SANITIZED
    constexpr int chains = 12;
#else
    constexpr int chains = 100;
#endif
    for (int i = 0; i < chains; ++i)
    {
        // Each chain is destroyed at the end of its pass, so one at most is alive here. It must
        // add at least one task while it lives and take all of its tasks away again, or the final
        // count drifts.
        const auto chain = makeChain (i % 3);
        EXPECT_GT (worker.getTaskCount(), tasksBefore);
    }
    EXPECT_EQ (Worker::existingInstance(), &worker);
    EXPECT_EQ (worker.getTaskCount(), tasksBefore);
}

// Out-of-range choices land on the nearest variant, -3 on Fast (0) and 7 on Pristine (2). With no
// parameters given, the chain points at the shared defaults object itself, which the last check
// confirms by address.
TEST (NormalProcessorConstruction, ChoiceConstructorClampsAndReadsTheDefaults)
{
    const auto low = std::make_unique<NormalProcessor> (-3);
    const auto high = std::make_unique<NormalProcessor> (7);
    EXPECT_TRUE (low->fastFlag);
    EXPECT_EQ (low->chainFactorIndex, 0);
    EXPECT_FALSE (high->fastFlag);
    EXPECT_TRUE (high->calm.pristineFlag);
    EXPECT_EQ (high->chainFactorIndex, 2);
    EXPECT_EQ (low->params, &NormalChainParameters::defaults());
}
} // namespace

} // namespace normal_processor_construction_test
