// The final stage's mode switch (warm-up, crossfade, immediate changes, the missing fade
// buffer), the loud set-up on a true-peak toggle, and the loud path's allocation freedom.

#include "LoudPathTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace loud_final_stage_switch_test
{

using namespace t2test::loud;
using Tessel2::finalStageClipper;
using Tessel2::finalStageDelayOnly;
using Tessel2::finalStageTruePeak;

namespace
{
/** Material well over full scale, so that the clipper's output differs from the delay's. */
Stereo loudNoise (std::size_t length, unsigned seed)
{
    // The seed fixes the noise within a build, so each run of a test compares the same samples.
    Stereo s (length);
    std::mt19937 generator (seed);
    std::normal_distribution<float> gauss;
    // One generator runs on through channel 0 and then channel 1, so the two channels carry
    // different noise and a mix-up between them would show.
    for (auto& ch : s.ch)
        for (auto& v : ch)
            v = 0.9f * gauss (generator);
    return s;
}

// Fields not set here keep their defaults, among them limitDb and releaseHold; a test that needs
// those sets them on the returned value.
Tessel2::LoudParameters params (bool loudOn, bool tapeOn = false)
{
    Tessel2::LoudParameters p;
    p.loudOn = loudOn;
    p.smoothOn = true;
    p.tapeOn = tapeOn;
    return p;
}

/** Drives only the final stage with its switch, block by block; `loudAt` gives "loud_on" for a
    block, `truePeakAt` the true-peak flag. */
template <typename LoudAt, typename TruePeakAt, typename AfterBlock>
void runFinalStage (Tessel2::NormalProcessor& chain, Stereo& signal, int n, LoudAt loudAt, TruePeakAt truePeakAt, bool tapeOn,
                    AfterBlock afterBlock)
{
    // Only whole blocks run. A tail shorter than n stays as raw input: 3808 samples at n = 64 give
    // 59 blocks and leave 32 samples untouched. Signals that are compared must therefore start
    // from the same material and have the same length.
    for (std::size_t start = 0, b = 0; start + static_cast<std::size_t> (n) <= signal.size(); start += static_cast<std::size_t> (n), ++b)
    {
        // The settings have to be in the chain before the switch runs, because that call receives
        // only the true-peak flag. Since the whole struct is replaced for each block, changes a
        // test made to other fields of loudParams are lost here.
        chain.loudParams = params (loudAt (b), tapeOn);
        chain.processFinalStageSwitch (signal.view (start, n), truePeakAt (b));
        afterBlock (b);
    }
}

const auto never = [] (std::size_t) { return false; };
const auto nothing = [] (std::size_t) {};
} // namespace

TEST (LoudFinalStageSwitch, LoudToggleWarmsUpThenCrossfadesLinearlyOntoTheNewMode)
{
    // The expected lengths are 10 ms of warm-up and 25 ms of crossfade, counted at the base rate
    // for both choices. At 44100 Hz the fade is 1102.5 samples, which the stage rounds up to 1103.
    struct Case
    {
        int choice;
        double rate;
        std::int64_t warmUp, fade;
    };
    const Case cases[] = { { 0, 44100.0, 441, 1103 }, { 1, 48000.0, 480, 1200 } };
    for (const auto& c : cases)
        for (const bool on : { true, false })
        {
            SCOPED_TRACE (std::to_string (c.rate) + (on ? ", switched on" : ", switched off"));
            const int n = blockLengthFor (c.choice);
            // The toggle falls on a block boundary, because the settings change only between
            // blocks: sample 7 * 16 = 112 for choice 0 and 7 * 64 = 448 for choice 1.
            const std::size_t toggleBlock = 7;
            const std::size_t toggleAt = toggleBlock * static_cast<std::size_t> (n);
            const std::size_t length = toggleAt + 2 * static_cast<std::size_t> (c.warmUp + c.fade);

            // The two reference chains stay in one mode from the first sample on, so their outputs
            // are what the switching chain should play before and after the change, and the two
            // ends of its crossfade.
            auto switching = makeChain (c.choice, c.rate, 2, params (! on));
            auto oldMode = makeChain (c.choice, c.rate, 2, params (! on));
            auto newMode = makeChain (c.choice, c.rate, 2, params (on));
            EXPECT_EQ (switching->finalStageRecord.warmupLength, c.warmUp);
            EXPECT_EQ (switching->finalStageRecord.fadeLength, c.fade);

            auto s = loudNoise (length, 11);
            // The copies must be made before anything runs, as processing overwrites the signal in
            // place.
            auto a = s, b = s;
            // Puts the holds at values other than -100 dB, so that the reset checked below can be
            // told from holds that were never touched.
            switching->telemetry.raisePeakHolds (-3.0f, -2.0f);
            // Stays -1 until the first block at or after the toggle that ends with no change under
            // way. Without the block condition, block 0 would be recorded, since nothing is
            // changing then either. For choice 0 the expected block is (112 + 1544 - 1) / 16 =
            // 103.
            std::int64_t completedAtBlock = -1;
            runFinalStage (*switching, s, n, [&] (std::size_t blk) { return blk >= toggleBlock ? on : ! on; }, never, false,
                           [&] (std::size_t blk) {
                               if (completedAtBlock < 0 && blk >= toggleBlock && ! switching->finalStageRecord.isChanging())
                                   completedAtBlock = static_cast<std::int64_t> (blk);
                           });
            runFinalStage (*oldMode, a, n, [&] (std::size_t) { return ! on; }, never, false, nothing);
            runFinalStage (*newMode, b, n, [&] (std::size_t) { return on; }, never, false, nothing);

            EXPECT_EQ (switching->finalStageRecord.currentMode, on ? finalStageClipper : finalStageDelayOnly);
            // The change ends in the block that holds its last crossfade sample.
            EXPECT_EQ (completedAtBlock, static_cast<std::int64_t> ((toggleAt + static_cast<std::size_t> (c.warmUp + c.fade) - 1) / static_cast<std::size_t> (n)));
            // The output meter starts afresh after the change.
            EXPECT_EQ (switching->telemetry.outputPeakHoldDb.load(), -100.0f);
            EXPECT_EQ (switching->telemetry.outputTruePeakHoldDb.load(), -100.0f);

            for (int ch = 0; ch < 2; ++ch)
            {
                const auto& y = s.ch[static_cast<std::size_t> (ch)];
                const auto& yOld = a.ch[static_cast<std::size_t> (ch)];
                const auto& yNew = b.ch[static_cast<std::size_t> (ch)];
                // Exact equality: during warm-up the new mode may run, but nothing of it may reach
                // the output.
                for (std::size_t i = 0; i < toggleAt + static_cast<std::size_t> (c.warmUp); ++i)
                    ASSERT_EQ (y[i], yOld[i]) << "before the crossfade, sample " << i;
                for (std::int64_t k = 0; k < c.fade; ++k)
                {
                    // The weight t starts at 1 / fade, not at 0, and reaches exactly 1 at k = fade
                    // - 1. The first crossfade sample thus already holds a little of the new mode,
                    // and the last holds nothing else.
                    const auto i = toggleAt + static_cast<std::size_t> (c.warmUp + k);
                    const auto t = static_cast<float> (static_cast<double> (k + 1) / static_cast<double> (c.fade));
                    const float expected = (1.0f - t) * yOld[i] + t * yNew[i];
                    // The tolerance covers float rounding in the mix and grows with the expected
                    // value, since the delay's output can lie well above 1.
                    ASSERT_NEAR (y[i], expected, 2.0e-7f * std::max (1.0f, std::abs (expected))) << "crossfade sample " << k;
                }
                // At t = 1 the old mode's share is zero, so this sample can be compared exactly.
                EXPECT_EQ (y[toggleAt + static_cast<std::size_t> (c.warmUp + c.fade) - 1],
                           yNew[toggleAt + static_cast<std::size_t> (c.warmUp + c.fade) - 1]);
                for (std::size_t i = toggleAt + static_cast<std::size_t> (c.warmUp + c.fade); i < length; ++i)
                    ASSERT_EQ (y[i], yNew[i]) << "after the crossfade, sample " << i;
            }
        }
}

TEST (LoudFinalStageSwitch, TapeOnSwitchesToTheClipperAtOnceButStillCrossfadesBack)
{
    const int n = 16;
    auto chain = makeChain (0, 48000.0, 2, params (false, true));
    auto s = loudNoise (16 * 400, 4);
    std::vector<std::int32_t> current;
    runFinalStage (*chain, s, n, [] (std::size_t b) { return b >= 10 && b < 200; }, never, true,
                   [&] (std::size_t) { current.push_back (chain->finalStageRecord.currentMode); });
    // Block 10 is the first with loud_on set and must already end in clipper mode; a crossfaded
    // switch would still report the delay there.
    for (std::size_t b = 10; b < 200; ++b)
        ASSERT_EQ (current[b], finalStageClipper) << b;
    // Starts at sample 160, the first of block 10, so a single unclipped sample at the switch
    // itself would fail.
    for (std::size_t i = 160; i < 16 * 200; ++i)
        ASSERT_LE (std::abs (s.ch[0][i]), 1.0f) << i;
    // Back to the delay: the clipper stays heard for warm-up plus crossfade (480 + 1200 samples).
    const std::size_t done = (200 * 16 + 480 + 1200 - 1) / 16; // the block of the last crossfade sample
    // The last crossfade sample is 3200 + 1680 - 1 = 4879, which lies in block 304. The mode is
    // read after each block, so block 303 still reports the clipper and block 304 the delay.
    EXPECT_EQ (current[200], finalStageClipper);
    EXPECT_EQ (current[done - 1], finalStageClipper);
    EXPECT_EQ (current[done], finalStageDelayOnly);
}

TEST (LoudFinalStageSwitch, TruePeakTakesOverAtOnceAndAChangeUnderWayCompletesFirst)
{
    const int n = 64;
    auto chain = makeChain (1, 48000.0, 2, params (false));
    auto s = loudNoise (64 * 200, 6);
    std::vector<std::int32_t> current, target;
    // "loud_on" on at block 2, off again at block 5 (inside the warm-up), true peak at block 120.
    runFinalStage (*chain, s, n, [] (std::size_t b) { return b >= 2 && b < 5; }, [] (std::size_t b) { return b >= 120; }, false,
                   [&] (std::size_t) {
                       current.push_back (chain->finalStageRecord.currentMode);
                       target.push_back (chain->finalStageRecord.targetMode);
                   });
    // The change starts at sample 128 and its last sample is 1807, in block 28. Its warm-up covers
    // 7.5 blocks, so loud_on falls at block 5 with only three of them done.
    const std::size_t firstDone = (2 * 64 + 480 + 1200 - 1) / 64; // the change to the clipper completes
    // The target stays on the clipper although loud_on is off again from block 5: a running change
    // is not redirected or cancelled.
    for (std::size_t b = 2; b < firstDone; ++b)
    {
        ASSERT_EQ (current[b], finalStageDelayOnly) << b;
        ASSERT_EQ (target[b], finalStageClipper) << b;
    }
    EXPECT_EQ (current[firstDone], finalStageClipper);
    // Then the change back, taken up in the next block.
    EXPECT_EQ (target[firstDone + 1], finalStageDelayOnly);
    // The way back starts at block 29 and takes the full 1680 samples again, ending in block 55.
    // That leaves the stage settled in delay mode long before true peak comes on at block 120.
    const std::size_t secondDone = ((firstDone + 1) * 64 + 480 + 1200 - 1) / 64;
    EXPECT_EQ (current[secondDone - 1], finalStageClipper);
    EXPECT_EQ (current[secondDone], finalStageDelayOnly);
    EXPECT_EQ (current[119], finalStageDelayOnly);
    EXPECT_EQ (current[120], finalStageTruePeak);
    EXPECT_EQ (target[120], finalStageTruePeak);
}

TEST (LoudFinalStageSwitch, WithoutTheFadeBufferNoBlockLeavesUnprocessed)
{
    for (const bool channelMismatch : { false, true })
    {
        SCOPED_TRACE (channelMismatch ? "fade buffer of another channel count" : "fade buffer taken away");
        const int n = 16;
        auto chain = makeChain (0, 48000.0, 2, params (false));
        // One channel cannot hold the chain's two, so the buffer is present but does not fit. Both
        // cases must fall back to a change without a crossfade.
        if (channelMismatch)
            chain->finalStageRecord.fadeBuffer.setSize (1, n);
        else
            chain->finalStageRecord.fadeBufferPresent = false;
        auto s = loudNoise (16 * 100, 8);
        // Raises the deviation from 0.9 to 1.8, so that a block passed on unclipped would almost
        // surely exceed full scale.
        for (auto& ch : s.ch)
            for (auto& v : ch)
                v *= 2.0f;
        std::vector<std::int32_t> current;
        runFinalStage (*chain, s, n, [] (std::size_t b) { return b >= 10 && b < 60; }, never, false,
                       [&] (std::size_t) { current.push_back (chain->finalStageRecord.currentMode); });
        EXPECT_EQ (current[9], finalStageDelayOnly);
        EXPECT_EQ (current[10], finalStageClipper);
        EXPECT_EQ (current[60], finalStageDelayOnly);
        // Channel 1 is the one the single-channel fade buffer has no room for.
        for (std::size_t i = 16 * 10; i < 16 * 60; ++i)
            ASSERT_LE (std::abs (s.ch[1][i]), 1.0f) << i;
    }
}

TEST (LoudSetUp, ATruePeakToggleReArmsThePathThatNowRuns)
{
    for (const int choice : { 0, 1 })
    {
        SCOPED_TRACE (choice);
        const int n = blockLengthFor (choice);
        auto p = params (true);
        p.limitDb = 9.0f;
        p.releaseHold = 85.0f;
        auto chain = makeChain (choice, 48000.0, 2, p);
        auto s = loudNoise (static_cast<std::size_t> (n) * 40, 2);
        // These blocks run with true peak off, so the set-up has last seen false and the call with
        // true below counts as a toggle.
        for (int b = 0; b < 20; ++b)
            runLoudPathBlock (*chain, s.view (static_cast<std::size_t> (b * n), n), p, false);
        ASSERT_EQ (chain->finalStageRecord.currentMode, finalStageClipper);

        // Ramps under way on the oversampled path, then the flag turns on.
        chain->limitGainOversampled->targetGain = 0.25f;
        // Gain, countdown and Presence level are pushed off their settled values by hand;
        // otherwise the checks after the set-up could pass without any re-arming.
        chain->limitGainOversampled->countdown = 100;
        chain->presenceLevelOversampled->setTargetValue (0.1f);
        chain->prepareLoudStage (true);
        // 9 dB is a gain of about 2.818, the limitDb set above, and not the 0.25 planted as a
        // target.
        const float g = std::pow (10.0f, 9.0f / 20.0f);
        EXPECT_NEAR (chain->limitGainOversampled->currentGain, g, 1.0e-6f);
        EXPECT_EQ (chain->limitGainOversampled->targetGain, chain->limitGainOversampled->currentGain);
        EXPECT_EQ (chain->limitGainOversampled->countdown, 0);
        EXPECT_FALSE (chain->presenceLevelOversampled->isSmoothing());
        EXPECT_FLOAT_EQ (chain->presenceLevelOversampled->getCurrentValue(), 0.5f);
        EXPECT_EQ (chain->loudLimiterOversampled->getTotalSamples(), 0);
        EXPECT_EQ (chain->finalStageRecord.currentMode, finalStageTruePeak);
        EXPECT_EQ (chain->finalStageRecord.targetMode, finalStageTruePeak);
        EXPECT_TRUE (chain->loudSetupTruePeak);

        // The first block runs the new path with all of that in place.
        Tessel2::OversampledStageContext context { chain.get(), false, true };
        // The flag goes into the chain as well as the context, as in runLoudPathBlock. The set-up
        // is not called again, so the block has to run on what the call above left behind.
        chain->truePeak = true;
        chain->processOversampledSection (s.view (static_cast<std::size_t> (20 * n), n), chain->chainFactorIndex, context);
        EXPECT_NEAR (chain->limitGainOversampled->currentGain, g, 1.0e-6f);
        EXPECT_GT (chain->loudLimiterOversampled->getTotalSamples(), 0);

        // An unchanged flag leaves every ramp running.
        chain->limitGainBase->targetGain = 0.5f;
        chain->limitGainBase->countdown = 77;
        chain->presenceLevelBase->setTargetValue (0.2f);
        // This count comes from the oversampled limiter and is above zero after the block just
        // run, so a second reset would show as a drop to 0.
        const auto baseSamples = chain->loudLimiterOversampled->getTotalSamples();
        chain->prepareLoudStage (true);
        EXPECT_EQ (chain->limitGainBase->countdown, 77);
        EXPECT_TRUE (chain->presenceLevelBase->isSmoothing());
        EXPECT_EQ (chain->loudLimiterOversampled->getTotalSamples(), baseSamples);

        // Off again with "loud_on" off: straight to the delay, which starts empty.
        chain->loudParams = params (false);
        chain->prepareLoudStage (false);
        EXPECT_EQ (chain->finalStageRecord.currentMode, finalStageDelayOnly);
        // With loud_on off the gain settles at 1, and the countdown of 77 planted above has to be
        // gone.
        EXPECT_EQ (chain->limitGainBase->currentGain, 1.0f);
        EXPECT_EQ (chain->limitGainBase->countdown, 0);
        // A constant input of 1 exposes the two-sample delay: two zeros, then the first 1. Samples
        // left over from earlier blocks would appear in place of the zeros.
        Stereo ones (static_cast<std::size_t> (n));
        for (auto& ch : ones.ch)
            std::fill (ch.begin(), ch.end(), 1.0f);
        chain->processFinalStageSwitch (ones.view (0, n), false);
        EXPECT_EQ (ones.ch[0][0], 0.0f);
        EXPECT_EQ (ones.ch[0][1], 0.0f);
        EXPECT_EQ (ones.ch[0][2], 1.0f);
    }
}

TEST (LoudPath, AllocatesNothingOverTheLoudStageEveryFinalModeAndTheSwitches)
{
    for (const int choice : { 0, 1, 2 })
    {
        SCOPED_TRACE (choice);
        const int n = blockLengthFor (choice);
        auto p = params (true);
        p.limitDb = 12.0f;
        // The chain, the noise and the first capture start come before the counter is created, so
        // their allocations are not counted.
        auto chain = makeChain (choice, 48000.0, 2, p);
        auto s = loudNoise (static_cast<std::size_t> (n) * 64, 3);
        chain->telemetry.grCapture.start (true, n);
        // Sanitizer builds give the 64-sample chains the Fast chain's schedule in samples: a
        // quarter of the blocks, each switch four times as often (a loud_on toggle still lets
        // the 35 ms warm-up and crossfade finish).
#ifdef T2_SANITIZED
        const int scale = n / 16;
#else
        // Unscaled, loud_on holds for 150 blocks, which at n = 16 is 2400 samples and more than
        // the 1680 a change takes. With a scale of 4 it holds for 37 blocks of 64, or 2368
        // samples.
        constexpr int scale = 1;
#endif
        const t2test::AllocationCounter counter;
        for (int b = 0; b < 800 / scale; ++b)
        {
            // loud_on toggles (crossfaded switches), true peak toggles (mode 2), Presence moves.
            p.loudOn = (b / (150 / scale)) % 2 == 0;
            p.releaseHold = (b / (90 / scale)) % 2 == 0 ? 50.0f : 90.0f;
            // Off for the first of three 40-block spans and on for the next two, which puts the
            // kernel's own fades at other blocks than the loud_on toggles.
            p.smoothOn = (b / (40 / scale)) % 3 != 0;
            // Unscaled, true peak is on for blocks 300 to 599 only, so the run covers a switch
            // into that mode and one out of it.
            const bool truePeak = (b / (300 / scale)) % 2 == 1;
            chain->telemetry.grCapture.start (true, n);
            // The 64 blocks of noise are reused in a ring and processed in place, so from block 64
            // on the input is the output of an earlier pass.
            runLoudPathBlock (*chain, s.view (static_cast<std::size_t> ((b % 64) * n), n), p, truePeak);
            chain->telemetry.grCapture.advance (false);
        }
        EXPECT_EQ (counter.allocations(), 0u);
    }
}

} // namespace loud_final_stage_switch_test
