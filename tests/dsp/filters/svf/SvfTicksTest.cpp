/*
 * Tests the single-sample routines of the state-variable sections without a filter object around
 * them. The routines take a coefficient set, update the states passed to them and return the
 * outputs, so each comparison needs its own pair of states. Inactive configurations must equal the
 * linear ticks bit for bit, active ones are held against references solved here in double
 * precision, and the lane versions are compared with the one-lane versions. The noise inputs use
 * fixed seeds, so a failing sample can be reproduced.
 */
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/svf/ReciprocalSqrt.h"
#include "dsp/filters/svf/SvfTicks.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace svf_ticks_test
{

using namespace core::dsp;
using namespace core::dsp::modern_filter_detail;

namespace
{
constexpr float butterworthQ = 0.70710677f;

/** The shaping function written out in double precision from its definition. */
struct Shape
{
    // The slope is the derivative of the value with respect to the input, the quantity a Newton
    // step needs.
    double value, slope;
};

// The base curve v / sqrt(1 + c^2 v^2) levels off at 1 / c on both sides, and beta adds a squared
// term that makes it asymmetric. For v = 1, c = 1 and beta = 0 the value is 0.7071 and the slope
// q^3 = 0.3536.
Shape referenceShape (const double v, const double c, const double beta)
{
    const double q = 1.0 / std::sqrt (1.0 + c * c * v * v);
    double y = v * q + 0.42 * beta * c * v * v * q * q;
    // Derivative of the line above: v q has the derivative q^3, and v^2 q^2 has 2 v q^4, which
    // doubles 0.42 to 0.84.
    double slope = q * q * q + 0.84 * beta * c * v * q * q * q * q;
    const double w = 0.35 * beta * beta;
    // The second stage is a polynomial in the first stage's result. That result is kept in y0
    // because both the slope and the value need it unmodified.
    const double y0 = y;
    // Chain rule: the first stage's slope times the derivative of y0 + w (0.04 c^2 y0^3 - 0.16 c
    // y0^2). With beta = 0 the weight w is 0 and the stage disappears.
    slope += w * (slope * (1.0 - 0.32 * c * y0 + 0.12 * c * c * y0 * y0) - slope);
    y += w * (0.04 * c * c * y0 * y0 * y0 - 0.16 * c * y0 * y0);
    return { y, slope };
}

// Uniform noise between -amplitude and amplitude. The generator is created anew in each call, so
// equal arguments give an equal sequence.
std::vector<float> noise (const int length, const float amplitude, const unsigned seed = 7)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-amplitude, amplitude);
    std::vector<float> x (static_cast<std::size_t> (length));
    for (auto& v : x)
        v = u (rng);
    return x;
}

/** Settings that are all "on" but belong to an inactive configuration (no mode). */
SvfNonlinearSettings busySettings()
{
    SvfNonlinearSettings s {};
    s.shape = 2;
    s.drive = 3.0f;
    s.amount = 1.0f;
    s.stageWeights = { 1.0f, 1.0f, 1.0f, 1.0f };
    s.amountFloor = 0.5f;
    s.secondaryAmount = 1.0f;
    s.bias = 0.4f;
    return s;
}

SvfNonlinearConfig activeConfig (const SvfNonlinearSettings& s, const std::int32_t mode, const std::int32_t kind)
{
    const auto c = deriveNonlinearConfig (s, mode, kind);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE (c.isActive());
    return c;
}

// Five response types at 1800 Hz with 6 dB of gain and warp mode 0, in the requested structure
// kind. Kind 1 is the one whose stateSpace set the tests below use.
std::vector<SvfCoefficients> someDesigns (const std::int32_t kind)
{
    std::vector<SvfCoefficients> out;
    for (const int type : { 0, 1, 4, 7, 8 })
        out.push_back (designSecondOrder (type, 0, kind, 1800.0f, butterworthQ, 6.0f, 48000.0, 0.15f));
    return out;
}
} // namespace

