/*
 * Measures a morphing state-variable filter against independent calculations: its linear response
 * against transfer functions, and its saturating feedback solve against a bisection in double
 * precision. The reference calculations read the coefficients from the filter's core, and separate
 * tests check how the setters clamp and derive those coefficients. Further tests cover recovery
 * from non-finite input, bounded states, parameter ramps and allocation. Setters act at once,
 * while values given to a smoother after its first one reach the filter only through
 * advanceSmoothers, which is called once per sample before processSample.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/sem/SpecWrappedSemFilter.h"

#include "tests/dsp/filters/FilterResponse.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace sem_filter_test
{

using core::SpecWrappedSemFilter;
using namespace t2test::filters;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

std::shared_ptr<core::SpecWrapper> makeSpec (const double rate)
{
    return std::make_shared<core::SpecWrapper> (64, 1, rate);
}

// One row of the linear response table. Drive and character are left out, so the filter keeps its
// default drive amount of 0 and the core stays linear, as the reference requires.
struct Settings
{
    float cutoffHz, q, morph;
    bool bandpassMid;
    float wetMix, inputGain, outputGain;
};

/** The filter's linear response at hz, worked out from its transfer functions: the trapezoidal
    state-variable filter at twice the rate (S = j tan(W / 2) / g at the fast angle W), fed by
    linear interpolation (1 + cos W) and read through the binomial (1 + e^-jW)^4 / 16, summed over
    the two fast-rate images of the output frequency. */
cd referenceResponse (const SpecWrappedSemFilter& f, const Settings& s, const double hz, const double rate)
{
    // Both values come from the filter, so this reference checks the structure around them, not
    // how they follow from cutoff and Q.
    const double g = f.getCoreCoefficients().g, k = f.getCoreCoefficients().k;
    const double a = std::clamp (double (s.morph), 0.0, 1.0);
    // The weights cross-fade low to mid over the first half of the morph range and mid to high
    // over the second. They add up to 1: a = 0.25 gives 0.5, 0.5, 0 and a = 0.75 gives 0, 0.5,
    // 0.5.
    const double wl = a <= 0.5 ? 1.0 - 2.0 * a : 0.0;
    const double wm = a <= 0.5 ? 2.0 * a : 1.0 - 2.0 * (a - 0.5);
    const double wh = a <= 0.5 ? 0.0 : 2.0 * (a - 0.5);
    const double omega = 2.0 * pi * hz / rate;
    cd sum = 0.0;
    // Dropping every other fast-rate sample folds two fast angles, half the output angle and that
    // plus pi, onto one output frequency, each with weight 0.5. Near 0 Hz the first image
    // contributes 0.5 * 2 = 1 times the core response, and the second vanishes because 1 + cos W
    // and the binomial both go to 0 at pi.
    for (const double image : { 0.0, pi })
    {
        const double w = 0.5 * omega + image;
        const cd S (0.0, std::tan (0.5 * w) / g);
        const cd d = S * S + k * S + 1.0;
        const cd low = 1.0 / d, band = S / d, high = S * S / d;
        // Without the band-pass option the mid output is low plus high, (1 + S^2) / d, which is a
        // notch with its zero at S = j.
        const cd mid = s.bandpassMid ? band : low + high;
        // This equals (S^2 - k S + 1) / d, whose magnitude is 1 at all frequencies. A wet mix of 0
        // leaves just this path, and a wet mix of 1 cancels it.
        const cd allpass = high - k * band + low;
        const cd morphed = wl * low + wm * mid + wh * high;
        const cd core = ((morphed - allpass) * double (s.wetMix) + allpass) * double (s.outputGain) * double (s.inputGain);
        const cd binomial = std::pow ((1.0 + std::polar (1.0, -w)) / 2.0, 4);
        sum += 0.5 * binomial * core * (1.0 + std::cos (w));
    }
    return sum;
}

// The reset comes last, so a new table row starts from empty states with its own settings in
// place.
void apply (SpecWrappedSemFilter& f, const Settings& s)
{
    f.setCutoffHz (s.cutoffHz);
    f.setResonanceQ (s.q);
    f.setMorph (s.morph);
    f.setBandpassMid (s.bandpassMid);
    f.setWetMix (s.wetMix);
    f.setInputGain (s.inputGain);
    f.setOutputGain (s.outputGain);
    f.reset();
}

