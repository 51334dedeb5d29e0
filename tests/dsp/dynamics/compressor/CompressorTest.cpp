/*
 * Checks the per-sample gains that Compressor derives from a block's level, through a static curve
 * in dB and attack and release smoothing. referenceCurve and hand-worked figures give the settled
 * values, and one-pole formulas give the way there. Each channel's gain state, kept in dB, carries
 * from one computeGains call to the next; some tests follow it across blocks, others use zero
 * times to see the curve at once. Further tests cover non-finite samples, a new sample rate and
 * memory use.
 */
#include "dsp/dynamics/compressor/Compressor.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace compressor_test
{

using core::dsp::Compressor;
using core::dsp::DspBuffer;

namespace
{
std::shared_ptr<core::SpecWrapper> makeSpec (int maxBlock = 256, double rate = 48000.0)
{
    return std::make_shared<core::SpecWrapper> (maxBlock, 2, rate);
}

DspBuffer constantBlock (int channels, int n, std::vector<float> levels)
{
    DspBuffer block;
    block.setSize (channels, n);
    // levels is indexed without a check, so it needs an entry for each channel.
    for (int c = 0; c < channels; ++c)
        std::fill_n (block.getWritePointer (c), n, levels[static_cast<std::size_t> (c)]);
    return block;
}

float toDb (float gain)
{
    return 20.0f * std::log10 (gain);
}

/** The static curve written out from its definition: a quadratic knee of width W around the
    threshold, slope 1/ratio - 1 above it (-1 for an infinite ratio). */
double referenceCurve (double level, double threshold, double ratio, double knee)
{
    const double slope = ratio > 0.0 ? 1.0 / ratio - 1.0 : -1.0;
    const double o = level - threshold;
    // With a knee of 0 either this test or the next one holds, so the division by the knee isn't
    // reached. Inside a knee, level -18 with threshold -20, ratio 3 and knee 6 gives o = 2 and
    // -2/3 x 25 / 12, about -1.389 dB.
    if (o <= -knee / 2)
        return 0.0;
    if (o > knee / 2)
        return slope * o;
    return slope * (o + knee / 2) * (o + knee / 2) / (2.0 * knee);
}
} // namespace

// Zero attack and release times: the gain is the static curve at once.
TEST (Compressor, SteadyGainFollowsTheStaticCurve)
{
    struct Case { double levelDb, threshold, ratio, knee, expectedDb; };
    for (const auto& c : { Case { 10.0, 0.0, 4.0, 0.5, -7.5 },     // slope -0.75 x 10 dB
                           Case { 10.0, 0.0, 0.0, 0.5, -10.0 },    // infinite: held at the threshold
                           Case { 10.0, 0.0, -3.0, 0.5, -10.0 },   // negative counts as infinite
                           Case { -6.0, -20.0, 2.0, 6.0, -7.0 },
                           Case { -20.0, -20.0, 2.0, 6.0, -0.375 }, // knee centre: slope x W / 8
                           Case { -23.0, -20.0, 2.0, 6.0, 0.0 },   // lower knee edge
                           Case { -18.0, -20.0, 3.0, 6.0, referenceCurve (-18.0, -20.0, 3.0, 6.0) },
                           Case { -30.0, -20.0, 2.0, 6.0, 0.0 } })
    {
        Compressor<float> compressor (makeSpec());
        compressor.setThreshold (c.threshold);
        compressor.setRatio (c.ratio);
        compressor.setKneeWidth (c.knee);
        compressor.setAttackTime (0.0);
        compressor.setReleaseTime (0.0);
        const auto amplitude = static_cast<float> (std::pow (10.0, c.levelDb / 20.0));
        // The second channel is the first one negated, so equal gains show that the level comes
        // from the magnitude.
        const auto input = constantBlock (2, 64, { amplitude, -amplitude });
        const auto gains = compressor.computeGains (input, 2, 64);
        ASSERT_EQ (gains.getNumChannels(), 2);
        ASSERT_EQ (gains.getNumSamples(), 64);
        // Ties the hand-worked figures to referenceCurve, so a slip in either shows up here and
        // isn't mistaken for a fault of the compressor.
        EXPECT_NEAR (c.expectedDb, referenceCurve (c.levelDb, c.threshold, c.ratio, c.knee), 1e-12);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_NEAR (toDb (gains.getReadPointer (ch)[i]), c.expectedDb, 1e-4) << c.levelDb << " dB, ratio " << c.ratio;
    }
}

TEST (Compressor, SilenceGivesUnityGainAndTheFloorBoundsTheGain)
{
    Compressor<float> compressor (makeSpec());
    compressor.setThreshold (-100.0);
    compressor.setAttackTime (0.0);
    auto gains = compressor.computeGains (constantBlock (2, 32, { 0.0f, 0.0f }), 2, 32);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ (gains.getReadPointer (0)[i], 1.0f); // silence reads -120 dB, below the knee

    compressor.setThreshold (-40.0);
    compressor.setGainFloor (-1.0);
    gains = compressor.computeGains (constantBlock (2, 32, { 1.0f, 0.5f }), 2, 32);
    // Levels of 0 and about -6 dB lie far above the threshold of -40, so both channels are held at
    // the floor, 10^(-1/20) or about 0.891.
    const auto lowest = static_cast<float> (std::pow (10.0, -1.0 / 20.0));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 32; ++i)
            ASSERT_NEAR (gains.getReadPointer (ch)[i], lowest, 1e-6f);
}

