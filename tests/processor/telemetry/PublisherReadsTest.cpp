/*
 * Checks two jobs of ProcessorStateSources: reading the first edition's meter readouts from a
 * prepared processor, and turning a legacy scope record into the stereo record the frame uses. The
 * processor tests prepare first and then poll until chains exist, because reading a slot before
 * that could find nothing. One marks the chains with known readouts, the other leaves the first
 * edition's chains unbuilt. The scope test needs no processor, as the conversion depends on its
 * argument alone.
 */
#include "processor/telemetry/ProcessorStateSources.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

namespace publisher_reads_test
{

namespace
{
using t2test::TestChain;
using t2test::TestChainFactory;

TEST (PublisherReads, TheFirstEditionReadoutsComeFromTheChainOfTheRunningFactor)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = t2test::makeProcessor (factory);
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));

    // No audio runs: the chains may be written here.
    for (int factor = 0; factor < 3; ++factor)
    {
        // The slot gets an integrated loudness of -10, -11 or -12 by factor, so the check below
        // can tell which chain was read.
        auto* chain = dynamic_cast<TestChain*> (processor->readChainSlot (Tessel2::legacyEngineKind, factor));
        ASSERT_NE (chain, nullptr);
        chain->legacyReadouts = { -10.0f - static_cast<float> (factor), -9.0f, 0.5f, 0.25f, 1.0f, 2.0f };
    }
    const auto factor = std::clamp (processor->getLegacyFactorInUse(), 0, 2);
    Tessel2::ProcessorStateSources sources (*processor, [] { return 0.0; });
    EXPECT_EQ (sources.readLegacyMeterReadouts().integratedLufs, -10.0f - static_cast<float> (factor));
    EXPECT_EQ (sources.readLegacyMeterReadouts().gainReductionR, 2.0f);
    EXPECT_TRUE (sources.chainsReadyGeneration() == sources.preparationGeneration());
    processor->releaseResources();
}

TEST (PublisherReads, TheFirstEditionReadoutsAreZeroWhenThatChainIsNotBuilt)
{
    auto factory = std::make_shared<TestChainFactory>();
    // The first three entries keep the first edition's chains unbuilt, while the normal engine's
    // chains can still appear.
    factory->missing = { true, true, true, false, false, false };
    auto processor = t2test::makeProcessor (factory);
    processor->prepareToPlay (48000.0, 256);
    // Three chains stay missing, so the wait is for one normal chain that does get built.
    ASSERT_TRUE (t2test::waitUntil ([&] { return processor->readChainSlot (Tessel2::normalEngineKind, 2) != nullptr; },
                                    std::chrono::seconds (20)));
    Tessel2::ProcessorStateSources sources (*processor, [] { return 0.0; });
    const auto r = sources.readLegacyMeterReadouts();
    EXPECT_EQ (r.integratedLufs, 0.0f);
    EXPECT_EQ (r.shortTermLufs, 0.0f);
    EXPECT_EQ (r.outputPeakL, 0.0f);
    EXPECT_EQ (r.gainReductionL, 0.0f);
    // Not every chain of this preparation exists.
    EXPECT_NE (sources.chainsReadyGeneration(), sources.preparationGeneration());
    processor->releaseResources();
}

TEST (PublisherReads, TheFirstEditionScopeBecomesTheStereoRecord)
{
    Tessel2::LegacyScopeRecord scope;
    scope.pointCount = 80; // more than a record holds
    scope.left[3] = 0.5f;
    scope.right[63] = -0.25f;
    scope.correlation = 0.75f;
    scope.balance = -0.125f;
    scope.sequence = 12;
    scope.sourceActive = true;
    scope.sourceDelayMs = 3.5f;
    auto r = Tessel2::ProcessorStateSources::stereoOf (scope);
    // 80 points are cut to the 64 the record holds; index 63 above is therefore the last one kept.
    EXPECT_EQ (r.pointCount, 64u);
    EXPECT_EQ (r.left[3], 0.5f);
    EXPECT_EQ (r.right[63], -0.25f);
    EXPECT_EQ (r.correlation, 0.75f);
    EXPECT_EQ (r.balance, -0.125f);
    EXPECT_EQ (r.revision, 12u);
    EXPECT_TRUE (r.active);
    EXPECT_EQ (r.delayMs, 3.5f);

    scope.sourceActive = false;
    // A negative count becomes 0 instead of wrapping to a huge unsigned number. The scope still
    // holds a 3.5 ms delay, yet an inactive source reports 0.
    scope.pointCount = -3;
    r = Tessel2::ProcessorStateSources::stereoOf (scope);
    EXPECT_EQ (r.pointCount, 0u);
    EXPECT_EQ (r.delayMs, 0.0f);
}
} // namespace

} // namespace publisher_reads_test