cd measure (SpecWrappedSemFilter& f, const double hz, const double rate)
{
    f.reset();
    // Long enough for the slowest case of the table (40 Hz at Q 10) to settle far below the tolerance.
    return measureResponse ([&] (const float x) { return f.processSample (x); }, hz, rate, 60000, 8192);
}

/** R(h) of the saturating core written out from its definition in double precision, for a
    brute-force root: h - u + T(band) + L with band = g h + bandState, T the damping term blended
    toward k S1(band) + w (band - S2(band)) and L the low-pass value blended toward the clipper's
    mean over the integration step (no bias). */
double residual (const core::SemFilterCore& c, const double u, const double high)
{
    const auto& q = c.coefficients;
    // The clipper has slope 1 at zero and levels off at 1 / d. With d = 0 it returns v unchanged.
    const auto clip = [] (const double v, const double d) { return v / std::hypot (1.0, d * v); };
    const double band = q.g * high + c.bandState;
    const double am = std::min (1.0, double (q.driveWeight));
    // A weight of 0 leaves the linear damping k * band. At full weight the damping saturates, and
    // the leak term, almost nothing for small signals, takes over as the band value moves beyond
    // its clipper's linear range.
    const double bandTerm = (1.0 - am) * q.k * band + am * (q.k * clip (band, q.bandDrive) + q.leak * (band - clip (band, q.leakDrive)));
    const double ml = std::clamp (double (q.characterWeight), 0.0, 1.0);
    const double dl = q.characterDrive;
    const double p0 = c.lowState, p1 = c.lowState + 2.0 * q.g * band;
    // This is the exact mean of the clipper between p0 and p1. Its integral is hypot (1, d v) /
    // d^2, and expanding the difference quotient cancels both d^2 and p1 - p0, so nothing divides
    // by zero when the band value or the drive is 0. For p0 = p1 it reduces to the clipper itself,
    // and for dl = 0 to the midpoint lowState + g * band, the linear low-pass value.
    const double mean = (p0 + p1) / (std::hypot (1.0, dl * p0) + std::hypot (1.0, dl * p1));
    const double lowTerm = (1.0 - ml) * (c.lowState + q.g * band) + ml * mean;
    return high - u + bandTerm + lowTerm;
}
} // namespace

TEST (SemFilter, HighestCutoffFollowsTheRate)
{
    struct Case
    {
        double rate;
        float expected;
    };
    // The limit is the smaller of 18 kHz and 20/49 of the rate. At 44.1 kHz the two meet at 18000,
    // at 32 kHz the fraction gives 13061.22, and at 48 kHz it would give about 19592, so the fixed
    // limit applies.
    for (const auto& c : { Case { 48000.0, 18000.0f }, Case { 44100.0, 18000.0f }, Case { 32000.0, 13061.2246f },
                           Case { 96000.0, 18000.0f }, Case { 8000.0, 8000.0f * (20.0f / 49.0f) } })
    {
        SpecWrappedSemFilter f (makeSpec (c.rate));
        EXPECT_TRUE (f.isPrepared());
        EXPECT_FLOAT_EQ (f.getMaxCutoffHz(), c.expected) << c.rate;
        EXPECT_FLOAT_EQ (f.getPiOverSampleRate(), std::numbers::pi_v<float> / float (c.rate));
        // The default cutoff (22 kHz) is brought down to the highest one by the first update.
        EXPECT_EQ (f.getCutoffHz(), f.getMaxCutoffHz());
    }
    SpecWrappedSemFilter f (makeSpec (32000.0));
    // Exact equality here, where the loop above allows a few units in the last place, pins the
    // single-precision factor.
    EXPECT_EQ (f.getMaxCutoffHz(), 32000.0f * 0.40816328f);
}

