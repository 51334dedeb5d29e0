/*
 * Builds the limiter stage and checks the configuration it starts with, then sends one impulse
 * through the limiter and through the stage's delay line and compares the two outputs. The latency
 * comes from 3 ms of look-ahead, so its sample count changes with the sample rate, and the delay
 * has to follow it.
 */
#include "dsp/dynamics/limiter/TruePeakLimiterStage.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace true_peak_limiter_stage_test
{

TEST (TruePeakLimiterStage, BuildsTheLegacyConfigurationOnItsOwnSpec)
{
    Tessel2::TruePeakLimiterStage stage (512, 2, 48000.0);
    const auto& spec = *stage.getSpec();
    EXPECT_EQ (spec.maxBlockSize, 512);
    EXPECT_EQ (spec.numChannels, 2);
    EXPECT_EQ (spec.sampleRate, 48000.0);
    EXPECT_EQ (spec.getNumListeners(), 4u); // three meters and the limiter

    const auto& limiter = stage.getLimiter();
    EXPECT_EQ (limiter.getLookAheadMs(), 3.0f);
    // 3 ms at 48 samples per millisecond is 144; the latency and the delay checked below must be
    // the same number.
    EXPECT_EQ (limiter.getLookAheadSamples(), 144);
    EXPECT_EQ (limiter.getReleaseMs(), 50.0f);
    EXPECT_FALSE (limiter.isStereoLinked());
    EXPECT_TRUE (limiter.hasSafetyStage());
    EXPECT_FLOAT_EQ (limiter.getCeiling(), 0.99655211f);
    EXPECT_EQ (stage.getLatencySamples(), 144);

    EXPECT_EQ (stage.getDelay().getMaximumDelay(), 144);
    EXPECT_EQ (stage.getDelay().getDelayInteger(), 144u);
    EXPECT_EQ (stage.getDelay().getNumChannels(), 2);
    EXPECT_EQ (stage.getBuffer().getNumChannels(), 2);
    EXPECT_EQ (stage.getBuffer().getNumSamples(), 512);

    const auto& values = stage.getEngineValues();
    const auto& r = values.readouts;
    // Nothing has been processed yet, so the levels rest at a floor of -100 dB.
    EXPECT_EQ ((std::array<float, 4> { r.inputPeakDb, r.inputTruePeakDb, r.outputPeakDb, r.outputTruePeakDb }),
               (std::array<float, 4> { -100.0f, -100.0f, -100.0f, -100.0f }));
    EXPECT_EQ (r.limiterReadouts, (std::array<float, 4> { 0.0f, 0.0f, 0.0f, 1.0f }));
    EXPECT_FALSE (r.active);
    EXPECT_FALSE (values.lastTruePeak);
    EXPECT_FALSE (values.lastTruePeakWithSink);
}

// The delay line keeps a parallel path in step with the limited one: an impulse through both
// comes out at the same sample.
TEST (TruePeakLimiterStage, DelayLineMatchesTheLimitersLatency)
{
    Tessel2::TruePeakLimiterStage stage (64, 2, 44100.0);
    // 3 ms at 44.1 kHz is 132.3 samples, held as 132 whole ones.
    ASSERT_EQ (stage.getLatencySamples(), 132);
    auto& block = stage.getBuffer();
    std::vector<float> dry (64), limitedOut, dryOut;
    for (int b = 0; b < 6; ++b)
    {
        // The limiter works in place, so the buffer still holds the previous block's output.
        block.clear();
        std::fill (dry.begin(), dry.end(), 0.0f);
        if (b == 1)
        {
            // Half scale stays under the ceiling, so the limiter must pass it at unity gain and
            // the outputs can be compared exactly.
            block.getWritePointer (0)[5] = 0.5f;
            dry[5] = 0.5f;
        }
        stage.getLimiter().process (block);
        stage.getDelay().process (0, dry.data(), dry.data(), 64);
        limitedOut.insert (limitedOut.end(), block.getReadPointer (0), block.getReadPointer (0) + 64);
        dryOut.insert (dryOut.end(), dry.begin(), dry.end());
    }
    EXPECT_EQ (limitedOut, dryOut);
    EXPECT_EQ (limitedOut[64 + 5 + 132], 0.5f);
}

} // namespace true_peak_limiter_stage_test
