// The first edition's upsampling stage: the engine's readiness, the Loud flag, the saturation
// capture's start, and the pre-saturation copy (one oversampled sample late when oversampled).

#include "legacy/tessel/UpsamplingStage.h"

#include "tests/legacy/tessel/LegacyStageEngine.h"
#include "tests/legacy/tessel/SaturationCaptureSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace upsampling_stage_test
{

namespace
{
using t2test::legacy::Engine;
using tessel2_legacy_tessel::UpsamplingStage;

// Runs the upsampling stage inside an engine and compares what it returns with what it leaves
// behind: the outcome, the oversampled view, the sink's record and the copy in the first scratch
// band. A block of n samples gives a view of n << factorLog2 samples. When oversampled, the last
// sample of one view opens the copy of the next call, so blocks must run in order on one engine.
// Seeded noise makes runs repeatable and makes a shift by one sample visible, since neighbouring
// values differ.
core::dsp::DspBuffer noiseBlock (int channels, int n, unsigned seed)
{
    core::dsp::DspBuffer block;
    block.setSize (channels, n);
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            block.getWritePointer (c)[i] = noise (rng);
    return block;
}

TEST (LegacyUpsamplingStage, LoudIsEnabledUnlessItsSwitchIsOffOrTheMonitorDims)
{
    struct Case
    {
        float loudOn;
        int monitorMode;
        bool enabled;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The switch counts as on at 0.5 and for a NaN, not just at 1. Of the monitor modes tried, 1
    // turns Loud off even with its switch on, while 2, 4 and 5 leave it enabled.
    for (const auto& c : { Case { 1.0f, 0, true }, Case { 0.0f, 0, false }, Case { nan, 0, true }, Case { 1.0f, 1, false },
                           Case { 1.0f, 2, true }, Case { 1.0f, 5, true }, Case { 0.5f, 4, true } })
        EXPECT_EQ (UpsamplingStage::loudEnabled (c.loudOn, c.monitorMode), c.enabled) << c.loudOn << ", mode " << c.monitorMode;
}

TEST (LegacyUpsamplingStage, WithoutAnUpsamplingEngineTheBlockEndsHere)
{
    Engine e (2);
    e.at (48000.0, 64);
    // Dropped only after the engine has been prepared, so that this absence is what leads to
    // notReady.
    e->upsamplingEngine.reset();
    t2test::legacy::SaturationCaptureSink sink;
    auto main = noiseBlock (2, 64, 1);
    // A copy is needed because the stage receives main itself and could write to it.
    const auto before = std::vector<float> (main.getReadPointer (0), main.getReadPointer (0) + 64);
    const auto result = UpsamplingStage::process (*e, main, &sink, 1.0f, 0);
    EXPECT_EQ (result.outcome, UpsamplingStage::Outcome::notReady);
    // Readiness has to be settled before the sink is told anything, or a capture would begin for a
    // block that never reaches the saturation.
    EXPECT_TRUE (sink.begins.empty());
    EXPECT_EQ (std::vector<float> (main.getReadPointer (0), main.getReadPointer (0) + 64), before);
}

TEST (LegacyUpsamplingStage, TheCaptureStartsWithTheOversampledViewTheFactorAndTheThickSwitch)
{
    for (const std::uint64_t factorLog2 : { 0u, 2u, 3u })
        for (const bool thick : { false, true })
        {
            Engine e (factorLog2);
            e.at (44100.0, 128);
            t2test::legacy::setSwitch (*e.parameters.thick, thick);
            t2test::legacy::SaturationCaptureSink sink;
            // The engine is prepared for 128 samples but gets 100, so the reported length must
            // follow the block: at factorLog2 2 it is 400, not 512.
            auto main = noiseBlock (2, 100, 2);
            const auto result = UpsamplingStage::process (*e, main, &sink, 1.0f, 0);
            ASSERT_EQ (result.outcome, UpsamplingStage::Outcome::runOversampledSection);
            EXPECT_TRUE (result.loudEnabled);
            // One call reports one start, whatever the number of channels.
            ASSERT_EQ (sink.begins.size(), 1u);
            EXPECT_EQ (sink.begins[0].samples, 100 << factorLog2);
            EXPECT_EQ (sink.begins[0].channels, 2);
            EXPECT_EQ (sink.begins[0].factorLog2, static_cast<int> (factorLog2));
            EXPECT_EQ (sink.begins[0].thick, thick);
            EXPECT_EQ (result.oversampled.getNumSamples(), 100 << factorLog2);

            // Without a sink nothing is reported, and the stage runs just the same.
            EXPECT_EQ (UpsamplingStage::process (*e, main, nullptr, 0.0f, 0).outcome, UpsamplingStage::Outcome::runOversampledSection);
        }
}

TEST (LegacyUpsamplingStage, ThePreSaturationCopyLagsOneSampleWhenOversampledAndStartsFromZero)
{
    for (const std::uint64_t factorLog2 : { 0u, 1u, 2u, 3u })
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (testing::Message() << "factorLog2 " << factorLog2 << ", " << channels << " channels");
            Engine e (factorLog2);
            e.at (48000.0, 64, channels);
            // The stage writes the pre-saturation copy into this scratch band. The reference stays
            // bound across the loop, so each pass reads what the latest call left there.
            const auto& copy = e->threeBandScratch.bands[0];
            float previousLast = 0.0f;
            for (int b = 0; b < 4; ++b)
            {
                // The third block is short. At factorLog2 2 it gives 68 samples, so the fourth
                // copy must open with sample 67 of that view and not with the last one of a full
                // block of 256. A new seed for each block keeps a stale copy from matching.
                auto main = noiseBlock (channels, b == 2 ? 17 : 64, 10u + static_cast<unsigned> (b));
                const auto result = UpsamplingStage::process (*e, main, nullptr, 1.0f, 0);
                ASSERT_EQ (result.outcome, UpsamplingStage::Outcome::runOversampledSection);
                const auto& up = result.oversampled;
                const int n = up.getNumSamples();
                for (int c = 0; c < channels; ++c)
                {
                    const float* x = up.getReadPointer (c);
                    const float* p = copy.getReadPointer (c);
                    if (factorLog2 == 0)
                    {
                        // Without oversampling there is no lag, not even at the start of a block.
                        for (int i = 0; i < n; ++i)
                            ASSERT_EQ (p[i], x[i]) << i;
                        continue;
                    }
                    if (b == 0)
                    {
                        EXPECT_EQ (p[0], 0.0f) << "the first sample after a reset";
                    }
                    else if (c == 0)
                    {
                        EXPECT_EQ (p[0], previousLast) << "the lag runs across blocks";
                    }
                    // Starts at 1 because the first sample has no predecessor in this view and was
                    // checked against the previous block above.
                    for (int i = 1; i < n; ++i)
                        ASSERT_EQ (p[i], x[i - 1]) << i;
                }
                // Taken after the comparisons, which still need the value from the block before,
                // and ahead of the next call, which produces a new view. It holds channel 0, hence
                // the condition on c above.
                previousLast = up.getReadPointer (0)[n - 1];
            }
        }
}

TEST (LegacyUpsamplingStage, AnEngineResetStartsTheCopyFromZeroAgain)
{
    Engine e (2);
    e.at (44100.0, 64);
    auto main = noiseBlock (2, 64, 3);
    (void) UpsamplingStage::process (*e, main, nullptr, 1.0f, 0);
    // The noise has left a held sample and filter history behind. The reset must clear both, or
    // the silence that follows would open with the old sample or with the filters ringing out.
    e->reset();
    auto silence = noiseBlock (2, 64, 4);
    // Only the shape of the noise block is kept; its samples become zero.
    silence.clear();
    (void) UpsamplingStage::process (*e, silence, nullptr, 1.0f, 0);
    // The copy is checked over the whole oversampled length, four times 64, because leftover
    // filter history could show up later than the first sample.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4 * 64; ++i)
            ASSERT_EQ (e->threeBandScratch.bands[0].getReadPointer (c)[i], 0.0f);
}
} // namespace

} // namespace upsampling_stage_test