TEST (SemFilter, ParametersAreClampedAndNonFiniteValuesKeepThePreviousOne)
{
    SpecWrappedSemFilter f (makeSpec (48000.0));

    struct CutoffCase
    {
        float request, expected;
    };
    // The order of the rows matters: the valid 1000 Hz request comes just before the non-finite
    // ones, which must leave it in place. Infinity is ignored like NaN, not clamped to the highest
    // cutoff.
    for (const auto& c : { CutoffCase { 5.0f, 20.0f }, CutoffCase { 30000.0f, 18000.0f }, CutoffCase { 1000.0f, 1000.0f },
                           CutoffCase { notANumber, 1000.0f }, CutoffCase { infinity, 1000.0f }, CutoffCase { -infinity, 1000.0f } })
    {
        f.setCutoffHz (c.request);
        EXPECT_EQ (f.getCutoffHz(), c.expected) << c.request;
        EXPECT_FLOAT_EQ (f.getCoreCoefficients().g, std::tan (0.25f * f.getPiOverSampleRate() * c.expected));
    }

    struct ResonanceCase
    {
        float request, damping;
    };
    // Damping is 1 / Q with Q held between 1e-6 and 40: a request of 100 gives 1/40 and a request
    // of 0 gives 1e6. The non-finite rows must keep the 0.5 that the row for Q = 2 sets.
    for (const auto& c : { ResonanceCase { 100.0f, 1.0f / 40.0f }, ResonanceCase { 40.0f, 1.0f / 40.0f }, ResonanceCase { 0.0f, 1.0e6f },
                           ResonanceCase { 2.0f, 0.5f }, ResonanceCase { notANumber, 0.5f }, ResonanceCase { infinity, 0.5f } })
    {
        f.setResonanceQ (c.request);
        const auto& k = f.getCoreCoefficients();
        EXPECT_FLOAT_EQ (k.k, c.damping) << c.request;
        // h depends on both g and k. Here only the resonance changes, so a setter that refreshed k
        // alone would leave h stale and fail.
        EXPECT_FLOAT_EQ (k.h, 1.0f / ((k.g + k.k) * k.g + 1.0f));
    }

    // Drive and character: clamped where used, NaN ignored; defaults until the first valid value.
    f.setDriveAmount (notANumber);
    f.setDriveGain (notANumber);
    // No valid value has been set yet, so the ignored NaNs must leave the defaults of 0 and 1.
    EXPECT_EQ (f.getDriveAmount(), 0.0f);
    EXPECT_EQ (f.getDriveGain(), 1.0f);
    f.setDriveAmount (2.0f);
    f.setDriveGain (0.5f);
    f.setCharacter (0.5f);
    // With gain and character both at 0.5 these are 4, 2, 0.08 and 0.8125. The amount of 2 is kept
    // as given, as its getter shows below, and is limited only when the coefficients are formed.
    const std::array<float, 4> expected { 8.0f * 0.5f, 4.0f * 0.5f, 0.08f, (2.75f * 0.5f + 0.25f) * 0.5f };
    EXPECT_EQ (f.getDriveCoefficients(), expected);
    EXPECT_FLOAT_EQ (f.getCharacterScale(), 0.4f);
    f.setDriveAmount (notANumber);
    f.setDriveGain (-infinity);
    f.setCharacter (notANumber);
    EXPECT_EQ (f.getDriveCoefficients(), expected);
    EXPECT_EQ (f.getDriveAmount(), 2.0f);
    EXPECT_EQ (f.getDriveGain(), 0.5f);
    f.setDriveGain (0.0f);
    // A gain of 0 is raised to 1e-6 before use, hence 8 * 1e-6.
    EXPECT_FLOAT_EQ (f.getDriveCoefficients()[0], 8.0e-6f);
    // A negative amount acts as 0, which also brings the drive weight to 0 and with it the linear
    // damping term.
    f.setDriveAmount (-1.0f);
    EXPECT_EQ (f.getDriveCoefficients()[0], 0.0f);
    EXPECT_EQ (f.getCoreCoefficients().driveWeight, 0.0f);

    f.setMorph (0.25f);
    f.setMorph (notANumber);
    EXPECT_EQ (f.getMorph(), 0.25f);
}

