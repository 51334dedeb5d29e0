/*
 * Checks a soft clipper that scales a sample by a drive, bends it above a knee and normalises it
 * so that full scale stays at full scale. Setters start a drive and a knee ramp per channel;
 * advance steps them and, when needed, refreshes the channel's constants, which processSample then
 * reads. A test therefore has to advance a channel before its samples reflect new settings, and
 * the settle helper does so until nothing moves. The stale flag marks constants that lag behind
 * the ramps, and the next advance clears it.
 */
#include "dsp/dynamics/saturation/JuiceSoftClipSaturator.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace juice_soft_clip_saturator_test
{

using core::dsp::JuiceSoftClipSaturator;

namespace
{
constexpr float systemKnee = 0.60255957f;

std::shared_ptr<core::SpecWrapper> makeSpec (double rate = 48000.0)
{
    return std::make_shared<core::SpecWrapper> (512, 2, rate);
}

/** Advances both channels until every ramp has arrived. */
void settle (JuiceSoftClipSaturator& saturator)
{
    // The bound turns a ramp that never ends into a test failure instead of a hang. FAIL returns
    // only from this helper, so the calling test still runs its remaining checks.
    for (int guard = 0; guard < 1000000; ++guard)
    {
        bool moving = false;
        for (int ch = 0; ch < 2; ++ch)
        {
            // The state is read before the advance, so the loop makes one further pass after the
            // last ramp has arrived. Including the stale flag means the constants, too, have
            // caught up with the final ramp values.
            moving = moving || saturator.getDriveRamp (ch).isSmoothing() || saturator.getKneeRamp (ch).isSmoothing()
                     || saturator.isStale (ch);
            saturator.advance (ch);
        }
        if (! moving)
            return;
    }
    FAIL() << "the ramps never arrived";
}

/** f_t (v), written out in double. */
double referenceCurve (double v, double t)
{
    // At v = t the exponential is 1 and the result is t, so the segments join with equal value and
    // slope; far above t the output approaches t + 1. For v = 1 and t = 0.60255957 this gives
    // 1.60255957 - exp (-0.39744043), about 0.9305216.
    if (v > t)
        return t + 1.0 - std::exp (t - v);
    if (v < -t)
        return -(t + 1.0 - std::exp (v + t));
    return v;
}
} // namespace

TEST (JuiceSoftClipSaturator, StartsStaleWithZeroConstantsAndUnitRamps)
{
    const auto spec = makeSpec();
    JuiceSoftClipSaturator saturator (spec);
    EXPECT_EQ (saturator.getName(), "TesselJuiceSoftClipSaturator");
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_TRUE (saturator.isStale (ch));
        EXPECT_EQ (saturator.getConstants (ch).drive, 0.0f);
        EXPECT_EQ (saturator.getConstants (ch).knee, 0.0f);
        EXPECT_EQ (saturator.getConstants (ch).normaliser, 0.0f);
        EXPECT_EQ (saturator.getDriveRamp (ch).getCurrentValue(), 1.0f);
        EXPECT_EQ (saturator.getKneeRamp (ch).getTargetValue(), 1.0f);
        EXPECT_EQ (saturator.getDriveRamp (ch).getStepsToTarget(), 480); // floor (10 x 48)
    }
    JuiceSoftClipSaturator odd (makeSpec (44100.0));
    EXPECT_EQ (odd.getDriveRamp (0).getStepsToTarget(), 441);
}

// The figures of the system's knee at drive 1.
TEST (JuiceSoftClipSaturator, SystemKneeAtUnitDrive)
{
    JuiceSoftClipSaturator saturator (makeSpec());
    saturator.setKnee (systemKnee);
    saturator.setDrive (1.0f);
    settle (saturator);

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto& k = saturator.getConstants (ch);
        EXPECT_EQ (k.drive, 1.0f);
        EXPECT_EQ (k.knee, systemKnee);
        EXPECT_NEAR (JuiceSoftClipSaturator::curve (1.0f, systemKnee), 0.9305216, 1e-6);
        // The normaliser is 1 / 0.9305216. Samples below the knee are only scaled by it, so 0.5
        // gives 0.5373330, while 2.0 gives (1.60255957 - exp (-1.39744043)) x 1.0746661 =
        // 1.4565278.
        EXPECT_NEAR (k.normaliser, 1.0746661, 1e-6);
        EXPECT_NEAR (saturator.processSample (ch, 1.0f), 1.0, 1e-6);
        EXPECT_NEAR (saturator.processSample (ch, 2.0f), 1.4565278, 1e-6);
        EXPECT_NEAR (saturator.processSample (ch, 0.5f), 0.5373330, 1e-6);
        EXPECT_NEAR (saturator.processSample (ch, -2.0f), -1.4565278, 1e-6);
    }
}

