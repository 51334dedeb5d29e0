/*
 * Tests the SEM filter from a single solver step up to the two-channel band. A double-precision
 * model of the step, coreStep with its clipper semSat, acts as the reference for the float core;
 * the other tests compare two filters that should agree, or check limits and levels. Settings
 * reach a filter through its plain setters, which the references use, or through ramps started by
 * applySemFilterSettings and setCutoffAndQ. The first settings of a new filter take effect at once
 * and later ones ramp, so several tests apply settings twice or rely on a fresh filter.
 */
#include "dsp/filters/sem/SpecWrappedSemFilter.h"
#include "dsp/tone/ToneBand.h"
#include "dsp/tone/ToneBandKernelsApi.h"

#include "ToneBandTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace tone_band_sem_filter_kernels_test
{

using core::SemFilterCore;
using core::SpecWrappedSemFilter;
using namespace Tessel2;

namespace
{
std::shared_ptr<core::SpecWrapper> specAt (const double rate)
{
    return std::make_shared<core::SpecWrapper> (512, 2, rate);
}

// The defaults leave both saturation amounts at zero, which makes the filter linear, with unity
// drive and output gain. Tests name only what they change.
SemFilterApply applyValues (const float cutoff, const float q, const float amount = 0.0f, const float second = 0.0f,
                            const float bias = 0.0f, const float drive = 1.0f)
{
    SemFilterApply v;
    v.cutoffHz = cutoff;
    v.q = q;
    v.saturationAmount = amount;
    v.secondAmount = second;
    v.bias = bias;
    v.drive = drive;
    v.outputGain = 1.0f;
    v.morph = 0.0f;
    return v;
}

/** The asymmetric clipper, written out in double. */
struct Sat
{
    // The output y and its slope dy/dv, which the Newton iteration needs.
    double y, s;
};

Sat semSat (const double v, const double d, const double a)
{
    // The symmetric part is v / sqrt (1 + d^2 v^2), which levels off at 1 / d. Its slope is h^3:
    // for v = d = 1, h is 0.7071, y0 0.7071 and s0 0.3536.
    const double h = 1.0 / std::sqrt (1.0 + d * d * v * v);
    const double y0 = v * h, s0 = h * h * h;
    if (std::fabs (a) <= 1.0e-12)
        return { y0, s0 };
    // The v^2 term has the same sign for positive and negative v, which makes the clipper
    // asymmetric; the sign of a picks the side.
    double y = y0 + 0.22 * a * d * v * v * h * h + a * a * (0.05 * d * d * y0 * y0 * y0 - 0.2 * a * d * y0 * y0);
    double s = s0 + 0.44 * a * d * v * h * h * h * h + a * a * h * h * h * (0.15 * d * d * y0 * y0 - 0.4 * a * d * y0);
    // A strong bias can push the slope down to zero or below. The floor keeps the Newton divisor
    // positive, at the price that s is then no longer the exact derivative of y.
    if (s < 0.05)
        s = 0.05;
    return { double (float (y)), double (float (s)) };
}

/** One core step transcribed from its equations: states (lp, bp), input u; returns the six raw
    outputs and the new states. */
struct CoreResult
{
    double low, high, band, allpass, lowState, bandState;
};

CoreResult coreStep (double lp, double bp, const double u, const double g, const double k, const double amount, const double drive,
                     const double second, const double bias, const int iterations)
{
    // Solves the loop without delay for the linear case. With g = k = u = 1 and empty states, h is
    // 1/3, and high, band and low all become 1/3, which add up to the input.
    const double h = 1.0 / ((k + g) * g + 1.0);
    const double a = std::clamp (1.15 * bias, -1.0, 1.0);
    const double d = std::max (drive, 1.0e-6);
    // For a trial band value b, returns the damping term t and the low-pass term l with their
    // slopes. The slope ls is taken with respect to lp + 2 g b, the next low state, which is why
    // the caller multiplies it by 2 g^2 and ts only by g.
    const auto terms = [&] (const double b, double& t, double& ts, double& l, double& ls) {
        if (amount > 0.0)
        {
            const Sat s1 = semSat (b, 8.0 * amount * d, a), s2 = semSat (b, 4.0 * amount * d, a);
            // The small extra term is b minus its clipped copy. It vanishes near zero and grows
            // with the level, so loud signals keep some damping after the main term has levelled
            // off.
            const double w = 0.08 * amount * amount;
            t = (1.0 - amount) * k * b + amount * (k * s1.y + w * (b - s2.y));
            ts = (1.0 - amount) * k + amount * (k * s1.s + w * (1.0 - s2.s));
        }
        else
        {
            t = k * b;
            ts = k;
        }
        const double ml = std::clamp (0.8 * second, 0.0, 1.0);
        const double dl = (0.25 + 2.75 * second) * d;
        if (std::fabs (bias) <= 1.0e-12)
        {
            // Here p is the present low state and q the next one. The quotient is the mean of x /
            // sqrt (1 + dl^2 x^2) between them, already divided out, so p equal to q causes no
            // division by zero. For p = 0, q = 1 and dl = 1 it gives 1 / 2.4142 = 0.4142.
            const double p = lp, q = lp + 2.0 * g * b;
            const double h0 = std::sqrt (1.0 + dl * dl * p * p), h1 = std::sqrt (1.0 + dl * dl * q * q);
            l = (1.0 - ml) * (lp + g * b) + ml * (p + q) / (h0 + h1);
            ls = 0.5 * (1.0 - ml) + ml * ((h0 + h1) - dl * dl * q / h1 * (p + q)) / ((h0 + h1) * (h0 + h1));
        }
        else
        {
            // With bias the clipper is evaluated at one point, lp + g b, halfway between the
            // present and next state, not averaged over the interval.
            const double v = lp + g * b;
            const Sat s = semSat (v, dl, std::clamp (1.15 * bias, -1.0, 1.0));
            l = ml * s.y + (1.0 - ml) * v;
            ls = 0.5 * (ml * s.s + 1.0 - ml);
        }
    };
    // Starts from the linear solution. With both amounts at zero it already satisfies the
    // equation, so the loop stops in its first pass without a correction.
    double hp = ((u - lp) - (k + g) * bp) * h;
    for (int i = 0; i < iterations; ++i)
    {
        double t, ts, l, ls;
        terms (g * hp + bp, t, ts, l, ls);
        // The residual of high + t + l = u. Its derivative rs is at least 1 while the slopes are
        // not negative, so the division below cannot blow up.
        const double r = hp - u + t + l;
        const double rs = 1.0 + g * ts + 2.0 * g * g * ls;
        if (std::fabs (r) <= 1.0e-6 * (std::fabs (l) + std::fabs (t) + std::fabs (u) + 1.0))
            break;
        // Limits one correction to 8 (|hp| + 1), for example 8 when hp is 0, so a poor slope
        // cannot throw the estimate far away.
        const double limit = 8.0 * (std::fabs (hp) + 1.0);
        hp -= std::clamp (r / rs, -limit, limit);
    }
    const double band = g * hp + bp;
    const double low = g * band + lp;
    double t, ts, l, ls;
    // Evaluates the terms again at the final band value, because the loop may have moved hp after
    // its last evaluation. The states then advance by the trapezoidal rule: twice the output minus
    // the old state.
    terms (band, t, ts, l, ls);
    return { low, hp, band, hp - t + l, 2.0 * low - lp, 2.0 * band - bp };
}

std::vector<float> testSignal (const std::size_t n, const double level)
{
    // Mixes a slow sine and a faster one at half its level, so the peak stays within 1.5 times
    // level. Callers that need a fixed bound divide by 1.5 first.
    std::vector<float> x (n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float> (level * (std::sin (0.031 * double (i)) + 0.5 * std::sin (0.53 * double (i))));
    return x;
}
} // namespace

TEST (ToneBandSemFilter, CoreStepMatchesItsEquations)
{
    int checked = 0;
    for (const float bias : { 0.0f, 0.5f, -0.5f })
        for (const float amount : { 0.0f, 0.4f, 1.0f })
            for (const float second : { 0.0f, 0.6f })
                for (const float drive : { 1.0f, 6.0f })
                    for (const float state : { -0.8f, 0.3f })
                        for (const float u : { -1.5f, 0.2f, 1.9f })
                        {
                            SpecWrappedSemFilter f (specAt (48000.0));
                            f.setCutoffHz (2500.0f);
                            f.setResonanceQ (3.0f);
                            f.setDriveAmount (amount);
                            f.setCharacter (second);
                            f.setBias (bias);
                            f.setDriveGain (drive);
                            f.setNewtonIterations (6);
                            // A copy, so the states can be set freely. Its g and k also feed the
                            // double model, which means this test judges the step and not how the
                            // coefficients are derived.
                            SemFilterCore c = f.getCore();
                            c.lowState = state;
                            c.bandState = -0.5f * state;
                            const auto& q = c.coefficients;
                            const CoreResult e = coreStep (state, -0.5 * state, u, q.g, q.k, amount, drive, second, bias, 6);
                            core::SemFilterOutputs out;
                            ASSERT_TRUE (c.step (u, out));
                            const auto near = [] (const double a, const double b) { return std::fabs (a - b) <= 1.0e-5 * (1.0 + std::fabs (b)); };
                            EXPECT_TRUE (near (out.high, e.high)) << out.high << " vs " << e.high << " bias " << bias << " amount " << amount
                                                                  << " second " << second << " u " << u;
                            EXPECT_TRUE (near (out.low, e.low)) << out.low << " vs " << e.low;
                            EXPECT_TRUE (near (out.band, e.band)) << out.band << " vs " << e.band;
                            EXPECT_TRUE (near (out.allpass, e.allpass)) << out.allpass << " vs " << e.allpass << " bias " << bias
                                                                        << " amount " << amount << " second " << second;
                            EXPECT_TRUE (near (c.lowState, e.lowState));
                            EXPECT_TRUE (near (c.bandState, e.bandState));
                            ++checked;
                        }
    // Equals 3 * 3 * 2 * 2 * 2 * 3 combinations. Update it whenever a list above changes.
    EXPECT_EQ (checked, 216);
}

TEST (ToneBandSemFilter, WithoutAmountsTheCoreIsLinearWhateverDriveAndBias)
{
    for (const float drive : { 1.0f, 8.0f, 64.0f })
        for (const float bias : { 0.0f, 0.9f, -1.0f })
        {
            SpecWrappedSemFilter f (specAt (48000.0)), linear (specAt (48000.0));
            for (auto* x : { &f, &linear })
            {
                x->setCutoffHz (1200.0f);
                x->setResonanceQ (4.0f);
                x->setMorph (0.3f);
            }
            // Drive is used twice, as input gain and inside the clipper. The linear reference
            // receives the same input gain, so any remaining difference must come from the clipper
            // path.
            f.setInputGain (drive);
            f.setDriveGain (drive);
            f.setBias (bias);
            linear.setInputGain (drive);
            // With no iterations the reference keeps the closed-form linear solution, against
            // which the iterating filter is compared.
            linear.setNewtonIterations (0);
            const auto x = testSignal (3000, 0.01 / 1.5);
            for (std::size_t n = 0; n < x.size(); ++n)
            {
                const float a = f.processSample (x[n]);
                const float b = linear.processSample (x[n]);
                // The tolerance grows with drive * 0.01, the bound on the input after gain, so a
                // drive of 64 is judged as strictly as a drive of 1.
                ASSERT_NEAR (a, b, 2.0e-6f * (std::fabs (b) + drive * 0.01f)) << drive << " " << bias << " " << n;
            }
        }
}

TEST (ToneBandSemFilter, RunawayStateClearsAndTakesTheSampleWithoutInterpolation)
{
    SpecWrappedSemFilter f (specAt (48000.0)), fresh (specAt (48000.0));
    for (auto* x : { &f, &fresh })
    {
        x->setCutoffHz (3000.0f);
        x->setResonanceQ (1.0f);
    }
    for (int n = 0; n < 100; ++n)
        (void) f.processSample (0.3f * std::sin (0.2f * float (n)));
    // Makes sure there is a previous input to ignore; without one, both filters would take the
    // same path and the comparison would prove nothing.
    ASSERT_TRUE (f.hasPrevious());
    // Push a state past 100 through the core's copy: the filter's own core is private.
    SpecWrappedSemFilter& g = f;
    // The cast is valid because the filter itself is not const; only the returned reference is.
    auto& runaway = const_cast<SemFilterCore&> (g.getCore());
    runaway.lowState = 150.0f;
    // The fresh filter has no previous input, so it also takes its first sample as it is.
    const float a = f.processSample (0.7f);
    const float b = fresh.processSample (0.7f);
    // Exact equality is intended: after the clear, f must follow the same path as the new filter,
    // with no trace of its first 100 samples.
    EXPECT_EQ (a, b);
    EXPECT_EQ (f.getCore().lowState, fresh.getCore().lowState);
    EXPECT_EQ (f.getCore().bandState, fresh.getCore().bandState);
}

// The kept prewarp puts the low-pass's -3 dB point at half the cutoff.
TEST (ToneBandSemFilter, LowPassAtOneKilohertzIsThreeDecibelsDownAtHalfOfIt)
{
    ToneBand band (tonetest::makeSpec (48000.0));
    ToneBandSettings s;
    s.type = 4;
    s.semCutoffHz = 1000.0f;
    s.semResonance = 0.70710677f;
    s.semMorph = 0.0f;
    band.updateSettings (s, 48000.0);
    const auto measure = [&band] (const double hz) {
        return std::abs (tonetest::measureSine ([&band] (std::vector<float>& y) { tonetest::runMono (band, y); }, 2.0 * std::numbers::pi * hz / 48000.0));
    };
    EXPECT_NEAR (measure (500.0), 0.70710678, 0.0070710678);
    // At twice its -3 dB point a second-order low-pass with Q 0.7071 has gain 1 / sqrt (1 + 2^4) =
    // 0.2425, which is -12.3 dB.
    EXPECT_NEAR (tonetest::toDb (measure (1000.0)), -12.3, 0.2);
}

TEST (ToneBandSemFilter, LinkedPairEqualsPerChannelBitForBit)
{
    ToneBandSettings s;
    s.type = 4;
    s.semCutoffHz = 2200.0f;
    s.semResonance = 5.0f;
    s.semMorph = 0.7f;
    s.semDrive = 2.0f;
    s.semTap = 1;
    ToneBand pair (tonetest::makeSpec()), one (tonetest::makeSpec()), other (tonetest::makeSpec());
    for (auto* b : { &pair, &one, &other })
        b->updateSettings (s, 48000.0);
    // Without this the pair could run channel by channel, and the comparison would pass without
    // touching the linked path.
    ASSERT_TRUE (semFiltersLinkable (pair.semFilters[0], pair.semFilters[1]));
    auto left = testSignal (1500, 0.4), right = testSignal (1500, -0.3);
    // Index 700 falls inside the eleventh block of 64, samples 640 to 703, so the switch happens
    // in the middle of a block with clean samples on either side.
    left[700] = std::numeric_limits<float>::quiet_NaN(); // leaves and re-enters the linked path
    auto lAlone = left, rAlone = right;
    tonetest::runStereo (pair, left, right, 64);
    tonetest::runMono (one, lAlone, 64);
    // Channel 1 runs through filter 1 in the pair: the other band's filter 0 stands in for it.
    tonetest::runMono (other, rAlone, 64);
    for (std::size_t n = 0; n < left.size(); ++n)
    {
        // Compares bit patterns because a NaN never equals itself, and because a plain comparison
        // would accept -0 in place of +0.
        ASSERT_EQ (std::bit_cast<std::uint32_t> (left[n]), std::bit_cast<std::uint32_t> (lAlone[n])) << n;
        ASSERT_EQ (std::bit_cast<std::uint32_t> (right[n]), std::bit_cast<std::uint32_t> (rAlone[n])) << n;
    }
}

TEST (ToneBandSemFilter, SaturationInEitherFilterNeverLinks)
{
    ToneBand band (tonetest::makeSpec());
    ToneBandSettings s;
    s.type = 4;
    band.updateSettings (s, 48000.0);
    EXPECT_TRUE (semFiltersLinkable (band.semFilters[0], band.semFilters[1]));
    // Sets the smoother's value directly, with no ramp to wait for. Both argument orders are then
    // checked, since one saturating filter is enough to break the link.
    band.semFilters[1].jumpSmoother (SpecWrappedSemFilter::driveAmountSmoother, 0.2f);
    EXPECT_FALSE (semFiltersLinkable (band.semFilters[0], band.semFilters[1]));
    EXPECT_FALSE (semFiltersLinkable (band.semFilters[1], band.semFilters[0]));
    // Takes the first amount back to zero, so the next refusal can only come from the character of
    // filter 0.
    band.semFilters[1].jumpSmoother (SpecWrappedSemFilter::driveAmountSmoother, 0.0f);
    band.semFilters[0].jumpSmoother (SpecWrappedSemFilter::characterSmoother, 0.1f);
    EXPECT_FALSE (semFiltersLinkable (band.semFilters[0], band.semFilters[1]));
}

// Every ramp moving: the block kernel against the same steps written out with the plain
// setters, cutoff, Q and the drive terms before each step, morph, mix and gain after it.
TEST (ToneBandSemFilter, SmoothingFormAdvancesTheRampsInOrder)
{
    auto spec = specAt (48000.0);
    SpecWrappedSemFilter f (spec), reference (spec);
    // The first application lands at once on the new filter and gives the ramps their starting
    // values; the second one, below, sets them moving.
    const SemFilterApply start = applyValues (800.0f, 1.0f, 0.1f, 0.2f, -0.2f, 1.5f);
    applySemFilterSettings (f, start);
    SemFilterApply next = applyValues (5000.0f, 6.0f, 0.6f, 0.7f, 0.4f, 4.0f);
    next.morph = 0.9f;
    next.outputGain = 0.5f;
    applySemFilterSettings (f, next);
    // applyValues sets no mix, so its ramp is started directly to have all nine in motion.
    f.setSmootherValue (SpecWrappedSemFilter::mixSmoother, 0.4f);
    ASSERT_TRUE (f.isSmoothing());

    // The ramps as plain arithmetic: {current, target, delta, counter} per ramp.
    struct Ramp
    {
        float current, target, delta;
        int counter;
        void advance()
        {
            if (counter < 1)
                return;
            --counter;
            // The last step assigns the target instead of adding delta, so rounding cannot leave
            // the ramp beside it. From 0 to 1 in four steps: 0.25, 0.5, 0.75, then exactly 1.
            current = counter == 0 ? target : current + delta;
        }
    };
    // The index is the filter's own smoother number: cutoff, Q, morph, mix, output gain, drive
    // amount, drive, bias, character. Both tables below must keep this order, because the step
    // counts are read by the same index.
    std::array<Ramp, 9> ramps {};
    const std::array<float, 9> from { 800.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.1f, 1.5f, -0.2f, 0.2f };
    const std::array<float, 9> to { 5000.0f, 6.0f, 0.9f, 0.4f, 0.5f, 0.6f, 4.0f, 0.4f, 0.7f };
    for (std::size_t i = 0; i < 9; ++i)
    {
        const int steps = f.getSmoother (static_cast<int> (i)).steps;
        ramps[i] = { from[i], to[i], (to[i] - from[i]) / float (steps), steps };
    }
    reference.setNewtonIterations (6);
    const auto takeFront = [&] {
        reference.setCutoffHz (ramps[0].current);
        reference.setResonanceQ (ramps[1].current);
        reference.setInputGain (ramps[6].current);
        // The clipper's drive is capped at 64 while the input gain is not. This test only reaches
        // 4, so the two stay equal here.
        reference.setDriveGain (std::min (64.0f, ramps[6].current));
        reference.setDriveAmount (ramps[5].current);
        reference.setBias (ramps[7].current);
        reference.setCharacter (ramps[8].current);
    };
    const auto takeBack = [&] {
        reference.setMorph (ramps[2].current);
        reference.setWetMix (ramps[3].current);
        reference.setOutputGain (ramps[4].current);
    };
    takeFront();
    takeBack();

    auto x = testSignal (6000, 0.3);
    auto y = x;
    // Blocks of 61 do not divide a 4800-step ramp evenly, so it ends inside a block and the kernel
    // has to handle the change there.
    for (std::size_t start = 0; start < y.size(); start += 61)
        f.processBlock (y.data() + start, static_cast<int> (std::min<std::size_t> (61, y.size() - start)));
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        // Each ramp depends only on itself, so the sequence within this list does not alter the
        // values. What counts is that these six advance before the step and the other three after
        // it.
        for (auto i : { 0, 1, 6, 5, 8, 7 })
            ramps[static_cast<std::size_t> (i)].advance();
        takeFront();
        reference.step (x[n]);
        for (auto i : { 2, 3, 4 })
            ramps[static_cast<std::size_t> (i)].advance();
        takeBack();
        // Read after takeBack, so the sample is mixed and scaled with values that have already
        // advanced.
        const float expected = reference.output();
        ASSERT_NEAR (y[n], expected, 1.0e-5f * (1.0f + std::fabs (expected))) << n;
    }
    EXPECT_FALSE (f.isSmoothing());
}

TEST (ToneBandSemFilter, CutoffAndQUpdate)
{
    struct Case
    {
        double rate;
        float cutoff, q, expectedCutoff, expectedQ;
    };
    // The cutoff is held between 20 Hz and the lower of 18000 Hz and 0.40816328 times the rate, Q
    // between 1e-6 and 40. At 16000 Hz the rate limit gives 6530.6 Hz; at 44100 it comes to almost
    // exactly 18000, so both limits meet in the last case.
    const Case cases[] { { 48000.0, 25000.0f, 100.0f, 18000.0f, 40.0f }, { 48000.0, 5.0f, 0.0f, 20.0f, 1.0e-6f },
                         { 16000.0, 12000.0f, 2.0f, 0.40816328f * 16000.0f, 2.0f }, { 44100.0, 18000.0f, 0.5f, 18000.0f, 0.5f } };
    for (const auto& c : cases)
    {
        SpecWrappedSemFilter f (specAt (c.rate));
        ASSERT_TRUE (f.isResetPending());
        f.setCutoffAndQ (c.cutoff, c.q);
        EXPECT_FALSE (f.isResetPending());
        EXPECT_FALSE (f.isSmoothing()); // the first call designs at once
        EXPECT_FLOAT_EQ (f.getCutoffHz(), c.expectedCutoff) << c.rate;
        EXPECT_FLOAT_EQ (f.getResonanceQ(), c.expectedQ) << c.rate;
        // Derived from the limited cutoff, not the requested one, so a limit applied only to the
        // stored value would fail here.
        EXPECT_FLOAT_EQ (f.getCoreCoefficients().g, std::tan (0.25f * f.getPiOverSampleRate() * c.expectedCutoff));
    }
    EXPECT_NEAR (0.40816328f * 16000.0f, 6530.61f, 0.01f);

    SpecWrappedSemFilter f (specAt (48000.0));
    f.setCutoffAndQ (1000.0f, 2.0f);
    // The next float above 1000 is about 0.00006 higher. Such a change must not restart a ramp.
    f.setCutoffAndQ (std::nextafter (1000.0f, 2000.0f), 2.0f);
    EXPECT_FALSE (f.isSmoothing()); // equal within rounding: the ramps stay put
    f.setCutoffAndQ (2000.0f, 2.0f);
    EXPECT_TRUE (f.isSmoothing());
    EXPECT_EQ (f.getSmoother (SpecWrappedSemFilter::cutoffSmoother).target, 2000.0f);
    // 4800 samples are 0.1 s at 48 kHz.
    EXPECT_EQ (f.getSmoother (SpecWrappedSemFilter::cutoffSmoother).counter, 4800);

    // A NaN keeps the previous value rather than silencing the filter.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Arrives while the cutoff ramp is still moving, so it must leave both targets as they were.
    f.setCutoffAndQ (nan, nan);
    EXPECT_EQ (f.getSmoother (SpecWrappedSemFilter::cutoffSmoother).target, 2000.0f);
    EXPECT_EQ (f.getSmoother (SpecWrappedSemFilter::resonanceSmoother).target, 2.0f);
    // Longer than the 4800-sample ramp, so the impulse response covers both the moving and the
    // settled filter. The check at sample 10 rules out an output that is finite only because it is
    // silent.
    std::vector<float> block (6000, 0.0f);
    block[0] = 1.0f;
    f.processBlock (block.data(), static_cast<int> (block.size()));
    EXPECT_TRUE (std::all_of (block.begin(), block.end(), [] (const float v) { return std::isfinite (v); }));
    EXPECT_GT (std::fabs (block[10]), 0.0f);

    SpecWrappedSemFilter first (specAt (48000.0));
    first.setCutoffAndQ (nan, nan); // before any valid value: the construction defaults
    EXPECT_EQ (first.getCutoffHz(), 18000.0f);
    EXPECT_FLOAT_EQ (first.getResonanceQ(), 0.71f);
}

} // namespace tone_band_sem_filter_kernels_test