// Morph weights, the mid output's two forms, the wet mix and both gains, measured against the
// filter's transfer functions.
TEST (SemFilter, LinearResponseMatchesTheOversampledStateVariableFilter)
{
    const std::vector<Settings> table {
        { 1000.0f, 0.71f, 0.0f, false, 1.0f, 1.0f, 1.0f },    // low-pass
        { 1000.0f, 0.71f, 1.0f, false, 1.0f, 1.0f, 1.0f },    // high-pass
        { 2500.0f, 4.0f, 0.5f, false, 1.0f, 1.0f, 1.0f },     // notch
        { 2500.0f, 4.0f, 0.5f, true, 1.0f, 1.0f, 1.0f },      // band-pass
        { 800.0f, 2.0f, 0.25f, false, 1.0f, 1.0f, 1.0f },     // half low, half mid
        { 800.0f, 2.0f, 0.75f, true, 1.0f, 1.0f, 1.0f },      // half mid, half high
        { 5000.0f, 0.71f, 0.1f, false, 0.0f, 1.0f, 0.5f },    // the allpass output alone
        { 5000.0f, 0.71f, 0.9f, false, 0.3f, 0.5f, 2.0f },    // mixed, with both gains
        { 18000.0f, 1.5f, -1.0f, false, 1.0f, 1.0f, 1.0f },   // morph below 0 acts as 0
        { 40.0f, 10.0f, 2.0f, false, 1.0f, 1.0f, 1.0f },      // morph above 1 acts as 1
    };
    for (const double rate : { 48000.0, 44100.0 })
    {
        SpecWrappedSemFilter f (makeSpec (rate));
        for (const auto& s : table)
        {
#ifdef T2_SANITIZED
            // Under the sanitizers each setting is measured at one of the two rates, in turn.
            if ((&s - table.data()) % 2 != (rate == 48000.0 ? 0 : 1))
                continue;
#endif
            apply (f, s);
            for (const double hz : { 30.0, 200.0, 900.0, 2500.0, 6000.0, 12000.0, 19000.0 })
            {
                const cd measured = measure (f, hz, rate);
                const cd reference = referenceResponse (f, s, hz, rate);
                EXPECT_LT (std::abs (measured - reference), 2.0e-5 * (1.0 + std::abs (reference)))
                    << "rate " << rate << " cutoff " << s.cutoffHz << " morph " << s.morph << " at " << hz << " Hz: " << measured << " vs "
                    << reference;
            }
        }
    }
}

// At morph 0 the filter is a low-pass with unit gain at 0 Hz, so a constant input settles at
// whatever level reaches the core. The limit 1.9952623 is 10^(6/20): inputs of 4 and -4 end at
// plus and minus that value, while 1.5 passes unchanged.
TEST (SemFilter, CoreInputIsLimitedToSixDecibels)
{
    for (const float level : { 4.0f, -4.0f, 1.5f })
    {
        SpecWrappedSemFilter f (makeSpec (48000.0));
        f.setCutoffHz (2000.0f);
        f.setMorph (0.0f);
        float y = 0.0f;
        for (int i = 0; i < 4000; ++i)
            y = f.processSample (level);
        EXPECT_NEAR (y, std::clamp (level, -1.9952623f, 1.9952623f), 1.0e-5f) << level;
    }
}

TEST (SemFilter, NonFiniteInputResetsInsteadOfPropagating)
{
    auto spec = makeSpec (48000.0);
    SpecWrappedSemFilter f (spec), fresh (spec);
    for (auto* filter : { &f, &fresh })
    {
        filter->setCutoffHz (700.0f);
        filter->setResonanceQ (6.0f);
        filter->setMorph (0.3f);
    }
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    // Fills the states with signal, so that the zeros expected after a bad sample mean something.
    for (int i = 0; i < 500; ++i)
        (void) f.processSample (noise (rng));

    for (const float bad : { notANumber, infinity, -infinity })
    {
        EXPECT_EQ (f.processSample (bad), 0.0f);
        EXPECT_EQ (f.getCore().lowState, 0.0f);
        EXPECT_EQ (f.getCore().bandState, 0.0f);
        // The second filter has the same settings and is cleared by an ordinary reset. Exact
        // agreement over the next 300 samples shows that the bad sample cleared the interpolation
        // and decimation history too, not just the two core states, and left the settings alone.
        fresh.reset();
        for (int i = 0; i < 300; ++i)
        {
            const float x = noise (rng);
            const float y = f.processSample (x);
            ASSERT_TRUE (std::isfinite (y));
            ASSERT_EQ (y, fresh.processSample (x)) << "sample " << i;
        }
    }
}

// Uses the highest Q the filter accepts, 40, once with a linear core and once fully driven. With
// the input limited to about 1.995, the fundamental of even a square wave is at most 4 / pi times
// that, about 2.54. The linear band output can raise it by 1 / k = 40 to about 102, so the state
// bound of 400 leaves roughly four times that.
TEST (SemFilter, StaysBoundedAtFullResonanceAndFullDrive)
{
    for (const float drive : { 0.0f, 1.0f })
    {
        SpecWrappedSemFilter f (makeSpec (48000.0));
        f.setCutoffHz (1000.0f);
        f.setResonanceQ (40.0f);
        f.setMorph (0.5f);
        f.setBandpassMid (true);
        f.setDriveAmount (drive);
        f.setDriveGain (4.0f);
        f.setCharacter (drive);
        float largest = 0.0f;
        for (int i = 0; i < 48000; ++i)
        {
            const float y = f.processSample (8.0f * std::sin (2.0f * std::numbers::pi_v<float> * 1000.0f * float (i) / 48000.0f));
            ASSERT_TRUE (std::isfinite (y));
            largest = std::max (largest, std::fabs (y));
            ASSERT_LE (std::fabs (f.getCore().lowState), 400.0f);
            ASSERT_LE (std::fabs (f.getCore().bandState), 400.0f);
        }
        // Finite and bounded would also be true of a filter that had gone silent, for example by
        // resetting over and over, so some real output is required.
        EXPECT_GT (largest, 1.0f) << drive;
    }
}