// Whatever the drive, a full-scale input comes out at full scale and the curve matches the
// double-precision reference; drive 0 silences the channel.
TEST (JuiceSoftClipSaturator, FullScaleStaysInPlaceAtEveryDrive)
{
    // Drives below the knee leave full scale on the linear part: at 0.05 the normaliser is 20 and
    // an input of 3.0 comes back as 3.0. At 100 full scale sits almost at the limit of 1.60255957,
    // so even 0.1 comes out close to 1.
    for (const float drive : { 0.05f, 0.5f, 1.0f, 2.0f, 4.0f, 10.0f, 100.0f })
    {
        SCOPED_TRACE (drive);
        JuiceSoftClipSaturator saturator (makeSpec());
        saturator.setKnee (systemKnee);
        saturator.setDrive (drive);
        settle (saturator);
        const double n = 1.0 / referenceCurve (drive, systemKnee);
        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_NEAR (saturator.processSample (ch, 1.0f), 1.0, 2e-6);
            for (const double x : { -1.5, -0.3, 0.0, 0.1, 0.7, 1.25, 3.0 })
                EXPECT_NEAR (saturator.processSample (ch, static_cast<float> (x)), referenceCurve (drive * x, systemKnee) * n,
                             2e-6 * std::max (1.0, std::abs (referenceCurve (drive * x, systemKnee) * n)))
                    << x;
        }
    }

    JuiceSoftClipSaturator silent (makeSpec());
    silent.setDrive (0.0f);
    settle (silent);
    // The curve is 0 at drive 0, so a plain reciprocal would be infinite, and 0 times infinity is
    // NaN. The finite normaliser keeps the product at zero; a negative input may yield -0.0f,
    // which compares equal to 0.0f.
    EXPECT_FLOAT_EQ (silent.getConstants (0).normaliser, 1.0e6f);
    for (const float x : { -1.0e6f, -1.0f, 0.0f, 0.5f, 1.0e6f })
        EXPECT_EQ (silent.processSample (0, x), 0.0f);
}

TEST (JuiceSoftClipSaturator, ChannelsKeepTheirOwnDriveAndKnee)
{
    JuiceSoftClipSaturator saturator (makeSpec());
    saturator.setDrive (0, 1.0f);
    saturator.setDrive (1, 3.0f);
    saturator.setKnee (0, systemKnee);
    saturator.setKnee (1, 0.2f);
    settle (saturator);
    EXPECT_EQ (saturator.getConstants (0).drive, 1.0f);
    EXPECT_EQ (saturator.getConstants (1).drive, 3.0f);
    EXPECT_EQ (saturator.getConstants (1).knee, 0.2f);
    // Channel 1 evaluates the curve at 3.0 x 0.5 = 1.5, giving (1.2 - exp (-1.3)) / (1.2 - exp
    // (-2.8)), about 0.814, well apart from channel 0's 0.537 for the same input.
    EXPECT_NEAR (saturator.processSample (1, 0.5f), referenceCurve (1.5, 0.2) / referenceCurve (3.0, 0.2), 1e-6);
    EXPECT_NEAR (saturator.processSample (0, 0.5f), 0.5373330, 1e-6);
}

// The constants follow the ramps only while the channel is in use or stale: a channel out of use
// keeps stepping its ramps but evaluates with its old constants until its first sample in use.
TEST (JuiceSoftClipSaturator, RefreshesOnlyWhileRampingOrStale)
{
    JuiceSoftClipSaturator saturator (makeSpec());
    saturator.setKnee (systemKnee);
    settle (saturator);
    const auto before = saturator.getConstants (0);

    saturator.setDrive (0, 3.0f);
    for (int i = 0; i < 100; ++i)
        saturator.advanceUnused (0);
    EXPECT_TRUE (saturator.isStale (0));
    EXPECT_EQ (saturator.getConstants (0).drive, before.drive);
    EXPECT_EQ (saturator.getConstants (0).normaliser, before.normaliser);
    EXPECT_EQ (saturator.getDriveRamp (0).getCountdown(), 380);

    saturator.advance (0);
    EXPECT_FALSE (saturator.isStale (0));
    // The unused steps count towards the ramp: advance takes step 101 of 480 and refreshes after
    // stepping, so the drive is about 1.4208.
    EXPECT_NEAR (saturator.getConstants (0).drive, 1.0 + 2.0 * 101.0 / 480.0, 1e-5);

    settle (saturator);
    const auto settled = saturator.getConstants (0);
    EXPECT_EQ (settled.drive, 3.0f);
    // Idle and not stale: nothing is recomputed.
    saturator.advance (0);
    EXPECT_EQ (saturator.getConstants (0).normaliser, settled.normaliser);
    saturator.markStale();
    EXPECT_TRUE (saturator.isStale (0));
    EXPECT_TRUE (saturator.isStale (1));
    saturator.advance (0);
    EXPECT_FALSE (saturator.isStale (0));
    EXPECT_TRUE (saturator.isStale (1));
}