TEST (Compressor, OneChannelCountGivesOneGainChannelFromTheFirstInputChannel)
{
    Compressor<float> compressor (makeSpec());
    compressor.setAttackTime (0.0);
    compressor.setReleaseTime (0.0);
    // 0.1 is -20 dB and 10.0 is +20 dB. The first channel stays under the default threshold, so a
    // gain below 1 could come only from the second.
    const auto gains = compressor.computeGains (constantBlock (2, 48, { 0.1f, 10.0f }), 1, 48);
    ASSERT_EQ (gains.getNumChannels(), 1);
    ASSERT_EQ (gains.getNumSamples(), 48);
    for (int i = 0; i < 48; ++i)
        ASSERT_EQ (gains.getReadPointer (0)[i], 1.0f) << "the loud second channel must not count";
}

// A level step from silence: with attack time a the gain in dB approaches its target as
// target x (1 - c^k), c = exp (-1 / (a x samples per ms)); the release back is c_r^k.
TEST (Compressor, GainSmoothingFollowsTheOnePoleTimeConstants)
{
    struct Case { double rate, attackMs, releaseMs; };
    for (const auto& c : { Case { 48000.0, 1.0, 20.0 }, Case { 44100.0, 5.0, 50.0 }, Case { 96000.0, 0.3, 2.0 } })
    {
        Compressor<float> compressor (makeSpec (256, c.rate));
        compressor.setRatio (4.0);
        compressor.setAttackTime (c.attackMs);
        compressor.setReleaseTime (c.releaseMs);
        // At 48 kHz and 1 ms this is exp (-1/48), about 0.9794. After 48 samples the gain has
        // covered 1 - 1/e, about 63 %, of the way to -9 dB, which is some -5.7 dB.
        const double attack = std::exp (-1.0 / (c.attackMs * c.rate / 1000.0));
        const double release = std::exp (-1.0 / (c.releaseMs * c.rate / 1000.0));
        EXPECT_DOUBLE_EQ (compressor.getAttackCoefficient(), attack);
        EXPECT_DOUBLE_EQ (compressor.getReleaseCoefficient(), release);

        const float loud = static_cast<float> (std::pow (10.0, 12.0 / 20.0));
        // The threshold isn't set in this test, so the figure relies on a default of 0 dB: 12 dB
        // over it at slope -0.75 is -9 dB.
        const double target = -0.75 * 12.0;
        // k runs on across the blocks, since the smoothing must not restart at a block edge.
        // Sample k has had k + 1 steps, because the first sample already moves the gain.
        int k = 0;
        for (int block = 0; block < 8; ++block)
        {
            const auto gains = compressor.computeGains (constantBlock (2, 256, { loud, loud }), 2, 256);
            for (int i = 0; i < 256; ++i, ++k)
                ASSERT_NEAR (toDb (gains.getReadPointer (0)[i]), target * (1.0 - std::pow (attack, k + 1)), 2e-3) << k;
        }
        // The attack only approaches its target, so the release is measured from the dB value
        // really reached. Silence then sets the target to 0 dB.
        const double reached = compressor.getGainState (0);
        k = 0;
        for (int block = 0; block < 8; ++block)
        {
            const auto gains = compressor.computeGains (constantBlock (2, 256, { 0.0f, 0.0f }), 2, 256);
            for (int i = 0; i < 256; ++i, ++k)
                ASSERT_NEAR (toDb (gains.getReadPointer (1)[i]), reached * std::pow (release, k + 1), 2e-3) << k;
        }
    }
}