// The Newton solve lands on the root of the saturating feedback equation, found here by bisection.
TEST (SemFilter, SaturatingSolveFindsTheRootOfTheFeedbackEquation)
{
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f), signedUnit (-1.0f, 1.0f);
    int checked = 0;
    for (int trial = 0; trial < 400; ++trial)
    {
        SpecWrappedSemFilter f (makeSpec (48000.0));
        // The product of two uniform numbers favours low cutoffs: two draws of 0.5 give 4515 Hz
        // instead of 9010 Hz.
        f.setCutoffHz (20.0f + 17980.0f * unit (rng) * unit (rng));
        f.setResonanceQ (0.3f + 20.0f * unit (rng));
        f.setDriveAmount (unit (rng));
        f.setDriveGain (0.25f + 4.0f * unit (rng));
        f.setCharacter (unit (rng));
        // With this many iterations allowed, the test compares the point the solve converges to
        // and not how near a short solve gets.
        f.setNewtonIterations (50);
        // A copy of the core, coefficients included. The states written next belong to the copy
        // alone.
        core::SemFilterCore c = f.getCore();
        c.lowState = 3.0f * signedUnit (rng);
        c.bandState = 3.0f * signedUnit (rng);
        const float u = 1.9952623f * signedUnit (rng);

        double lo = -1.0e4, hi = 1.0e4; // R rises monotonically (R' >= 1)
        // With a slope of at least 1 the root lies no farther from 0 than |R(0)|, so the wide
        // bracket holds it. 200 halvings go beyond the resolution of a double, which leaves
        // rounding as the only error in the root.
        for (int i = 0; i < 200; ++i)
        {
            const double mid = 0.5 * (lo + hi);
            (residual (c, u, mid) > 0.0 ? hi : lo) = mid;
        }
        const double root = 0.5 * (lo + hi);
        const float solved = c.solveHigh (u);
        EXPECT_NEAR (solved, root, 2.0e-5 * (1.0 + std::fabs (root))) << "trial " << trial;
        ++checked;
    }
    EXPECT_EQ (checked, 400);
}

// Near zero the clippers have slope 1 and the leak term slope 0, so the driven core must approach
// the linear one as the level falls.
TEST (SemFilter, SmallSignalsThroughTheDrivenCoreFollowTheLinearFilter)
{
    SpecWrappedSemFilter linear (makeSpec (48000.0)), driven (makeSpec (48000.0));
    for (auto* f : { &linear, &driven })
    {
        f->setCutoffHz (1500.0f);
        f->setResonanceQ (3.0f);
        f->setMorph (0.2f);
    }
    driven.setDriveAmount (0.7f);
    driven.setCharacter (0.6f);
    for (const double hz : { 300.0, 1500.0, 5000.0 })
    {
        // Samples go in at a thousandth of their level and come out multiplied back, so both
        // responses are on the usual scale. A clipper falls short of a straight line by about (d
        // v)^2 / 2 of the value: d v = 0.01 gives 5e-5, well within the tolerance of 1e-3.
        const auto scaled = [] (SpecWrappedSemFilter& f) { return [&f] (const float x) { return f.processSample (1.0e-3f * x) * 1.0e3f; }; };
        linear.reset();
        driven.reset();
        const cd a = measureResponse (scaled (linear), hz, 48000.0, 6000, 8192);
        const cd b = measureResponse (scaled (driven), hz, 48000.0, 6000, 8192);
        EXPECT_LT (std::abs (a - b), 1.0e-3 * (1.0 + std::abs (a))) << hz;
    }
}