TEST (JuiceSoftClipSaturator, SpecChangeSnapsTheRampsBackToUnity)
{
    const auto spec = makeSpec();
    JuiceSoftClipSaturator saturator (spec);
    saturator.setKnee (systemKnee);
    saturator.setDrive (2.0f);
    for (int i = 0; i < 200; ++i)
        for (int ch = 0; ch < 2; ++ch)
            saturator.advance (ch);
    const auto midRamp = saturator.getConstants (1);

    // The saturator reacts to prepare by dropping both targets and returning to 1 rather than
    // finishing its ramps, so a caller must set drive and knee again afterwards. The ramp length
    // becomes 10 x 96 = 960 steps.
    spec->prepare (512, 2, false, 96000.0);
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_TRUE (saturator.isStale (ch));
        EXPECT_FALSE (saturator.getDriveRamp (ch).isSmoothing());
        EXPECT_EQ (saturator.getDriveRamp (ch).getCurrentValue(), 1.0f);
        EXPECT_EQ (saturator.getKneeRamp (ch).getTargetValue(), 1.0f);
        EXPECT_EQ (saturator.getKneeRamp (ch).getStepsToTarget(), 960);
    }
    EXPECT_EQ (saturator.getConstants (1).drive, midRamp.drive); // kept until the next sample in use
    saturator.advance (1);
    EXPECT_EQ (saturator.getConstants (1).drive, 1.0f);
    EXPECT_EQ (saturator.getConstants (1).knee, 1.0f);
    EXPECT_EQ (saturator.getConstants (1).normaliser, 1.0f); // f_1 (1) = 1
}

TEST (JuiceSoftClipSaturator, IgnoresNonFiniteSettings)
{
    JuiceSoftClipSaturator saturator (makeSpec());
    saturator.setKnee (systemKnee);
    saturator.setDrive (2.0f);
    settle (saturator);
    const auto settled = saturator.getConstants (0);
    for (const float bad : { std::nanf (""), INFINITY, -INFINITY })
    {
        saturator.setDrive (bad);
        saturator.setKnee (bad);
    }
    // A bad target that had been accepted would reach the constants here, so equality shows that
    // the earlier targets are still in force.
    settle (saturator);
    EXPECT_EQ (saturator.getConstants (0).drive, settled.drive);
    EXPECT_EQ (saturator.getConstants (0).knee, settled.knee);
    EXPECT_EQ (saturator.getConstants (0).normaliser, settled.normaliser);
}

TEST (JuiceSoftClipSaturator, BlockProcessingAdvancesOncePerSample)
{
    const auto spec = makeSpec();
    JuiceSoftClipSaturator block (spec);
    JuiceSoftClipSaturator bySample (spec);
    for (auto* s : { &block, &bySample })
    {
        s->setKnee (systemKnee);
        s->setDrive (4.0f);
    }
    // 1500 samples outlast the 480-step ramp, so the comparison covers both moving and settled
    // constants.
    std::vector<float> samples (1500);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 1.3f * std::sin (0.02f * static_cast<float> (i));
    std::vector<float> expected = samples;
    for (auto& x : expected)
    {
        // The ramp steps before the sample is evaluated; the reverse order would use constants one
        // step old and break the exact match.
        bySample.advance (1);
        x = bySample.processSample (1, x);
    }
    block.process (1, samples.data(), static_cast<int> (samples.size()));
    EXPECT_EQ (samples, expected);
}

TEST (JuiceSoftClipSaturator, SnapJumpsBothChannelsWithoutARampAndMarksThemStale)
{
    JuiceSoftClipSaturator saturator (makeSpec());
    saturator.setDrive (0, 4.0f);
    saturator.setDrive (1, 2.0f);
    saturator.setKnee (0.3f);
    for (int i = 0; i < 50; ++i)
        for (int ch = 0; ch < 2; ++ch)
            saturator.advance (ch);
    ASSERT_TRUE (saturator.getDriveRamp (0).isSmoothing());

    // Unlike the setters, snapTo moves the current value and the target together. The channels are
    // left stale, so an advance must follow before processSample uses the new curve.
    saturator.snapTo (1.0f, systemKnee);
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_EQ (saturator.getDriveRamp (ch).getCurrentValue(), 1.0f);
        EXPECT_EQ (saturator.getDriveRamp (ch).getTargetValue(), 1.0f);
        EXPECT_FALSE (saturator.getDriveRamp (ch).isSmoothing());
        EXPECT_EQ (saturator.getKneeRamp (ch).getCurrentValue(), systemKnee);
        EXPECT_FALSE (saturator.getKneeRamp (ch).isSmoothing());
        EXPECT_TRUE (saturator.isStale (ch));
        saturator.advance (ch);
        EXPECT_EQ (saturator.getConstants (ch).drive, 1.0f);
        EXPECT_EQ (saturator.getConstants (ch).knee, systemKnee);
        EXPECT_FLOAT_EQ (saturator.getConstants (ch).normaliser, 1.0f / JuiceSoftClipSaturator::curve (1.0f, systemKnee));
    }

    // A value that is not finite leaves its ramps where they are.
    saturator.snapTo (std::nanf (""), 0.5f);
    // Each argument is judged by itself: the NaN drive is ignored while the knee of 0.5 is still
    // applied.
    EXPECT_EQ (saturator.getDriveRamp (0).getCurrentValue(), 1.0f);
    EXPECT_EQ (saturator.getKneeRamp (1).getCurrentValue(), 0.5f);
}

} // namespace juice_soft_clip_saturator_test