// One bad sample must not poison the gain: its channel gets unity gain for that block and
// starts afresh, and the blocks after it are exactly what a fresh compressor gives them.
TEST (Compressor, NonFiniteInputLeavesLaterBlocksNormal)
{
    const float bad[] = { std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN() };
    for (const float value : bad)
    {
        auto spec = makeSpec (128);
        Compressor<float> compressor (spec);
        // Gets no input until the blocks after the bad one, so there it shows how a channel runs
        // from its initial state.
        Compressor<float> fresh (spec);
        Compressor<float> untouched (spec);
        for (auto* c : { &compressor, &fresh, &untouched })
        {
            c->setThreshold (-20.0);
            c->setRatio (3.0);
            c->setAttackTime (2.0);
            c->setReleaseTime (30.0);
        }

        // Seeded anew for each bad value, so all three rounds run on the same noise.
        std::mt19937 generator (5);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        auto randomBlock = [&] {
            DspBuffer block;
            block.setSize (2, 128);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 128; ++i)
                    block.getWritePointer (ch)[i] = noise (generator);
            return block;
        };

        for (int b = 0; b < 4; ++b)
        {
            const auto block = randomBlock();
            (void) compressor.computeGains (block, 2, 128);
            (void) untouched.computeGains (block, 2, 128);
        }

        auto poisoned = randomBlock();
        // The bad sample sits inside the block. The 40 samples before it are ordinary noise, yet
        // they must get unity gain too, as the whole channel is replaced for this block.
        poisoned.getWritePointer (0)[40] = value;
        const auto gains = compressor.computeGains (poisoned, 2, 128);
        std::vector<float> rightGains (gains.getReadPointer (1), gains.getReadPointer (1) + 128);
        const auto expectedRight = untouched.computeGains (poisoned, 2, 128);
        for (int i = 0; i < 128; ++i)
        {
            ASSERT_EQ (gains.getReadPointer (0)[i], 1.0f) << value;
            ASSERT_EQ (rightGains[static_cast<std::size_t> (i)], expectedRight.getReadPointer (1)[i]) << "the other channel carries on";
        }
        // The state is in dB, so 0 means unity gain.
        EXPECT_EQ (compressor.getGainState (0), 0.0f);

        for (int b = 0; b < 6; ++b)
        {
            const auto block = randomBlock();
            const auto got = compressor.computeGains (block, 2, 128);
            std::vector<float> left (got.getReadPointer (0), got.getReadPointer (0) + 128);
            // A channel count of 1 makes fresh work from the first input channel alone, the one
            // that was spoiled in compressor. Exact equality shows that this channel kept nothing
            // from the blocks up to the bad sample.
            const auto want = fresh.computeGains (block, 1, 128);
            for (int i = 0; i < 128; ++i)
            {
                ASSERT_TRUE (std::isfinite (left[static_cast<std::size_t> (i)]));
                ASSERT_EQ (left[static_cast<std::size_t> (i)], want.getReadPointer (0)[i]) << value << " block " << b << " sample " << i;
            }
        }
        EXPECT_LT (compressor.getGainState (0), -1.0f) << "the gain is working again, not stuck at its floor";
        EXPECT_GT (compressor.getGainState (0), -60.0f);
    }
}

