// The first edition's monitor convolver object: its level estimators' coefficient and floor, its
// latency delay, and its preparation.

#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/GainMatchingConvolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace dsp_gain_matching_convolver_test
{

namespace
{
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_core::dsp::GainMatchingConvolver;
using core::dsp::convolution_loading::LoaderThread;

// Defaults to 512-sample stereo blocks; tests override the block or the channels where a result
// depends on them.
std::shared_ptr<SpecWrapper> specAt (double rate, int block = 512, int channels = 2)
{
    auto spec = std::make_shared<SpecWrapper>();
    spec->update (rate, block, channels);
    return spec;
}

TEST (LegacyMonitorConvolver, TheEstimatorCoefficientFollowsTheRate)
{
    // The convolver receives the address of this empty owner, not a loader. Declared first, it is
    // destroyed last and so outlives the convolver that was handed its address.
    std::unique_ptr<LoaderThread> loader;
    const GainMatchingConvolver convolver (specAt (48000.0), &loader, 2);
    ASSERT_EQ (convolver.matcher.inputEstimators.size(), 2u);
    ASSERT_EQ (convolver.matcher.outputEstimators.size(), 2u);
    // The time constant is 2400 samples, 50 ms at 48 kHz. Half of 1 - exp(-1 / 2400) is about
    // 0.000208, which the literal below pins independently of this formula.
    const float expected = static_cast<float> ((1.0 - std::exp (-1.0 / 2400.0)) / 2.0);
    for (const auto* estimators : { &convolver.matcher.inputEstimators, &convolver.matcher.outputEstimators })
        for (const auto& estimator : *estimators)
        {
            EXPECT_NEAR (estimator->coefficient, 0.00020829f, 5.0e-9f);
            EXPECT_FLOAT_EQ (estimator->coefficient, expected);
            EXPECT_EQ (estimator->estimate, 1.0f);
            EXPECT_EQ (estimator->getName(), "GainMatcher");
        }
    EXPECT_EQ (convolver.getName(), "GainMatchingConvolver");
    EXPECT_EQ (convolver.matcher.getName(), "GainMatcher");
}

// The estimate starts at 1 and may only fall or hold while fed zeros. It has to stop at exactly
// 0.001, then still be able to rise again when signal returns.
TEST (LegacyMonitorConvolver, AnEstimatorFedZerosDecaysToItsFloorAndStays)
{
    std::unique_ptr<LoaderThread> loader;
    GainMatchingConvolver convolver (specAt (48000.0), &loader, 1);
    auto& estimator = *convolver.matcher.inputEstimators[0];
    float previous = estimator.estimate;
    for (int i = 0; i < 200000; ++i)
    {
        const float e = estimator.tick (0.0f);
        // Less-or-equal, not less, because the value repeats once the floor is reached.
        ASSERT_LE (e, previous);
        previous = e;
    }
    EXPECT_EQ (estimator.estimate, 0.001f);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ (estimator.tick (0.0f), 0.001f);
    // At a constant magnitude it settles at the square root.
    for (int i = 0; i < 400000; ++i)
        (void) estimator.tick (0.25f);
    // The input is a squared level and the estimate a plain one, so a steady 0.25 settles at
    // sqrt(0.25) = 0.5.
    EXPECT_NEAR (estimator.estimate, 0.5f, 1.0e-4f);
}

TEST (LegacyMonitorConvolver, WithoutLatencyCompensationTheDelayIsZero)
{
    std::unique_ptr<LoaderThread> loader;
    for (const int channels : { 1, 2 })
    {
        // The spec's channel count and the constructor's are kept equal, and the delay must follow
        // them for mono as well as stereo.
        const GainMatchingConvolver convolver (specAt (44100.0, 256, channels), &loader, channels);
        EXPECT_EQ (convolver.latencyAt44k, 0.0);
        EXPECT_EQ (convolver.latencyDelay.getDelayInteger(), 0u);
        EXPECT_EQ (convolver.latencyDelay.getDelayFraction(), 0.0f);
        // A zero fraction goes with a coefficient of 1, while the maximum delay stays at 2048
        // samples even though no delay is in use.
        EXPECT_EQ (convolver.latencyDelay.getCoefficient(), 1.0f);
        EXPECT_EQ (convolver.latencyDelay.getMaximumDelay(), 2048);
        EXPECT_EQ (convolver.latencyDelay.getNumChannels(), channels);
        EXPECT_FALSE (convolver.busy);
        EXPECT_FALSE (convolver.levelMatching);
        EXPECT_TRUE (convolver.convolution->isPrepared());
        // The output ramp starts at 0.
        EXPECT_EQ (convolver.gainSmoother.getCurrentValue(), 0.0f);
        // The ramp takes 10 ms, which is 441 steps at 44.1 kHz. As it starts from 0, output fades
        // in after preparation.
        EXPECT_EQ (convolver.gainSmoother.getStepsToTarget(), 441);
    }
}

TEST (LegacyMonitorConvolver, ConvolvesInBlocksOfAtLeast33MsAndRefusesRatesAbove768k)
{
    std::unique_ptr<LoaderThread> loader;
    auto spec = specAt (48000.0, 64);
    GainMatchingConvolver convolver (spec, &loader, 2);
    // 33 ms at 48 kHz is 33 * 48 = 1584 samples, which exceeds the host block of 64 and therefore
    // wins.
    EXPECT_EQ (convolver.convolutionBlockLength(), 1584);
    spec->update (48000.0, 4096, 2);
    // A host block of 4096 is longer than 1584, so it is used as it is.
    EXPECT_EQ (convolver.convolutionBlockLength(), 4096);
    // The exception must travel out through the spec's update to whoever changed the rate; 800 kHz
    // lies above the 768 kHz limit.
    EXPECT_THROW (spec->update (800000.0, 512, 2), std::invalid_argument);
}
} // namespace

} // namespace dsp_gain_matching_convolver_test
