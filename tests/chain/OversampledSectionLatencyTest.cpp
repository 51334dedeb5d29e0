/*
 * Checks that the delay the oversampled section reports is the delay it really has. The expected
 * figure is worked out from the stages' look-aheads and the engine's round trip, then compared
 * with the chain's own report and with the position of an impulse sent through the section. A
 * second test shifts the loud limiter's look-ahead step by step, so that the alignment has to pad
 * each possible remainder.
 */
#include "chain/NormalProcessor.h"
#include "tests/chain/OversampledSectionTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

namespace oversampled_section_latency_test
{

namespace
{
using t2test::section::SectionRunner;

// The chain latency's terms for the section, evaluated from the stages' and the engine's own
// reported delays: ceil((body + align + loud) / F) + the engine's round trip.
int expectedSectionLatency (const Tessel2::NormalProcessor& chain, bool truePeak)
{
    // Without a ready engine k is 0 and the factor 1, so the section counts as running at the base
    // rate with no round trip.
    const auto* engine = chain.oversampling.engine.get();
    const int k = engine != nullptr && engine->isReady() ? static_cast<int> (engine->getFactorLog2()) : 0;
    const int factor = 1 << k;
    const int body = chain.fastFlag ? 0 : static_cast<int> (chain.bodyClimiter->getLookAheadSamples()) + 4;
    const int align = k >= 2 ? 3 : 2;
    const int loud = truePeak ? static_cast<int> (chain.loudLimiterOversampled->getLookAheadSamples()) + 6 : 0;
    const int engineLatency = k > 0 ? engine->getLatencyInSamples() : 0;
    // Adding factor - 1 before the integer division rounds up. With fastFlag set, true peak off
    // and k = 2, the stages take 0 + 3 + 0 = 3 samples at 4x, and (3 + 3) / 4 = 1 base-rate
    // sample, plus the round trip.
    return (body + align + loud + factor - 1) / factor + engineLatency;
}

int measureImpulseDelay (Tessel2::NormalProcessor& chain, int channels, bool truePeak, int expected)
{
    SectionRunner runner (chain, channels, truePeak);
    const int start = 5 * runner.blockLength + 3;
    // Rounds up to whole blocks with more than 2048 samples after the expected peak. With blocks
    // of 64 and an expected delay of 100, start is 323 and the length (2471 / 64 + 1) * 64 = 2496.
    const int length = ((start + expected + 2048) / runner.blockLength + 1) * runner.blockLength;
    const auto out = runner.run (t2test::section::impulse (static_cast<std::size_t> (length), static_cast<std::size_t> (start)), channels - 1);
    // The impulse keeps its level: no stage of a neutral section touches -20 dBFS.
    EXPECT_NEAR (std::abs (out[static_cast<std::size_t> (t2test::section::peakIndex (out))]), 0.1f, 0.01f);
    return static_cast<int> (t2test::section::peakIndex (out)) - start;
}

using LatencyCase = std::tuple<int, bool, double, int>; // choice, true peak, rate, channels

class OversampledSectionLatency : public testing::TestWithParam<LatencyCase>
{
protected:
    void TearDown() override { t2test::section::flushDeleteQueue(); }
};

TEST_P (OversampledSectionLatency, ImpulseComesOutAtTheSectionShare)
{
    const auto [choice, truePeak, rate, channels] = GetParam();
    auto chain = Tessel2::NormalProcessor::createForTesting (choice, rate, channels, false);
    // Set before any latency is read, because the loud limiter's share counts only with true peak
    // on.
    chain->truePeak = truePeak;
    const int expected = expectedSectionLatency (*chain, truePeak);
    EXPECT_EQ (chain->getOversampledSectionLatency(), expected);
    EXPECT_EQ (measureImpulseDelay (*chain, channels, truePeak, expected), expected);
}

// Gives names such as choice1_tp_48000_ch2. The rate is cast to int because a decimal point isn't
// allowed in a test name.
std::string latencyCaseName (const testing::TestParamInfo<LatencyCase>& info)
{
    const auto [choice, truePeak, rate, channels] = info.param;
    return "choice" + std::to_string (choice) + (truePeak ? "_tp" : "_notp") + "_" + std::to_string (static_cast<int> (rate))
           + "_ch" + std::to_string (channels);
}

#if T2_SANITIZED
// One rate instead of three: 12 cases here against 36 in other builds.
INSTANTIATE_TEST_SUITE_P (Factors, OversampledSectionLatency,
                          testing::Combine (testing::Values (0, 1, 2), testing::Bool(), testing::Values (48000.0), testing::Values (1, 2)),
                          latencyCaseName);
#else
INSTANTIATE_TEST_SUITE_P (Factors, OversampledSectionLatency,
                          testing::Combine (testing::Values (0, 1, 2), testing::Bool(), testing::Values (44100.0, 48000.0, 96000.0),
                                            testing::Values (1, 2)),
                          latencyCaseName);
#endif

// Whatever the stages' delay r is modulo F, the alignment pads it to a whole number of base-rate
// samples, so the impulse still lands exactly on the reported share.
TEST (OversampledSectionAlignment, EveryRemainderOfTheStageDelayIsPaddedToAWholeSample)
{
    // Choice 0 is left out: it has no engine to ask for a factor, and at factor 1 no remainder can
    // arise.
    for (const int choice : { 1, 2 })
    {
        auto chain = Tessel2::NormalProcessor::createForTesting (choice, 48000.0, 2, false);
        chain->truePeak = true;
        const int factor = 1 << chain->oversampling.engine->getFactorLog2();
        const auto baseLookAhead = chain->loudLimiterOversampled->getLookAheadSamples();
        for (int step = 0; step < factor; ++step)
        {
            // 7 shares no divisor with 4 or 8, so the steps reach each remainder once: 0, 7, 14,
            // 21 give 0, 3, 2, 1 modulo 4. The subtraction is unsigned, so the base look-ahead
            // must be at least 49 samples for the last step at 8x.
            const auto samples = static_cast<float> (baseLookAhead - static_cast<std::size_t> (step) * 7);
            chain->loudLimiterOversampled->setLookAheadMs (samples / static_cast<float> (chain->oversampledSpec->samplesPerMillisecond), samples);
            const int r = static_cast<int> (chain->bodyClimiter->getLatencySamples()) + 3 + chain->loudLimiterOversampled->getLatencySamples() + 2;
            // Worked out after the look-ahead was changed, since it reads the limiter's current
            // value.
            const int expected = expectedSectionLatency (*chain, true);
            EXPECT_EQ (measureImpulseDelay (*chain, 2, true, expected), expected) << "choice " << choice << ", r mod F " << r % factor;
            // Read after the impulse run, which has processed blocks with the new look-ahead.
            const int pad = chain->oversampling.state.alignRemainder;
            EXPECT_EQ ((r + pad) % factor, 0);
            // Together with the line above this fixes the pad as the smallest that works: at 4x, a
            // remainder of 3 takes 1 and a remainder of 0 takes none.
            EXPECT_LT (pad, factor);
        }
        t2test::section::flushDeleteQueue();
    }
}
} // namespace

} // namespace oversampled_section_latency_test