TEST (SvfTicks, RefinedReciprocalSqrtIsAccurateWhateverTheEstimate)
{
    for (const float r : { 1.0f, 1.0000001f, 1.5f, 2.0f, 3.7f, 10.0f, 1234.5f, 1.0e6f, 3.3e12f, 1.0e30f, 1.0e38f })
    {
        // The reference is computed in double, so the float error of the routine dominates the
        // ratio below. A Newton step roughly squares the relative error: 1.5 x 2^-12, about
        // 3.7e-4, falls to about 2e-7.
        const double exact = 1.0 / std::sqrt (double (r));
        // The raw estimate may be off by up to 1.5 x 2^-12; one Newton step brings it to a few ulps.
        EXPECT_NEAR (refinedReciprocalSqrt (r) / exact, 1.0, 1.0e-6) << r;
        const Float4 lanes = refinedReciprocalSqrt (Float4 { r, r, r, r });
        EXPECT_NEAR (lanes[3] / exact, 1.0, 1.0e-6) << r;
    }
    // An overflowing radicand gives a tiny inverse root, never infinity times zero.
    for (const float r : { FLT_MAX, std::numeric_limits<float>::infinity() })
    {
        EXPECT_TRUE (std::isfinite (refinedReciprocalSqrt (r)));
        // The exact result for FLT_MAX is about 5.4e-20, well under this bound.
        EXPECT_LT (refinedReciprocalSqrt (r), 1.0e-18f);
    }
}

TEST (SvfTicks, ShapingFunctionFollowsItsDefinition)
{
    for (const double c : { 0.3, 1.0, 4.5, 20.0 })
        for (const double beta : { -1.0, -0.3, 0.0, 0.5, 1.0 })
            for (const double v : { -3.0, -0.7, -0.01, 0.0, 0.02, 0.5, 1.0, 2.5, 40.0 })
            {
                const Shape ref = referenceShape (v, c, beta);
                const auto single = shapeSample (float (v), float (c), float (beta));
                const auto precise = shapeSample (v, c, beta);
                // The tested value sits between other inputs, so the check on lane 2 also shows
                // that the lanes do not affect each other.
                const auto lanes = shapeSample (Float4 { float (v), 0.0f, float (v), 1.0f }, float (c), float (beta));
                // The term 1 / c is the level at which the curve saturates. It keeps the tolerance
                // from shrinking to zero along with the value when v is near 0.
                const double tolerance = 2.0e-5 * (std::fabs (ref.value) + 1.0 / c);
                EXPECT_NEAR (single.value, ref.value, tolerance) << v << " " << c << " " << beta;
                EXPECT_NEAR (single.slope, ref.slope, 2.0e-5 * (std::fabs (ref.slope) + 1.0)) << v << " " << c << " " << beta;
                EXPECT_NEAR (lanes.value[2], ref.value, tolerance);
                EXPECT_NEAR (precise.value, ref.value, 1.0e-12 * (std::fabs (ref.value) + 1.0));
                EXPECT_NEAR (precise.slope, ref.slope, 1.0e-12 * (std::fabs (ref.slope) + 1.0));

                // The slope is the derivative of the value (central difference in double).
                const double h = 1.0e-6 * (std::fabs (v) + 1.0);
                const double numeric = (shapeSample (v + h, c, beta).value - shapeSample (v - h, c, beta).value) / (2.0 * h);
                EXPECT_NEAR (precise.slope, numeric, 1.0e-6 * (std::fabs (numeric) + 1.0));
            }
}

TEST (SvfTicks, ShapingFunctionLimits)
{
    for (const float c : { 0.5f, 2.0f, 8.0f })
    {
        // For beta = 0 the plateau is 1 / c, so c = 2 gives 0.5. Another beta would shift the two
        // plateaus apart, which is why these limits are checked without it.
        EXPECT_NEAR (shapeSample (1.0e6f, c, 0.0f).value, 1.0f / c, 1.0e-5f / c);
        EXPECT_NEAR (shapeSample (-1.0e6f, c, 0.0f).value, -1.0f / c, 1.0e-5f / c);
        // The square of this input overflows in float, so the inverse root must handle an infinite
        // radicand for the result to stay finite.
        EXPECT_TRUE (std::isfinite (shapeSample (3.0e38f, c, 0.0f).value));
        for (const float beta : { -1.0f, 0.0f, 0.7f })
        {
            // Zero must map to exactly zero for every bias, so silence produces no offset, and a
            // slope of 1 passes small signals unchanged.
            const auto atZero = shapeSample (0.0f, c, beta);
            EXPECT_EQ (atZero.value, 0.0f);
            EXPECT_NEAR (atZero.slope, 1.0f, 1.0e-6f);
        }
    }
}