TEST (SemFilter, SmoothersSnapFirstThenRampOverTheirTime)
{
    auto spec = makeSpec (48000.0);
    SpecWrappedSemFilter f (spec);
    const int cutoff = SpecWrappedSemFilter::cutoffSmoother;
    // Step counts are times at the sample rate: at 48 kHz, 4800 steps are 100 ms, 2400 are 50 ms
    // and 1200 are 25 ms. At 96 kHz, further down, the cutoff's 100 ms becomes 9600 steps.
    EXPECT_EQ (f.getSmoother (cutoff).steps, 4800);
    EXPECT_EQ (f.getSmoother (SpecWrappedSemFilter::resonanceSmoother).steps, 2400);
    EXPECT_EQ (f.getSmoother (8).steps, 2400);
    EXPECT_EQ (f.getSmoother (2).steps, 1200);

    f.setSmootherValue (cutoff, 1000.0f);
    EXPECT_FALSE (f.isSmoothing());
    EXPECT_EQ (f.getCutoffHz(), 1000.0f); // taken at once

    // From the second value on, setting a target only starts the ramp. The cutoff stays at 1000 Hz
    // until advanceSmoothers moves it by 1000 / 4800, about 0.21 Hz, per call.
    f.setSmootherValue (cutoff, 2000.0f);
    EXPECT_TRUE (f.isSmoothing());
    EXPECT_EQ (f.getCutoffHz(), 1000.0f);
    for (int i = 0; i < 2400; ++i)
        EXPECT_TRUE (f.advanceSmoothers());
    EXPECT_NEAR (f.getCutoffHz(), 1500.0f, 0.5f); // 2400 single-precision increments
    EXPECT_FLOAT_EQ (f.getCoreCoefficients().g, std::tan (0.25f * f.getPiOverSampleRate() * f.getCutoffHz()));
    for (int i = 0; i < 2400; ++i)
        (void) f.advanceSmoothers();
    // The ramp must end on the target itself, not on the sum of 4800 rounded increments, hence the
    // exact comparison.
    EXPECT_EQ (f.getCutoffHz(), 2000.0f);
    EXPECT_FALSE (f.advanceSmoothers());

    // The ramp's value is clamped on its way into the filter, and NaN never enters the ramp.
    f.setSmootherValue (cutoff, notANumber);
    EXPECT_EQ (f.getSmoother (cutoff).target, 2000.0f);
    f.setSmootherValue (SpecWrappedSemFilter::resonanceSmoother, 0.0f);
    // This is the first value for the resonance smoother, so it is taken at once, and 0 is raised
    // to the lowest Q.
    EXPECT_FLOAT_EQ (f.getResonanceQ(), 1.0e-6f);

    // A spec change ends the ramps at their targets, and the next value is taken at once again.
    f.setSmootherValue (cutoff, 4000.0f);
    // The ramp from 2000 to 4000 Hz has only just begun here, so a current value of 4000 can only
    // come from the spec change finishing it.
    spec->prepare (64, 1, false, 96000.0);
    EXPECT_FALSE (f.isSmoothing());
    EXPECT_EQ (f.getSmoother (cutoff).current, 4000.0f);
    EXPECT_EQ (f.getSmoother (cutoff).steps, 9600);
    f.setSmootherValue (cutoff, 300.0f);
    EXPECT_EQ (f.getCutoffHz(), 300.0f);
}

TEST (SemFilter, ProcessingAndRampsAllocateNothing)
{
    SpecWrappedSemFilter f (makeSpec (48000.0));
    f.setSmootherValue (0, 500.0f);
    f.setSmootherValue (1, 1.0f);
    // Created after the filter and its first smoother values, so construction is not counted and
    // the values set inside the loop start real ramps.
    t2test::AllocationCounter counter;
    float sum = 0.0f;
    for (int i = 0; i < 20000; ++i)
    {
        // New targets arrive every 1000 samples, fewer than the 1200 to 4800 steps of the ramps
        // checked in the smoother test, so retargeting a running ramp is covered too. The drive
        // amount returns to 0 at multiples of 4000, which runs both the linear and the saturating
        // core, and the morph steps through 0, 1, 5/6, 4/6 and on down.
        if (i % 1000 == 0)
        {
            f.setSmootherValue (0, i % 2000 == 0 ? 5000.0f : 200.0f);
            f.setSmootherValue (1, i % 3000 == 0 ? 8.0f : 0.7f);
            f.setDriveAmount (i % 4000 == 0 ? 0.0f : 0.8f);
            f.setMorph (float (i % 7) / 6.0f);
        }
        (void) f.advanceSmoothers();
        sum += f.processSample (std::sin (0.05f * float (i)));
    }
    EXPECT_EQ (counter.allocations(), 0u);
    // A NaN or infinity in the output would stay in the sum, so this one check covers all 20000
    // samples.
    EXPECT_TRUE (std::isfinite (sum));
}

} // namespace sem_filter_test
