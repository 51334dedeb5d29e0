// The loud stage's limiter-analysis tap, its capture trace and its readouts, at the base rate
// (true peak off) and inside the oversampled section (true peak on).

#include "LoudPathTestSupport.h"

#include "metering/PlcTelemetry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace loud_stage_test
{

using namespace t2test::loud;

// Runs one block through the loud path and then reads the analysis slot directly, once for the
// stage at the base rate and once at 4x inside the section.
TEST (LoudStage, OpensItsLimiterAnalysisSlotWithTheDrivenSignalAsItsStressCopy)
{
    struct Case
    {
        int choice;
        bool truePeak;
        int factor;
        int extraDelay;
    };
    // extraDelay is what the slot's delay adds to the Climiter's look-ahead. A Fast chain at 44.1
    // kHz looks ahead 128 samples, so its slot should report 132.
    const Case cases[] = { { 0, false, 1, 4 }, { 1, true, 4, 6 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.choice);
        Tessel2::PlcTelemetry plc;
        plc.prepare (44100.0, blockLengthFor (c.choice));
        // Stopped before the first block, as the slot is read from this thread afterwards.
        plc.stopAnalysis();
        Tessel2::LoudParameters params;
        params.loudOn = true;
        params.limitDb = 6.0f;
        auto chain = makeChain (c.choice, 44100.0, 2, params, c.truePeak);
        chain->plcCapture = &plc;
        const int n = blockLengthFor (c.choice);
        Stereo s (static_cast<std::size_t> (n));
        for (std::size_t i = 0; i < s.size(); ++i)
        {
            // The channels differ in level and frequency, and the louder one stays under full
            // scale after the drive (0.3 * 1.995 = 0.6).
            s.ch[0][i] = 0.3f * std::sin (0.1f * static_cast<float> (i));
            s.ch[1][i] = 0.2f * std::cos (0.13f * static_cast<float> (i));
        }
        runLoudPathBlock (*chain, s.view (0, n), params, c.truePeak);

        const auto& climiter = c.truePeak ? *chain->loudLimiterOversampled : *chain->loudLimiterBase;
        // A slot counts when it carries this chain as its tag, belongs to set 0 and has been
        // filled. -1 means none matched, and the assertion below then ends the test before getSlot
        // could be called with it.
        int found = -1;
        for (int i = 0; i < plc.getSlotCount(); ++i)
            if (plc.getSlot (i).tag == chain.get() && plc.getSlot (i).setIndex == 0 && plc.getSlot (i).fill > 0)
                found = i;
        ASSERT_GE (found, 0);
        const auto& slot = plc.getSlot (found);
        const int lookAhead = static_cast<int> (climiter.getLookAheadSamples());
        EXPECT_EQ (slot.factor, c.factor);
        EXPECT_EQ (slot.delay, lookAhead + c.extraDelay);
        EXPECT_EQ (slot.stressLookAhead, lookAhead + 4);
        EXPECT_EQ (slot.stressBlock, n * c.factor);
        EXPECT_EQ (slot.modeFlag, c.choice == 0 ? 1 : 0);
        EXPECT_TRUE (slot.gainFlag);
        EXPECT_TRUE (slot.stressMark);
        EXPECT_EQ (slot.fill, n * c.factor);
        // The stress copy is the stage's input after the drive (6 dB, reached at once).
        const float g = std::pow (10.0f, 6.0f / 20.0f);
        // Channel 4 of the slot holds the stress copy of channel 0. Both are at the section's
        // rate, hence n * factor samples.
        for (int i = 0; i < n * c.factor; ++i)
            ASSERT_NEAR (slot.samples.getReadPointer (4)[i], g * slot.samples.getReadPointer (0)[i], 1.0e-6f) << i;
    }
}

TEST (LoudStage, WritesItsClimiterGainsIntoTheCaptureAndItsReadouts)
{
    for (const bool truePeak : { false, true })
    {
        SCOPED_TRACE (truePeak ? "in the section" : "at the base rate");
        Tessel2::LoudParameters params;
        params.loudOn = true;
        params.smoothOn = true;
        params.limitDb = 12.0f;
        auto chain = makeChain (1, 48000.0, 2, params, truePeak);
        // A compressor curve that the driven material (+6 dBFS) reaches: 3 dB of reduction, and
        // 3 dB left over for the clippers (the gain computers start at ratio 1).
        for (auto* climiter : { chain->loudLimiterBase.get(), chain->loudLimiterOversampled.get() })
        {
            climiter->setGainComputerThreshold (0.0);
            climiter->setGainComputerRatio (2.0);
        }
        const int n = 64;
        Stereo s (64 * 100);
        for (std::size_t i = 0; i < s.size(); ++i)
            s.ch[0][i] = s.ch[1][i] = 0.5f * std::sin (0.03f * static_cast<float> (i));
        auto& capture = chain->telemetry.grCapture;
        // A gain of 1 means no reduction; the loop keeps the lowest gain seen in any block.
        float smallestTrace = 1.0f;
        for (int b = 0; b < 100; ++b)
        {
            capture.start (true, n);
            // Cleared before each block, so the readouts checked after the loop describe the last
            // block only.
            chain->telemetry.resetReadouts();
            runLoudPathBlock (*chain, s.view (static_cast<std::size_t> (b * n), n), params, truePeak);
            capture.advance (false);
            for (int i = 0; i < n; ++i)
                smallestTrace = std::min (smallestTrace, capture.blockGains[Tessel2::GainReductionCapture::combinedTrace][static_cast<std::size_t> (i)]);
        }
        // 3 dB of reduction alone is a gain of 0.71, clearly below this limit. The two readouts
        // are likewise expected near 3 dB and checked against 2.
        EXPECT_LT (smallestTrace, 0.8f);
        EXPECT_GT (chain->telemetry.gainReductionReadouts[5], 2.0f); // the loud Climiter's reduction
        EXPECT_GT (chain->telemetry.gainReductionReadouts[6], 2.0f); // the clip amount (section or final stage)
        float peak = 0.0f;
        for (std::size_t i = 0; i < s.size(); ++i)
            peak = std::max (peak, std::abs (s.ch[0][i]));
        // The path works in place, so s now holds the output. The drive alone would have taken the
        // sine to about 1.99.
        EXPECT_LE (peak, 1.0f);
    }
}

} // namespace loud_stage_test