// Whatever the other settings hold, a routine with an inactive configuration is the linear tick.
TEST (SvfTicks, InactiveTicksEqualTheLinearTicksBitForBit)
{
    const auto settings = busySettings();
    // Mode 0 alone makes the configuration inactive; the drive, amount and weights in the settings
    // stay on.
    const auto inactive = deriveNonlinearConfig (settings, 0, 0);
    ASSERT_FALSE (inactive.isActive());
    ASSERT_GT (inactive.effectiveAmount, 0.0f); // the Newton path would run without the active test
    const auto x = noise (3000, 1.5f);

    for (const auto& c : someDesigns (0))
    {
        const auto bank = SvfCoefficientBank::broadcast (c);
        // Each routine has its own states, carried through the whole noise sequence, so a
        // difference in one bit of a state is caught when it arises and not hidden by a copy.
        float l1 = 0, l2 = 0, d1 = 0, d2 = 0, q1 = 0, q2 = 0;
        Float4 v1 {}, v2 {}, w1 {}, w2 {}, u1 {}, u2 {};
        for (std::size_t n = 0; n < x.size(); ++n)
        {
            const auto lin = linearSvfTick (c, l1, l2, x[n]);
            const auto drv = drivenSvfTick (c, d1, d2, settings, inactive, x[n]);
            const auto sat = saturatedSvfTick (c, q1, q2, inactive, x[n]);
            // Four different signals, one of them silent, so that swapped or mixed lanes would
            // show.
            const Float4 in { x[n], -x[n], 0.5f * x[n], 0.0f };
            const auto linLanes = linearSvfTickStereo (bank, v1, v2, in);
            const auto drvLanes = drivenSvfTickStereo (bank, w1, w2, settings, inactive, in);
            const auto satLanes = saturatedSvfTickStereo (bank, u1, u2, inactive, in);
            ASSERT_EQ (lin.y, drv.y);
            ASSERT_EQ (lin.y, sat.y);
            ASSERT_EQ (lin.lp, sat.lp);
            ASSERT_EQ (lin.hp, drv.hp);
            ASSERT_EQ (l1, d1);
            ASSERT_EQ (l2, q2);
            ASSERT_EQ (linLanes.lp[0], lin.lp); // lane 0 is the one-lane tick
            ASSERT_EQ (linLanes.bp[0], lin.bp);
            ASSERT_EQ (mixLanes (bank, linLanes)[0], lin.y);
            for (int lane = 0; lane < 4; ++lane)
            {
                ASSERT_EQ (linLanes.hp[lane], drvLanes.hp[lane]);
                ASSERT_EQ (linLanes.lp[lane], satLanes.lp[lane]);
                ASSERT_EQ (v1[lane], w1[lane]);
                ASSERT_EQ (v2[lane], u2[lane]);
            }
        }
    }

    for (const auto& c : someDesigns (1))
    {
        // The loop below reads the stateSpace set, so the designs must really be of the second
        // structure kind.
        ASSERT_EQ (c.structureKind, 1);
        float l1 = 0, l2 = 0, n1 = 0, n2 = 0;
        for (const float v : x)
        {
            const auto lin = linearStateSpaceTick (c.stateSpace, l1, l2, v);
            // Real drive and bias values are passed on purpose: the inactive configuration has to
            // override them.
            const auto non = nonlinearSvfTick (n1, n2, c.stateSpace, inactive, v, settings.drive, settings.bias);
            ASSERT_EQ (lin.first, non.first);
            ASSERT_EQ (lin.second, non.second);
            ASSERT_EQ (l1, n1);
            ASSERT_EQ (l2, n2);
        }
    }
}

TEST (SvfTicks, PassThroughSetReturnsItsInputExactly)
{
    const auto c = SvfCoefficients::passThrough();
    float s1 = 0, s2 = 0;
    // Dyadic inputs keep every intermediate exact, so the identity holds bit for bit.
    std::mt19937 rng (3);
    // Integers divided by 1024 give values from -1 to 1 with at most 10 fractional bits, far fewer
    // than the 24 significant bits of a float.
    std::uniform_int_distribution<int> u (-1024, 1024);
    for (int n = 0; n < 2000; ++n)
    {
        const float x = float (u (rng)) / 1024.0f;
        ASSERT_EQ (linearSvfTick (c, s1, s2, x).y, x) << n;
    }
}

