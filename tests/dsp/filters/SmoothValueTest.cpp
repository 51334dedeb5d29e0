/*
 * Checks gain and parameter ramps that glide linearly to a target over a fixed number of samples.
 * A smoother is built on a shared spec that supplies the sample rate, then given targets, and its
 * values are read one by one, skipped over or multiplied into a buffer. Expected values come from
 * closed formulas and from a slow sample-by-sample ramp in the same float arithmetic, so many
 * comparisons are exact. Preparing the spec at another rate while a smoother is alive must resize
 * its ramp and end a running one at its target.
 */
#include "dsp/filters/DBSmoother.h"
#include "dsp/filters/LinearRamp.h"
#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace smooth_value_test
{

using core::dsp::DspBuffer;

namespace
{
// The spec is shared so that a test can call prepare on it later and change the rate under a
// smoother that already exists.
std::shared_ptr<core::SpecWrapper> makeSpec (double rate)
{
    return std::make_shared<core::SpecWrapper> (512, 2, rate);
}

// With an input of all ones, the processed buffer reads back as the gain curve itself.
DspBuffer ones (int channels, int samples)
{
    DspBuffer buffer;
    buffer.setSize (channels, samples);
    for (int c = 0; c < channels; ++c)
        std::fill_n (buffer.getWritePointer (c), samples, 1.0f);
    return buffer;
}

/** The ramp written the slow way: one value per sample, the last step landing on the target. */
std::vector<float> referenceRamp (float current, float target, float step, int countdown, int n)
{
    std::vector<float> values;
    for (int i = 0; i < n; ++i)
    {
        if (countdown > 0)
        {
            --countdown;
            // The last step assigns the target instead of adding, because repeated float additions
            // may end slightly beside it. A countdown of zero or below yields the target at once,
            // whatever the current value is.
            current = countdown == 0 ? target : current + step;
            values.push_back (current);
        }
        else
        {
            values.push_back (target);
        }
    }
    return values;
}

// State handed to applyGain, which advances it in place: the test reads countdown and currentValue
// back after the call.
struct Ramp
{
    float currentValue, target, step;
    int countdown;
};
} // namespace

TEST (SmoothValue, RampLengthIsTheFloorOfSecondsTimesRate)
{
    struct Case { double seconds; double rate; int samples; };
    // A float literal widened to double can fall just short of a whole number: 0.03f is about
    // 0.02999999933, so at 48000 Hz it gives 1439.99997 and the floor is 1439, not 1440. The
    // double 0.025 gives the full 1200. With 0.02f at 10 Hz the product is about 0.2, so there is
    // no ramp at all.
    for (const auto& c : { Case { 0.025, 48000.0, 1200 }, Case { 0.03f, 48000.0, 1439 }, Case { 0.03f, 44100.0, 1322 },
                           Case { 0.05, 44100.0, 2205 }, Case { 0.0, 48000.0, 0 }, Case { 0.02f, 10.0, 0 } })
    {
        auto spec = makeSpec (c.rate);
        core::SmoothValue smoother (spec, c.seconds);
        EXPECT_EQ (smoother.getRampSamples(), c.samples) << c.seconds << " s at " << c.rate;
    }
    // The static helper takes seconds times rate already multiplied. NaN gives no ramp and a
    // product beyond the int range is held at the largest int, since converting either directly
    // would be undefined behaviour.
    EXPECT_EQ (core::SmoothValue::rampLengthInSamples (std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ (core::SmoothValue::rampLengthInSamples (1.0e12), std::numeric_limits<int>::max());
}

TEST (SmoothValue, RampsLinearlyAndLandsExactlyOnTheTarget)
{
    auto spec = makeSpec (48000.0);
    core::SmoothValue smoother (spec, 0.025);
    smoother.setTargetValue (1.0f); // the first target is taken at once
    EXPECT_EQ (smoother.getCurrentValue(), 1.0f);
    EXPECT_FALSE (smoother.isSmoothing());

    // From the second target on the value ramps, here from 1 to 0 over 0.025 * 48000 = 1200
    // samples.
    smoother.setTargetValue (0.0f);
    for (int k = 1; k <= 1200; ++k)
    {
        const float value = smoother.getNextValue();
        // The first call already returns one step, so call k gives 1 - k / 1200, for example 0.75
        // at k = 300. The tolerance leaves room for rounding that builds up over the steps.
        EXPECT_NEAR (value, 1.0 - k / 1200.0, 1.0e-5) << k;
        // Staying above zero until call 1200 shows that the ramp does not arrive early; the last
        // value must then match without tolerance.
        if (k < 1200)
            ASSERT_GT (value, 0.0f) << k;
        else
            EXPECT_EQ (value, 0.0f);
    }
    EXPECT_FALSE (smoother.isSmoothing());
    EXPECT_EQ (smoother.getNextValue(), 0.0f);
}

TEST (SmoothValue, SkipAdvancesByWholeBlocksAndLandsOnTheTarget)
{
    auto spec = makeSpec (48000.0);
    core::SmoothValue stepped (spec, 0.025), skipped (spec, 0.025);
    // The first target is taken at once, so both smoothers stand at 0 before the second one starts
    // a 1200-sample ramp to 2.
    for (auto* s : { &stepped, &skipped })
    {
        s->setTargetValue (0.0f);
        s->setTargetValue (2.0f);
    }

    // Per-block use: the first sample's value, then skip the rest of the block.
    for (int block = 0; block < 10; ++block)
    {
        // Reading one value uses up one sample, so skipping 63 more completes a block of 64. Ten
        // blocks cover 640 samples, where the ramp stands near 2 * 640 / 1200 = 1.067.
        const float first = skipped.getNextValue();
        skipped.skip (63);
        float expectedFirst = 0.0f;
        for (int i = 0; i < 64; ++i)
        {
            const float v = stepped.getNextValue();
            if (i == 0)
                expectedFirst = v;
        }
        EXPECT_NEAR (first, expectedFirst, 1.0e-5) << block;
        EXPECT_NEAR (skipped.getCurrentValue(), stepped.getCurrentValue(), 1.0e-4) << block;
    }

    // 1200 - 640 samples are left; skipping that many or more lands exactly on the target.
    for (const int n : { 560, 561, 100000 })
    {
        // A new smoother for each count, so that each skip starts from the same point. 560 ends
        // the ramp exactly, while 561 and 100000 run past its end and must neither overshoot nor
        // keep smoothing.
        core::SmoothValue s (spec, 0.025);
        s.setTargetValue (0.0f);
        s.setTargetValue (2.0f);
        s.skip (640);
        s.skip (n);
        EXPECT_EQ (s.getCurrentValue(), 2.0f) << n;
        EXPECT_FALSE (s.isSmoothing());
    }
}

TEST (SmoothValue, FirstTargetAfterASpecChangeJumpsEvenWhileRamping)
{
    auto spec = makeSpec (48000.0);
    core::SmoothValue smoother (spec, 0.025);
    smoother.setTargetValue (0.0f);
    smoother.setTargetValue (1.0f);
    (void) smoother.getNextValue();
    ASSERT_TRUE (smoother.isSmoothing());

    // The third argument is the force flag. It can stay false because the rate differs, which is
    // enough to notify the smoother; its ramp becomes 0.025 * 96000 = 2400 samples.
    spec->prepare (512, 2, false, 96000.0);
    EXPECT_EQ (smoother.getRampSamples(), 2400);
    EXPECT_FALSE (smoother.isSmoothing());
    EXPECT_EQ (smoother.getCurrentValue(), 1.0f); // the change ended the ramp at its target

    // After a spec change the next target is taken at once, like the first one after construction,
    // and the one after that ramps again.
    smoother.setTargetValue (0.25f);
    EXPECT_EQ (smoother.getCurrentValue(), 0.25f);
    EXPECT_FALSE (smoother.isSmoothing());
    smoother.setTargetValue (0.75f);
    EXPECT_TRUE (smoother.isSmoothing());
}

TEST (SmoothValue, TargetsWithinFloatPrecisionStartNoRamp)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { float stored, next; bool ramps; };
    // 1 + 2^-23 is the next float above 1 and counts as the same target; 1 + 2^-21 lies four such
    // steps away and ramps. 1e-39 is below the smallest normal float and counts as zero. Two equal
    // infinities need care because their difference is NaN.
    for (const auto& c : { Case { 1.0f, 1.0f + 0x1p-23f, false }, Case { 1.0f, 1.0f + 0x1p-21f, true },
                           Case { 0.0f, 1.0e-39f, false }, Case { inf, inf, false }, Case { 1.0f, 0.5f, true } })
    {
        auto spec = makeSpec (48000.0);
        // 0.01 s is 480 samples here, so a missing ramp can come from the comparison of targets
        // alone and not from a ramp length of zero.
        core::SmoothValue smoother (spec, 0.01);
        smoother.setTargetValue (c.stored);
        smoother.setTargetValue (c.next);
        EXPECT_EQ (smoother.isSmoothing(), c.ramps) << c.stored << " -> " << c.next;
        EXPECT_EQ (core::dsp::isSameRampTarget (c.stored, c.next), ! c.ramps);
    }
    // NaN is never the same target, not even as itself.
    EXPECT_FALSE (core::dsp::isSameRampTarget (std::nanf (""), std::nanf ("")));
}

TEST (DBSmoother, RampsTheLinearGainOver10MillisecondsFromUnity)
{
    auto spec = makeSpec (48000.0);
    core::DBSmoother smoother (spec);
    EXPECT_EQ (smoother.rampSamples, 480);

    // -6.0206 dB is a gain of one half; the ramp starts at unity on the first call.
    const float targetDb = -6.0206f;
    // 10^(-6.0206 / 20) is about 0.5, so each of the 480 steps lowers the gain by roughly 0.00104.
    const float gain = std::pow (10.0f, targetDb / 20.0f);
    // 600 samples leave 120 after the ramp, where the gain has to hold its target.
    auto buffer = ones (2, 600);
    smoother.process (buffer, targetDb);
    const auto expected = referenceRamp (1.0f, gain, (gain - 1.0f) / 480.0f, 480, 600);
    for (int i = 0; i < 600; ++i)
    {
        // Sample i has had i + 1 steps applied, so sample 239 sits halfway at about 0.75.
        const double ideal = i < 480 ? 1.0 + (i + 1) * (gain - 1.0) / 480.0 : gain;
        EXPECT_NEAR (buffer.getReadPointer (0)[i], ideal, 1.0e-5) << i;
        // Exact equality ties the smoother to the reference's order of float operations: start
        // from the current gain, add one step per sample, assign the target last. A formula based
        // on position would round differently.
        EXPECT_EQ (buffer.getReadPointer (0)[i], expected[static_cast<std::size_t> (i)]) << i;
        // Both channels get the same curve, so the ramp must advance once per sample and not once
        // per channel.
        EXPECT_EQ (buffer.getReadPointer (1)[i], buffer.getReadPointer (0)[i]) << i;
    }
    EXPECT_EQ (buffer.getReadPointer (0)[479], gain);
    EXPECT_EQ (smoother.countdown, 0);
}

TEST (DBSmoother, SilenceAtMinus100DecibelsAndBelow)
{
    struct Case { float db; float gain; };
    // The plain formula would give 1e-5 at -100 dB, but from there down the gain is exactly zero,
    // and NaN counts as silence too. -99.9 dB still follows the formula: 10^(-4.995) is about
    // 1.0116e-5.
    for (const auto& c : { Case { -100.0f, 0.0f }, Case { -140.0f, 0.0f }, Case { -99.9f, 1.0116e-5f }, Case { 0.0f, 1.0f },
                           Case { std::nanf (""), 0.0f } })
    {
        auto spec = makeSpec (44100.0);
        core::DBSmoother smoother (spec);
        // 1000 samples outlast the 10 ms ramp at 44100 Hz, so the last one shows the settled gain.
        auto buffer = ones (1, 1000);
        smoother.process (buffer, c.db);
        // The tolerance scales with the gain, so for the silent cases it is zero and the match
        // must be exact.
        EXPECT_NEAR (smoother.targetGain, c.gain, c.gain * 1.0e-3f) << c.db;
        EXPECT_NEAR (buffer.getReadPointer (0)[999], c.gain, c.gain * 1.0e-3f) << c.db;
        // The ramp starts from unity, so a target of unity gives no fall to observe.
        if (c.gain != 1.0f)
        {
            EXPECT_GT (buffer.getReadPointer (0)[100], buffer.getReadPointer (0)[999]) << "ramps, does not jump";
        }
    }
}

TEST (DBSmoother, RepeatingTheSameValueDoesNotRestartTheRamp)
{
    auto spec = makeSpec (48000.0);
    core::DBSmoother smoother (spec);
    auto block = ones (2, 100);
    smoother.process (block, -12.0f);
    // 480 ramp samples less the 100 just processed.
    EXPECT_EQ (smoother.countdown, 380);

    // The same value and its nearest float neighbours on either side must let the running ramp go
    // on: 380 becomes 370, then 360, then 350.
    for (const float db : { -12.0f, std::nextafter (-12.0f, 0.0f), std::nextafter (-12.0f, -100.0f) })
    {
        auto next = ones (2, 10);
        const int before = smoother.countdown;
        smoother.process (next, db);
        EXPECT_EQ (smoother.countdown, before - 10) << db;
    }

    auto other = ones (2, 10);
    smoother.process (other, -11.0f);
    // A different level starts a full new ramp, of which 10 samples are already used: 480 - 10.
    EXPECT_EQ (smoother.countdown, 470);
}

TEST (DBSmoother, RatesTooLowForARampJumpAndASpecChangeEndsTheRamp)
{
    auto slow = makeSpec (50.0); // 0.5 samples in 10 ms
    core::DBSmoother jumping (slow);
    EXPECT_EQ (jumping.rampSamples, 0);
    auto buffer = ones (2, 4);
    jumping.process (buffer, -6.0f);
    // With no ramp the very first sample already has the target gain, 10^(-6 / 20) = 10^-0.3.
    EXPECT_FLOAT_EQ (buffer.getReadPointer (1)[0], std::pow (10.0f, -0.3f));

    auto spec = makeSpec (48000.0);
    core::DBSmoother smoother (spec);
    auto block = ones (2, 10);
    smoother.process (block, -20.0f);
    ASSERT_GT (smoother.countdown, 0);
    spec->prepare (512, 2, false, 96000.0);
    EXPECT_EQ (smoother.rampSamples, 960);
    EXPECT_EQ (smoother.countdown, 0);
    // The gain goes to the target of the interrupted ramp, 10^(-20 / 20) = 0.1, and not to the
    // value reached after 10 samples.
    EXPECT_FLOAT_EQ (smoother.currentGain, 0.1f);
}

TEST (LinearRamp, ApplyGainMatchesTheSampleBySampleRamp)
{
    struct Case { int countdown; int samples; int channels; };
    // Covers no ramp (0 and a negative countdown), one that ends inside the block, exactly at its
    // end or beyond it, the smallest block, and views without samples or without channels.
    const Case cases[] = { { 0, 16, 2 }, { -3, 16, 2 }, { 5, 16, 2 }, { 16, 16, 2 }, { 40, 16, 2 }, { 1, 1, 1 },
                           { 7, 3, 3 }, { 5, 0, 2 }, { 5, 16, 0 } };
    for (const auto& c : cases)
    {
        // The divisor is held at 1 so that a countdown of zero or below does not break the step.
        // With 5 samples left the step is 0.8 / 5 = 0.16.
        Ramp ramp { 0.2f, 1.0f, 0.8f / static_cast<float> (std::max (1, c.countdown)), c.countdown };
        // Must be computed before applyGain runs, because that call changes the ramp.
        const auto expected = referenceRamp (ramp.currentValue, ramp.target, ramp.step, ramp.countdown, c.samples);

        DspBuffer buffer;
        // The buffer holds at least one channel and one sample, so an empty view is cut out of a
        // real buffer.
        buffer.setSize (std::max (1, c.channels), std::max (1, c.samples));
        // Level depends on the channel, sign and size on the sample, so a gain applied to the
        // wrong place shows up.
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.getWritePointer (ch)[i] = static_cast<float> (ch + 1) * (i % 2 == 0 ? 1.0f : -0.5f);
        const auto view = buffer.getChannelRange (0, c.channels).getSubRange (0, c.samples);

        const auto position = core::dsp::applyGain (ramp, view);

        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.samples; ++i)
                EXPECT_EQ (view.getReadPointer (ch)[i],
                           static_cast<float> (ch + 1) * (i % 2 == 0 ? 1.0f : -0.5f) * expected[static_cast<std::size_t> (i)])
                    << "countdown " << c.countdown << " at " << ch << "/" << i;

        // Has to come before the checks below: with zero samples the reference is empty and has no
        // last element to compare.
        if (view.isEmpty())
        {
            EXPECT_EQ (ramp.countdown, c.countdown) << "an empty view leaves the ramp alone";
            continue;
        }
        // A countdown of 40 is left at 24 after 16 samples and one of 5 stops at 0, while -3 is
        // kept as it was rather than raised to zero.
        const int left = c.countdown > 0 ? std::max (0, c.countdown - c.samples) : c.countdown;
        EXPECT_EQ (ramp.countdown, left) << c.countdown;
        EXPECT_EQ (position.countdown, left);
        EXPECT_EQ (position.value, expected.back());
        // Without a running ramp the output uses the target while currentValue may still hold
        // something else, so it is compared just for real ramps.
        if (c.countdown > 0)
        {
            EXPECT_EQ (ramp.currentValue, expected.back());
        }
    }
}

} // namespace smooth_value_test
