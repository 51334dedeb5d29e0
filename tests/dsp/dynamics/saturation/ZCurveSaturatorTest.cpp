/*
 * Checks a saturator whose curve is linear up to a width, cubic over the next unit of input and
 * flat beyond, scaled so that an input of 1 gives 1. setAmount only starts a 20 ms ramp; advance
 * steps it and updates width, normaliser and ceiling to match. A spec change or snapAmount ends
 * the ramp and updates the curve at once, with no advance needed. Expected figures come from
 * closed formulas written out in the tests.
 */
#include "dsp/dynamics/saturation/ZCurveSaturator.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace z_curve_saturator_test
{

using core::dsp::ZCurveSaturator;

namespace
{
std::shared_ptr<core::SpecWrapper> makeSpec (double rate = 48000.0)
{
    return std::make_shared<core::SpecWrapper> (512, 2, rate);
}

/** Takes the amount to its target and through every step of the ramp. */
void settle (ZCurveSaturator& saturator)
{
    while (saturator.getAmount().isSmoothing())
        saturator.advance();
}
} // namespace

TEST (ZCurveSaturator, RegistersUnderItsNameWithTheIdentityUpToOne)
{
    const auto spec = makeSpec();
    ZCurveSaturator saturator (spec);
    EXPECT_EQ (saturator.getName(), "TesselZCurveSaturator");
    // The constructor registers the saturator with the spec, which is how a later prepare reaches
    // it.
    EXPECT_EQ (spec->getNumListeners(), 1u);
    EXPECT_FLOAT_EQ (saturator.getWidth(), 1.0f);
    EXPECT_FLOAT_EQ (saturator.getNormaliser(), 1.0f);
    EXPECT_FLOAT_EQ (saturator.getCeiling(), 5.0f / 3.0f);

    for (const float x : { -1.0f, -0.5f, 0.0f, 0.25f, 0.999f, 1.0f })
        EXPECT_EQ (saturator.processSample (x), x);
    for (const float x : { 2.0f, 2.5f, 100.0f })
    {
        EXPECT_FLOAT_EQ (saturator.processSample (x), 5.0f / 3.0f);
        EXPECT_FLOAT_EQ (saturator.processSample (-x), -5.0f / 3.0f);
    }
    // Between the knee and the ceiling: 1 + r - r^3 / 3 with r = x - 1.
    EXPECT_NEAR (saturator.processSample (1.5f), 1.5 - 0.125 / 3.0, 1e-6);
}

// n = 1 / (1 - (1 - c)^3 / 3) and ceiling (c + 2/3) n, written out independently, for several
// widths: a full-scale input stays at full scale, the curve is odd, continuous at the knee and
// the ceiling, flat beyond it and never decreasing.
TEST (ZCurveSaturator, NormalisesFullScaleForEveryAmount)
{
    const auto spec = makeSpec();
    for (const double c : { 0.0, 0.1, 0.25, 0.5, 0.75, 0.9 })
    {
        SCOPED_TRACE (c);
        ZCurveSaturator saturator (spec);
        saturator.setAmount (static_cast<float> (c));
        settle (saturator);

        // At x = 1 the cubic's argument r is 1 - c, so the unscaled curve gives c + r - r^3 / 3 =
        // 1 - (1 - c)^3 / 3. For c = 0.5 that is 0.9583333, hence n is about 1.0434783 and the
        // ceiling about 1.2173913.
        const double n = 1.0 / (1.0 - std::pow (1.0 - c, 3.0) / 3.0);
        EXPECT_NEAR (saturator.getNormaliser(), n, 1e-6);
        EXPECT_NEAR (saturator.getCeiling(), (c + 2.0 / 3.0) * n, 1e-6);
        EXPECT_NEAR (saturator.processSample (1.0f), 1.0, 1e-6);
        EXPECT_NEAR (saturator.processSample (-1.0f), -1.0, 1e-6);

        const auto knee = static_cast<float> (c);
        const auto top = static_cast<float> (c + 1.0);
        constexpr float h = 1.0e-4f;
        // The two points lie 2h apart and the slope there is at most n, so the outputs differ by
        // about 2hn; a limit of 3hn leaves room for rounding but not for a larger jump.
        EXPECT_NEAR (saturator.processSample (knee + h), saturator.processSample (knee - h), 3.0 * h * n);
        // The cubic's slope falls to 0 at r = 1, so stopping h short of it loses only about h^2 n,
        // near 1e-8.
        EXPECT_NEAR (saturator.processSample (top - h), saturator.getCeiling(), 1e-6);
        EXPECT_EQ (saturator.processSample (top + h), saturator.getCeiling());

        float previous = -std::numeric_limits<float>::infinity();
        for (int i = -4000; i <= 4000; ++i)
        {
            const float x = static_cast<float> (i) * 1.0e-3f;
            const float y = saturator.processSample (x);
            // Equality has to pass because the curve is flat beyond the ceiling on both sides.
            EXPECT_GE (y, previous) << x;
            EXPECT_FLOAT_EQ (saturator.processSample (-x), -y);
            previous = y;
        }
    }
}

TEST (ZCurveSaturator, AmountZeroIsAUnitCeiling)
{
    ZCurveSaturator saturator (makeSpec());
    saturator.setAmount (0.0f);
    settle (saturator);
    // (1 - 0)^3 / 3 is 1/3, so the normaliser is 1 / (2/3) = 1.5 and the ceiling (2/3) x 1.5 = 1.
    // With the knee at 0, full scale falls exactly where the flat part begins.
    EXPECT_FLOAT_EQ (saturator.getNormaliser(), 1.5f);
    EXPECT_FLOAT_EQ (saturator.getCeiling(), 1.0f);
    EXPECT_FLOAT_EQ (saturator.processSample (1.0f), 1.0f);
    for (const float x : { 1.0f, 1.2f, 3.0f, 1.0e6f })
    {
        EXPECT_NEAR (saturator.processSample (x), 1.0f, 1e-6f);
        EXPECT_NEAR (saturator.processSample (-x), -1.0f, 1e-6f);
    }
}

// 20 ms of ramp, rounded to the nearest sample (halves away from zero) and at least one sample.
TEST (ZCurveSaturator, RampsTheAmountOverTwentyMilliseconds)
{
    struct Case
    {
        double rate;
        int steps;
    };
    // 1025 x 0.02 = 20.5 must give 21 and 1075 x 0.02 = 21.5 must give 22; truncation would miss
    // both and rounding to even would miss the first. 10 x 0.02 = 0.2 would round to 0 and is
    // raised to one step.
    for (const Case& test : { Case { 48000.0, 960 }, Case { 44100.0, 882 }, Case { 1025.0, 21 }, Case { 1075.0, 22 },
                              Case { 10.0, 1 } })
    {
        SCOPED_TRACE (test.rate);
        ZCurveSaturator saturator (makeSpec (test.rate));
        saturator.setAmount (0.0f);
        EXPECT_EQ (saturator.getAmount().getCountdown(), test.steps);
        int steps = 0;
        while (saturator.getAmount().isSmoothing())
        {
            saturator.advance();
            ++steps;
            if (steps == test.steps / 2 && test.steps > 1)
            {
                // The ramp is linear from 1 to 0: with 21 steps the check falls after step 10, at
                // 1 - 10 / 21, about 0.524.
                EXPECT_NEAR (saturator.getWidth(), 1.0 - static_cast<double> (steps) / test.steps, 1e-5);
            }
        }
        EXPECT_EQ (steps, test.steps);
        EXPECT_EQ (saturator.getWidth(), 0.0f); // the last step lands on the target
        EXPECT_FLOAT_EQ (saturator.getNormaliser(), 1.5f);
    }
}

TEST (ZCurveSaturator, ClampsTargetsOutsideTheUnitRange)
{
    ZCurveSaturator saturator (makeSpec());
    saturator.setAmount (-3.0f);
    settle (saturator);
    EXPECT_EQ (saturator.getWidth(), 0.0f);
    EXPECT_FLOAT_EQ (saturator.getCeiling(), 1.0f);
    saturator.setAmount (7.0f);
    settle (saturator);
    EXPECT_EQ (saturator.getWidth(), 1.0f);
    EXPECT_FLOAT_EQ (saturator.getCeiling(), 5.0f / 3.0f);
}

TEST (ZCurveSaturator, SpecChangeEndsARampAtItsTarget)
{
    const auto spec = makeSpec();
    ZCurveSaturator saturator (spec);
    saturator.setAmount (0.25f);
    for (int i = 0; i < 100; ++i)
        saturator.advance();
    ASSERT_TRUE (saturator.getAmount().isSmoothing());
    // After 100 of 960 steps the width is 1 - 0.75 x 100 / 960, about 0.92, so the 0.25 seen below
    // comes from the spec change and not from the ramp.
    ASSERT_GT (saturator.getWidth(), 0.5f);

    spec->prepare (512, 2, false, 96000.0);
    EXPECT_FALSE (saturator.getAmount().isSmoothing());
    EXPECT_FLOAT_EQ (saturator.getWidth(), 0.25f);
    EXPECT_NEAR (saturator.processSample (1.0f), 1.0, 1e-6);

    saturator.setAmount (1.0f);
    // The ramp length follows the new rate: 96000 x 0.02 = 1920.
    EXPECT_EQ (saturator.getAmount().getCountdown(), 1920);
}

TEST (ZCurveSaturator, BlockProcessingAdvancesOncePerSample)
{
    const auto spec = makeSpec();
    ZCurveSaturator block (spec);
    ZCurveSaturator bySample (spec);
    block.setAmount (0.0f);
    bySample.setAmount (0.0f);
    // 2000 samples outlast the 960-step ramp, so both moving and settled curves are compared, and
    // the later peaks of 1.8 reach the flat part.
    std::vector<float> samples (2000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 1.8f * std::sin (0.01f * static_cast<float> (i));
    std::vector<float> expected = samples;
    for (auto& x : expected)
    {
        bySample.advance();
        x = bySample.processSample (x);
    }
    block.process (samples.data(), static_cast<int> (samples.size()));
    EXPECT_EQ (samples, expected);
}

TEST (ZCurveSaturator, SnapEndsARampAtItsTargetWithTheTargetsCurve)
{
    const auto spec = makeSpec();
    ZCurveSaturator saturator (spec);
    saturator.setAmount (0.25f);
    for (int i = 0; i < 100; ++i)
        saturator.advance();
    ASSERT_TRUE (saturator.getAmount().isSmoothing());

    saturator.snapAmount();
    EXPECT_FALSE (saturator.getAmount().isSmoothing());
    EXPECT_EQ (saturator.getAmount().getCurrentValue(), 0.25f);
    // a = 0.25, c = 1 / (1 - 0.75^3 / 3), d = (0.25 + 2/3) c.
    const double c = 1.0 / (1.0 - 0.75 * 0.75 * 0.75 / 3.0);
    // Reading the width without an advance shows that the snap recomputes the curve itself. The
    // normaliser is 1 / 0.859375, about 1.1636364, and the ceiling about 1.0666667.
    EXPECT_FLOAT_EQ (saturator.getWidth(), 0.25f);
    EXPECT_NEAR (saturator.getNormaliser(), c, 1e-6);
    EXPECT_NEAR (saturator.getCeiling(), (0.25 + 2.0 / 3.0) * c, 1e-6);

    // A snap at the target changes nothing, and a later target ramps from there.
    saturator.snapAmount();
    EXPECT_FLOAT_EQ (saturator.getWidth(), 0.25f);
    saturator.setAmount (1.0f);
    EXPECT_TRUE (saturator.getAmount().isSmoothing());
}

} // namespace z_curve_saturator_test