// With the shaped terms weighted out (curve[1] = curve[2] = 0, no second path) the saturated
// section is the linear one: N1 = k bp, N2 = lp, whose fixed point is the linear solution.
TEST (SvfTicks, SaturatedTickWithoutShapingIsTheLinearSection)
{
    auto settings = busySettings();
    settings.shape = 4;
    for (const int iterations : { 1, 2 })
    {
        // The mode is chosen to give the wanted number of Newton steps, mode 2 for one and mode 1
        // for two; the field is then set explicitly as well.
        auto config = activeConfig (settings, iterations == 1 ? 2 : 1, 0);
        ASSERT_TRUE (config.isFeedbackStyle());
        config.newtonIterations = iterations;
        config.curve[1] = config.curve[2] = 0.0f;
        // With a drive of 0 the second shaper returns its input, so N2 becomes lp whatever the
        // secondary mix is.
        config.curve[3] = 0.0f;
        // These two guards make sure that the routine still takes its Newton path; a shortcut to
        // the linear tick would pass the comparison without testing the solver.
        ASSERT_GT (config.effectiveAmount, 0.0f);
        ASSERT_GT (config.curve[0], 0.0f);

        const auto x = noise (4000, 1.0f, 11);
        for (const auto& c : someDesigns (0))
        {
            const auto bank = SvfCoefficientBank::broadcast (c);
            float l1 = 0, l2 = 0, q1 = 0, q2 = 0;
            Float4 v1 {}, v2 {};
            for (const float v : x)
            {
                const auto lin = linearSvfTick (c, l1, l2, v);
                const auto sat = saturatedSvfTick (c, q1, q2, config, v);
                const auto lanes = saturatedSvfTickStereo (bank, v1, v2, config, Float4 { v, v, 0.0f, 0.0f });
                const float scale = 1.0f + std::fabs (lin.y);
                ASSERT_NEAR (sat.y, lin.y, 2.0e-5f * scale);
                ASSERT_NEAR (lanes.hp[1], lin.hp, 2.0e-5f * (1.0f + std::fabs (lin.hp)));
            }
        }
    }
}

// Two Newton steps from the linear solution solve the saturated section's equation; a solver of
// the test's own (bisection on the residual, in double) gives the reference.
TEST (SvfTicks, SaturatedTickSolvesTheNonlinearSection)
{
    auto settings = busySettings();
    settings.shape = 4;
    settings.drive = 1.2f;
    settings.amount = 0.6f;
    settings.bias = 0.3f;
    const auto config = activeConfig (settings, 1, 0);
    ASSERT_EQ (config.newtonIterations, 2);

    const auto c = designSecondOrder (0, 2, 0, 2000.0f, 2.0f, 0.0f, 48000.0, 0.15f);
    const double g = c.g, k = c.k;
    // The reference applies the same scaled and limited bias as the section: 1.15 x 0.3 = 0.345.
    const double beta = std::clamp (1.15 * config.bias, -1.0, 1.0);
    // The section is implicit: hp sets bp, bp sets lp, and both feed back into hp through N1 and
    // N2. The right hp is the one that makes this expression zero for the given input and states.
    auto residual = [&] (double hp, double x, double s1, double s2)
    {
        const double bp = s1 + g * hp;
        const auto z1 = referenceShape (bp, config.curve[0], beta);
        // N1 blends the shaped band-pass into the linear one by curve[1], then adds curve[2] times
        // the part that the shaper removed.
        const double n1 = k * (bp + config.curve[1] * (z1.value - bp)) + config.curve[2] * (bp - z1.value);
        const double lp = s2 + g * bp;
        const auto z2 = referenceShape (lp, config.curve[3], beta);
        const double n2 = lp + config.secondaryMix * (z2.value - lp);
        return hp - x + n1 + n2;
    };

    std::mt19937 rng (5);
    std::uniform_real_distribution<float> u (-0.8f, 0.8f);
    for (int trial = 0; trial < 200; ++trial)
    {
        const float x = u (rng), s1 = 0.3f * u (rng), s2 = u (rng);
        double lo = -20.0, hi = 20.0; // the residual increases with hp
        // A positive residual means that hp is too high, so the midpoint becomes the new upper
        // end; otherwise it becomes the lower one. Starting from a width of 40, 200 halvings go
        // past the resolution of a double.
        for (int i = 0; i < 200; ++i)
            (residual (0.5 * (lo + hi), x, s1, s2) > 0.0 ? hi : lo) = 0.5 * (lo + hi);
        // Copies, because the tick advances the states it is given and the starting s1 is still
        // needed for the check below.
        float t1 = s1, t2 = s2;
        const auto out = saturatedSvfTick (c, t1, t2, config, x);
        EXPECT_NEAR (out.hp, 0.5 * (lo + hi), 2.0e-4 * (1.0 + std::fabs (lo))) << trial;
        // Trapezoidal integrator update: bp = s1 + g hp is the midpoint, so the new state 2 bp -
        // s1 equals s1 + 2 g hp.
        EXPECT_NEAR (t1, s1 + 2.0 * g * out.hp, 1.0e-5);
    }
}