TEST (Compressor, SpecChangeRederivesCoefficientsAndResetsTheGain)
{
    auto spec = makeSpec (64, 48000.0);
    Compressor<float> compressor (spec);
    compressor.setAttackTime (1.0);
    compressor.setReleaseTime (10.0);
    (void) compressor.computeGains (constantBlock (2, 64, { 4.0f, 4.0f }), 2, 64);
    EXPECT_LT (compressor.getGainState (0), 0.0f);

    // Only the shared spec is touched, and the compressor must follow without a call of its own.
    // The 1 ms and 10 ms times now span 96 and 960 samples.
    spec->prepare (512, 2, false, 96000.0);
    EXPECT_DOUBLE_EQ (compressor.getAttackCoefficient(), std::exp (-1.0 / 96.0));
    EXPECT_DOUBLE_EQ (compressor.getReleaseCoefficient(), std::exp (-1.0 / 960.0));
    EXPECT_EQ (compressor.getGainState (0), 0.0f);
    EXPECT_EQ (compressor.getGainState (1), 0.0f);
    EXPECT_EQ (compressor.computeGains (constantBlock (2, 512, { 0.0f, 0.0f }), 2, 512).getNumSamples(), 512);
}

TEST (Compressor, ComputingGainsAllocatesNothing)
{
    auto spec = makeSpec (256);
    Compressor<float> compressor (spec);
    const auto input = constantBlock (2, 256, { 0.8f, -0.3f });
    // Counting starts once the spec, compressor and input exist, so only the setters and
    // computeGains are measured.
    t2test::AllocationCounter counter;
    for (int i = 0; i < 50; ++i)
    {
        // Each round changes all five settings, starting at ratio 1 with zero times and knee.
        // Block lengths jump about but stay within the prepared 256: round 7 uses 1 + 259 % 256 =
        // 4 samples.
        compressor.setThreshold (-10.0 - i);
        compressor.setRatio (1.0 + i);
        compressor.setAttackTime (0.5 * i);
        compressor.setReleaseTime (3.0 * i);
        compressor.setKneeWidth (0.1 * i);
        (void) compressor.computeGains (input, 1 + i % 2, 1 + (i * 37) % 256);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

// The chain's band gain signals at two points of the curve, written out from its definition:
// 20 dB over the threshold at ratio 4 with a hard knee and instant attack is 20 (1/4 - 1) dB
// from the first sample on; at the threshold inside an 18 dB knee it is slope (W/2)^2 / (2 W).
TEST (Compressor, BandGainSignalsAtTheHardKneeAndInsideAWideKnee)
{
    struct Case
    {
        double overThresholdDb, ratio, knee, expectedDb;
    };
    // At the threshold in an 18 dB knee the curve is slope x 81 / 36, or 2.25 times the slope:
    // -1.6875 dB at ratio 4. The last case sits on a hard corner, where the gain must still be
    // unity.
    for (const auto& c : { Case { 20.0, 4.0, 0.0, -15.0 }, Case { 0.0, 4.0, 18.0, -0.75 * 2.25 }, Case { 0.0, 2.0, 18.0, -0.5 * 2.25 },
                           Case { 0.0, 4.0, 0.0, 0.0 } })
    {
        Compressor<float> compressor (makeSpec());
        constexpr double threshold = -24.0;
        compressor.setThreshold (threshold);
        compressor.setRatio (c.ratio);
        compressor.setKneeWidth (c.knee);
        compressor.setAttackTime (0.0);
        compressor.setReleaseTime (80.0); // never used: the gain only falls
        EXPECT_NEAR (c.expectedDb, referenceCurve (threshold + c.overThresholdDb, threshold, c.ratio, c.knee), 1e-12);

        // The level in dB from the float sample, as the detector sees it.
        const auto amplitude = static_cast<float> (std::pow (10.0, (threshold + c.overThresholdDb) / 20.0));
        // Rounding the amplitude to float shifts the level slightly, and at a hard corner it may
        // land just above the threshold. Taking the curve at the rounded level keeps that shift
        // out of the tight relative tolerance of 2e-6.
        const double heard = 20.0 * std::log10 (static_cast<double> (amplitude));
        const double expected = std::pow (10.0, referenceCurve (heard, threshold, c.ratio, c.knee) / 20.0);
        const auto gains = compressor.computeGains (constantBlock (2, 16, { amplitude, -amplitude }), 2, 16);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 16; ++i)
                ASSERT_NEAR (gains.getReadPointer (ch)[i], expected, 2e-6 * expected)
                    << c.overThresholdDb << " dB over, ratio " << c.ratio << ", knee " << c.knee << ", sample " << i;
        EXPECT_NEAR (20.0 * std::log10 (gains.getReadPointer (0)[0]), c.expectedDb, 1e-4);
    }
}

} // namespace compressor_test