TEST (SvfTicks, DrivenTickWithShapeOneDrivesOnlyTheInput)
{
    auto settings = busySettings();
    settings.shape = 1;
    const auto config = activeConfig (settings, 1, 0);
    ASSERT_FALSE (config.isFeedbackStyle());
    // All three drive switches are on, so it is the shape and not the configuration that leaves
    // the states undriven here.
    ASSERT_TRUE (config.driveInput && config.driveState1 && config.driveState2);

    const auto c = designSecondOrder (4, 0, 0, 700.0f, 1.3f, 9.0f, 44100.0, 0.15f);
    const auto x = noise (3000, 1.2f, 19);
    float a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    for (const float v : x)
    {
        const auto driven = drivenSvfTick (c, a1, a2, settings, config, v);
        const auto s = referenceShape (v, settings.drive, settings.bias);
        const double amount = config.stageAmounts[0];
        // The stage amount blends between the plain sample and its shaped value; the blend then
        // goes through the ordinary linear tick.
        const auto expected = linearSvfTick (c, b1, b2, float (v + amount * (s.value - v)));
        ASSERT_NEAR (driven.y, expected.y, 2.0e-5 * (1.0 + std::fabs (expected.y)));
        b1 = a1; // follow the tick's own states so that rounding does not accumulate
        b2 = a2;
    }

    // With another shape the states are driven too, which changes the result.
    settings.shape = 2;
    // Both runs start from the same non-zero states and share one configuration. The tick takes
    // the shape from the settings, so changing that field alone has to change the result.
    float s1 = 0.5f, s2 = -0.8f, r1 = 0.5f, r2 = -0.8f;
    const auto stateDriven = drivenSvfTick (c, s1, s2, settings, config, 0.3f);
    settings.shape = 1;
    const auto inputOnly = drivenSvfTick (c, r1, r2, settings, config, 0.3f);
    EXPECT_GT (std::fabs (stateDriven.hp - inputOnly.hp), 1.0e-3f);
}

TEST (SvfTicks, TwoLaneNonlinearTicksMatchTheOneLaneTicks)
{
    auto settings = busySettings();
    const auto x = noise (2000, 1.5f, 23);
    for (const int shape : { 2, 4 })
    {
        settings.shape = shape;
        const auto config = activeConfig (settings, 1, 0);
        for (const auto& c : someDesigns (0))
        {
            const auto bank = SvfCoefficientBank::broadcast (c);
            float a1 = 0, a2 = 0, b1 = 0, b2 = 0;
            Float4 v1 {}, v2 {};
            for (const float v : x)
            {
                // The right channel is inverted and halved, so the asymmetric shaping treats it
                // differently from the left one and an exchange of lanes cannot go unnoticed.
                const Float4 in { v, -0.5f * v, 0.0f, 0.0f };
                SvfLaneOutput lanes;
                SvfTickOutput left, right;
                // The configuration derived for the shape decides which routine is compared; both
                // branches fill the same three results for the checks that follow.
                if (config.isFeedbackStyle())
                {
                    lanes = saturatedSvfTickStereo (bank, v1, v2, config, in);
                    left = saturatedSvfTick (c, a1, a2, config, v);
                    right = saturatedSvfTick (c, b1, b2, config, -0.5f * v);
                }
                else
                {
                    lanes = drivenSvfTickStereo (bank, v1, v2, settings, config, in);
                    left = drivenSvfTick (c, a1, a2, settings, config, v);
                    right = drivenSvfTick (c, b1, b2, settings, config, -0.5f * v);
                }
                ASSERT_FLOAT_EQ (lanes.hp[0], left.hp);
                ASSERT_FLOAT_EQ (lanes.lp[1], right.lp);
                ASSERT_FLOAT_EQ (mixLanes (bank, lanes)[0], left.y);
                ASSERT_FLOAT_EQ (v2[1], b2);
            }
        }
    }
}

// With the nonlinearity active but no drive reaching the shapers (every F the identity), the
// state-space solve is the implicit midpoint form w = (I - A)^-1 (s + b x), which a linear system
// solved here reproduces, and which differs from the explicit linear tick.
TEST (SvfTicks, StateSpaceSolveIsTheImplicitMidpointForm)
{
    const auto settings = busySettings();
    const auto config = activeConfig (settings, 1, 1);
    const auto x = noise (500, 1.0f, 29);
    for (const auto& c : someDesigns (1))
    {
        // The layout used below: m[0] and m[1] are the input vector b, m[2] to m[5] the matrix A
        // row by row, m[6] the direct path, and m[7] and m[8] the output weights of the two
        // states.
        const auto& m = c.stateSpace;
        float s1 = 0, s2 = 0, l1 = 0, l2 = 0;
        double maxGap = 0.0;
        for (const float v : x)
        {
            const double r1 = s1 + m[0] * double (v), r2 = s2 + m[1] * double (v);
            // The matrix I - A; the next two lines solve the 2 x 2 system by Cramer's rule.
            const double j11 = 1.0 - m[2], j12 = -m[3], j21 = -m[4], j22 = 1.0 - m[5];
            const double det = j11 * j22 - j12 * j21;
            const double w1 = (j22 * r1 - j12 * r2) / det, w2 = (j11 * r2 - j21 * r1) / det;
            const double expectedOut = m[6] * double (v) + m[7] * w1 + m[8] * w2;
            // w is the midpoint between the old and the new state, so the new state is 2 w - s: a
            // state of 0.2 with w = 0.5 moves to 0.8.
            const double expected1 = 2.0 * w1 - s1, expected2 = 2.0 * w2 - s2;

            // The drive of 0 turns the shapers into the identity, while the active configuration
            // keeps the routine on its solver path.
            const auto out = nonlinearSvfTick (s1, s2, m, config, v, 0.0f, settings.bias);
            ASSERT_NEAR (out.first, expectedOut, 1.0e-5 * (1.0 + std::fabs (expectedOut)));
            ASSERT_NEAR (s1, expected1, 1.0e-5 * (1.0 + std::fabs (expected1)));
            ASSERT_NEAR (s2, expected2, 1.0e-5 * (1.0 + std::fabs (expected2)));
            // Both sides continue from the reference states, so rounding is judged per sample and
            // does not build up.
            s1 = float (expected1);
            s2 = float (expected2);

            // l1 and l2 hold the states from before this sample, so the explicit tick starts from
            // the same point as the solve and the gap comes from the method alone.
            float t1 = l1, t2 = l2;
            const auto lin = linearStateSpaceTick (m, t1, t2, v);
            maxGap = std::max (maxGap, std::fabs (double (lin.first) - expectedOut));
            l1 = s1;
            l2 = s2;
        }
        // Without a visible gap, the agreement above could not tell the implicit solve from the
        // linear tick.
        EXPECT_GT (maxGap, 1.0e-3);
    }
}

TEST (SvfTicks, StateSpaceSolveWithDriveStaysBoundedAndFinite)
{
    auto settings = busySettings();
    settings.drive = 6.0f;
    const auto config = activeConfig (settings, 3, 1);
    // The input reaches 4 with a drive of 6, far into saturation, and runs long enough for a slow
    // growth of the states to show.
    const auto x = noise (20000, 4.0f, 31);
    for (const auto& c : someDesigns (1))
    {
        float s1 = 0, s2 = 0;
        double peak = 0.0;
        for (const float v : x)
        {
            const auto out = nonlinearSvfTick (s1, s2, c.stateSpace, config, v, settings.drive, settings.bias);
            ASSERT_TRUE (std::isfinite (out.first) && std::isfinite (out.second) && std::isfinite (s1) && std::isfinite (s2));
            peak = std::max (peak, double (std::fabs (out.first)));
        }
        // A loose bound, 25 times the largest input: it is meant to catch a runaway and not to fix
        // the level.
        EXPECT_LT (peak, 100.0);
    }
}

} // namespace svf_ticks_test
