/*
 * Checks the arithmetic of two ladder filters, and of the band that runs them, mostly by feeding
 * single samples and comparing the output and stored state with a reference. Small builders return
 * a ladder with two zeroed channels, a test alters some fields, and the sample function then
 * advances the addressed channel in place and returns its output. References are library
 * functions, a double-precision rewrite of the solver, or a second copy of the same ladder. Such
 * copies must receive the same samples in the same order, because a call moves the state on.
 */
#include "dsp/tone/ToneBand.h"
#include "dsp/tone/ToneBandKernelsApi.h"
#include "dsp/tone/ToneBandLadderMath.h"

#include "ToneBandTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace tone_band_ladder_kernels_test
{

using namespace Tessel2;
using namespace Tessel2::ladder_math;

namespace
{
// Sizes the states for two channels at rest. cutoffFactor is minus two pi over the sample rate, so
// exp (cutoffFactor * hz) is the pole of a stage: 2000 Hz gives exp (-0.2618), about 0.770.
ToneBandLadder classicLadder()
{
    ToneBandLadder l;
    l.channelStates.assign (2, {});
    l.cutoffFactor = -6.2831855f / 48000.0f;
    return l;
}

// inputAmount and feedbackAmount take effect multiplied by amount, here 0.9 * 0.8 = 0.72 and 0.7 *
// 0.8 = 0.56. The tap weights all differ, so mixing up two stages changes the output.
ToneBandLadder saturatingLadder (const std::int32_t solveMode, const std::int32_t shaperMode)
{
    ToneBandLadder l = classicLadder();
    l.solveMode = solveMode;
    l.shaperMode = shaperMode;
    l.drive = 2.5f;
    l.amount = 0.8f;
    l.inputAmount = 0.9f;
    l.stageAmount = 0.6f;
    l.feedbackAmount = 0.7f;
    l.character = 0.4f;
    l.tapGains = { 0.1f, 0.2f, 0.3f, 0.4f, 1.0f };
    return l;
}

// This ladder is given the sample rate itself, not a factor derived from it. The channel states
// start at zero, which the restart test relies on when it compares against an unused copy.
ToneBandCoupledLadder coupledLadder (const std::int32_t saturationMode)
{
    ToneBandCoupledLadder l;
    l.channelStates.assign (2, {});
    l.sampleRate = 48000.0f;
    l.saturationMode = saturationMode;
    l.drive = 2.0f;
    l.amount = 0.9f;
    l.inputAmount = 0.8f;
    l.feedbackAmount = 0.6f;
    l.stageAmount = 0.5f;
    l.character = 0.3f;
    return l;
}

// A pure function of n, so two ladders can be fed identical input by calling it again. The peak
// stays within 1.6 * level, which is 1.28 at the default level.
float signal (const int n, const float level = 0.8f)
{
    return level * (std::sin (0.021f * float (n)) + 0.6f * std::sin (0.43f * float (n)));
}
} // namespace

TEST (ToneBandLadderMath, ApproximationsStayCloseToTheLibrary)
{
    // The tanh error is absolute because the result passes through zero, while the exponential
    // error is relative because the result falls to about 1.8e-35 at -80, where an absolute bound
    // would accept even a plain zero.
    double worstTanh = 0.0, worstExp = 0.0;
    for (int i = -20000; i <= 20000; ++i)
    {
        const float v = 10.0f * float (i) / 20000.0f;
        worstTanh = std::max (worstTanh, std::fabs (double (tanhApprox (v)) - std::tanh (double (v))));
    }
    for (int i = 0; i <= 40000; ++i)
    {
        const float a = -80.0f * float (i) / 40000.0f;
        const double e = std::exp (double (a));
        worstExp = std::max (worstExp, std::fabs (double (exponential (a)) - e) / e);
    }
    EXPECT_LT (worstTanh, 1.0e-6);
    EXPECT_LT (worstExp, 5.0e-6);
}

TEST (ToneBandLadderMath, ShapeWithoutCharacterIsTheAlgebraicClipperAndCharacterIsClamped)
{
    for (const float d : { 0.5f, 3.0f })
        for (const float v : { -4.0f, -0.3f, 0.0f, 0.7f, 5.0f })
        {
            // The clipper levels off at 1 / d: v = 5 with d = 3 gives 5 / sqrt (226) = 0.333. The
            // reference is computed in double so that its own rounding stays far below the
            // tolerance.
            const double plain = v / std::sqrt (1.0 + double (d) * d * v * v);
            EXPECT_NEAR (shape (v, d, 0.0f).value, plain, 1.0e-6 * (1.0 + std::fabs (plain)));
            // Exact equality holds only if the character is limited to -1..1 before either the
            // value or the slope is computed from it.
            EXPECT_EQ (shape (v, d, 2.0f).value, shape (v, d, 1.0f).value);
            EXPECT_EQ (shape (v, d, 2.0f).slope, shape (v, d, 1.0f).slope);
            EXPECT_EQ (shape (v, d, -3.0f).value, shape (v, d, -1.0f).value);
            EXPECT_EQ (shape (v, d, -3.0f).slope, shape (v, d, -1.0f).slope);
            // The slope is the derivative of the value.
            for (const float c : { 0.0f, 0.6f, -1.0f })
            {
                const double hstep = 1.0e-3;
                // The central difference divides by 0.002, which magnifies float rounding in the
                // two values 500 times. That is why the slope tolerance is much looser than the
                // one for the value.
                const double numeric = (double (shape (float (v + hstep), d, c).value) - double (shape (float (v - hstep), d, c).value)) / (2.0 * hstep);
                EXPECT_NEAR (shape (v, d, c).slope, numeric, 2.0e-3 * (1.0 + std::fabs (numeric))) << v << " " << c;
            }
        }
}

// With no feedback a stage computes g * old + (1 - g) * weighted inputs, and the weights sum to
// one, so a constant passes at unity gain. What remains is the input shaper: 0.9 * tanh (0.65) =
// 0.5145 at the taps tested.
TEST (ToneBandLadder, StagesPassDcAndAConstantSettlesToTheShapedInput)
{
    for (const float hz : { 200.0f, 3000.0f })
        for (std::size_t tap = 1; tap < 5; ++tap)
        {
            ToneBandLadder l = classicLadder();
            l.feedbackLevel = 0.0f;
            l.compensation = 0.0f;
            l.inputDrive = 1.3f;
            l.inputLevel = 0.9f;
            l.tapGains = {};
            // A single open tap makes the output equal to one stage. Tap 0 is left out because it
            // carries the shaped input before any filtering.
            l.tapGains[tap] = 1.0f;
            float y = 0.0f;
            // At 200 Hz the pole is about 0.974, a time constant of some 38 samples, so 20000
            // samples leave no measurable settling error.
            for (int n = 0; n < 20000; ++n)
                y = processLadderSample (l, 0, 0.5f, hz, 0.7f);
            // Single-precision stage coefficients near g = 1 leave a few parts in 1e6.
            EXPECT_NEAR (y, 0.9 * std::tanh (1.3 * 0.5), 2.0e-5) << hz << " tap " << tap;
        }
}

TEST (ToneBandLadder, ZeroCutoffHoldsEveryState)
{
    ToneBandLadder l = classicLadder();
    l.channelStates[0] = { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f };
    const auto before = l.channelStates[0];
    (void) processLadderSample (l, 0, 0.9f, 0.0f, 0.5f);
    // At 0 Hz the pole is exp (0) = 1 and the input weight 1 - g is zero, so the stages repeat
    // their old values exactly. Index 0 is skipped because it stores the newest shaped input and
    // does change.
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_EQ (l.channelStates[0][i], before[i]) << i;
}

// The saturating form's Newton count per solve mode, against the same solve written out in
// double with 0, 1 and 2 steps (input shaping, so every mode evaluates the stages alike).
TEST (ToneBandLadder, SolveModesTakeTheirNumberOfNewtonSteps)
{
    // Returns the shaped value and its derivative. The amount a blends with the straight line: a =
    // 0 gives back v with slope 1. The derivative has to match the value term by term, or the
    // Newton steps below would differ from the ladder's.
    const auto shaped = [] (const double v, const double a, const double d, const double c) {
        const double r = 1.0 / std::sqrt (1.0 + d * d * v * v);
        double w = v * r, s = r * r * r;
        const double p = 0.35 * c * c;
        w += 0.42 * c * d * v * v * r * r;
        s += 0.84 * c * d * v * r * r * r * r;
        s += p * s * (0.12 * d * d * w * w - 0.32 * d * w);
        w += p * (0.04 * d * d * w * w * w - 0.16 * d * w * w);
        return std::array<double, 2> { v + a * (w - v), 1.0 + a * (s - 1.0) };
    };
    const double x = 0.9, hz = 2000.0, resonance = 0.8;
    const std::array<double, 5> s0 { 0.3, 0.25, 0.2, 0.1, 0.6 };
    for (const auto& [mode, steps] : { std::pair { 1, 0 }, std::pair { 2, 1 }, std::pair { 4, 2 } })
    {
        ToneBandLadder l = saturatingLadder (mode, 1);
        for (std::size_t i = 0; i < 5; ++i)
            l.channelStates[0][i] = float (s0[i]);
        const double g = std::exp (-2.0 * std::numbers::pi * hz / 48000.0);
        // b0 and b1 weight the new and the previous input of a stage and add up to 1 - g. At 2000
        // Hz, b0 is 0.2303 * 0.7692 = 0.177.
        const double k = 0.9 * resonance + 0.1, b0 = (1.0 - g) * 0.7692308, b1 = (1.0 - g) * 0.23076923;
        const double a = 0.8, ain = 0.9 * a, afb = 0.7 * a, d = 2.5, c = 0.4;
        // The part of each stage output that depends on old states alone. It stays fixed during
        // the solve, for example p[0] = 0.7697 * 0.25 + 0.0532 * 0.3 = 0.208.
        const std::array<double, 4> p { g * s0[1] + b1 * s0[0], g * s0[2] + b1 * s0[1], g * s0[3] + b1 * s0[2], g * s0[4] + b1 * s0[3] };
        // The first guess uses the feedback of the previous sample's last stage, s0[4]. Mode 1
        // stops here.
        double u = x - 4.0 * k * shaped (s0[4], afb, d, c)[0];
        const auto stages = [&] (const double in) {
            const auto e = shaped (in, ain, d, c);
            std::array<double, 5> y { e[0], 0, 0, 0, 0 };
            y[1] = b0 * e[0] + p[0];
            for (std::size_t j = 2; j < 5; ++j)
                y[j] = b0 * y[j - 1] + p[j - 1];
            // The second member is the derivative of the last stage by the solver input. The p
            // terms are constants, so it is four input weights times the shaper slope.
            return std::pair { y, b0 * b0 * b0 * b0 * e[1] };
        };
        for (int i = 0; i < steps; ++i)
        {
            const auto [y, slope] = stages (u);
            const auto fb = shaped (y[4], afb, d, c);
            // One Newton step on u + 4k * fb (y4 (u)) - x = 0. The divisor is the derivative of
            // that expression by the chain rule, with 4k = 3.28 for a resonance of 0.8.
            u -= (u + 4.0 * k * fb[0] - x) / (1.0 + 4.0 * k * fb[1] * slope);
        }
        // The stages are evaluated once more because the last step changed u after y was computed.
        const auto [y, slope] = stages (u);
        (void) slope;
        const float out = processLadderSample (l, 0, float (x), float (hz), float (resonance));
        double expected = 0.0;
        for (std::size_t i = 0; i < 5; ++i)
            expected += double (l.tapGains[i]) * y[i];
        // State 0 shows the solved input directly. By the last stage an error in it has shrunk by
        // b0 to the fourth power, about 0.001, so the output alone would be a weak check of the
        // step count.
        EXPECT_NEAR (l.channelStates[0][0], y[0], 2.0e-5) << "solve mode " << mode;
        EXPECT_NEAR (out, expected, 2.0e-5) << "solve mode " << mode;
    }
}

// A NaN kept in the state would return through the feedback on later samples. The channel
// therefore outputs zero and clears its five states, and the next finite sample gives a finite
// result. Both the unsolved and the solved form are covered.
TEST (ToneBandLadder, NonFiniteInputRestartsTheChannelFromRest)
{
    for (const std::int32_t solve : { 0, 2 })
    {
        ToneBandLadder l = solve == 0 ? classicLadder() : saturatingLadder (solve, 2);
        for (int n = 0; n < 100; ++n)
            (void) processLadderSample (l, 0, signal (n), 1500.0f, 0.9f);
        EXPECT_EQ (processLadderSample (l, 0, std::numeric_limits<float>::quiet_NaN(), 1500.0f, 0.9f), 0.0f);
        EXPECT_EQ (l.channelStates[0], (std::array<float, 5> {}));
        EXPECT_TRUE (std::isfinite (processLadderSample (l, 0, 0.5f, 1500.0f, 0.9f)));
    }
}

// The frequency is held between 20 Hz and 0.49 of the sample rate, and k between 0 and 16. The
// sample rate is raised to at least 1000 first: 500 becomes 1000, so the frequency limit is 490
// and not 245.
TEST (ToneBandCoupledLadder, CoefficientLimits)
{
    EXPECT_EQ (coupledCoefficients (48000.0f, 5.0f, 0.5f).f, 20.0f);
    EXPECT_EQ (coupledCoefficients (48000.0f, 30000.0f, 0.5f).f, 0.49f * 48000.0f);
    EXPECT_EQ (coupledCoefficients (500.0f, 30000.0f, 0.5f).fs, 1000.0f);
    EXPECT_EQ (coupledCoefficients (500.0f, 30000.0f, 0.5f).f, 490.0f);
    EXPECT_EQ (coupledCoefficients (48000.0f, 1000.0f, 1.0f).k, 16.0f);
    EXPECT_EQ (coupledCoefficients (48000.0f, 1000.0f, 3.0f).k, 16.0f);
    EXPECT_EQ (coupledCoefficients (48000.0f, 1000.0f, -0.5f).k, 0.0f);
}

TEST (ToneBandCoupledLadder, NanInputOutputsZeroAndRestartsFromZero)
{
    ToneBandCoupledLadder l = coupledLadder (2);
    // Copied before any processing, so it stays at rest and shows what a restarted ladder must
    // output. The exact comparison would also reveal history kept outside channelStates.
    ToneBandCoupledLadder fresh = l;
    for (int n = 0; n < 100; ++n)
        (void) processCoupledLadderSample (l, 0, signal (n), 900.0f, 0.7f);
    EXPECT_EQ (processCoupledLadderSample (l, 0, std::numeric_limits<float>::quiet_NaN(), 900.0f, 0.7f), 0.0f);
    EXPECT_EQ (l.channelStates[0], (std::array<float, 8> {}));
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ (processCoupledLadderSample (l, 0, signal (n), 900.0f, 0.7f), processCoupledLadderSample (fresh, 0, signal (n), 900.0f, 0.7f));
}

TEST (ToneBandCoupledLadder, TapsSelectTheirStageAndOthersTheLast)
{
    for (const std::int32_t tap : { 0, 1, 2, 3, 7, -1 })
    {
        ToneBandCoupledLadder l = coupledLadder (0);
        l.tap = tap;
        l.tapGains = { 0.5f, 0.25f, 2.0f, 3.0f };
        for (int n = 0; n < 50; ++n)
        {
            const float y = processCoupledLadderSample (l, 1, signal (n), 1200.0f, 0.3f);
            const auto& s = l.channelStates[1];
            // Taps 0 to 2 choose their own stage and other values, negative ones included, fall to
            // stage 3. The output is that stage's weight times its freshly stored value: tap -1
            // gives 3.0 * s[7].
            const std::size_t stage = tap >= 0 && tap <= 2 ? static_cast<std::size_t> (tap) : 3;
            ASSERT_EQ (y, l.tapGains[stage] * s[4 + stage]) << tap;
        }
    }
    ToneBandCoupledLadder l = coupledLadder (0);
    l.channelStates.resize (2);
    // Two states make 0 and 1 the usable channels, so index 2 is the first one out of range.
    EXPECT_EQ (processCoupledLadderSample (l, 2, 0.4f, 1000.0f, 0.5f), 0.4f); // no state: unchanged
}

// The coupled ladder's linear small-signal response has unity gain at DC without feedback.
TEST (ToneBandCoupledLadder, PassesDcWithoutFeedback)
{
    ToneBandCoupledLadder l = coupledLadder (0);
    // Equal weights make the result independent of which tap the default selects, and the
    // resonance of zero below gives k = 0.
    l.tapGains = { 1.0f, 1.0f, 1.0f, 1.0f };
    float y = 0.0f;
    for (int n = 0; n < 40000; ++n)
        y = processCoupledLadderSample (l, 0, 0.25f, 800.0f, 0.0f);
    EXPECT_NEAR (y, 0.25f, 1.0e-4f);
}

// The pair form overwrites both samples, so the single-channel results must be taken first. The
// channels get shifted signals of opposite sign, which exposes swapped channels, and comparing
// bits also tells +0 from -0.
TEST (ToneBandLadders, TwoChannelFormsEqualThePerChannelSteps)
{
    for (const int variant : { 0, 1, 2, 3, 4 })
    {
        ToneBandLadder pair = variant == 0 ? classicLadder() : saturatingLadder (variant, variant == 1 ? 1 : 2);
        ToneBandLadder single = pair;
        for (int n = 0; n < 500; ++n)
        {
            float x0 = signal (n, 1.5f), x1 = signal (n + 77, -0.7f);
            const float e0 = processLadderSample (single, 0, x0, 1800.0f, 0.95f);
            const float e1 = processLadderSample (single, 1, x1, 1800.0f, 0.95f);
            ASSERT_TRUE (processLadderPair (pair, x0, x1, 1800.0f, 0.95f));
            ASSERT_EQ (std::bit_cast<std::uint32_t> (x0), std::bit_cast<std::uint32_t> (e0)) << variant << " " << n;
            ASSERT_EQ (std::bit_cast<std::uint32_t> (x1), std::bit_cast<std::uint32_t> (e1)) << variant << " " << n;
        }
    }
    for (const std::int32_t mode : { 0, 1, 2, 3, 4, 5 })
    {
        ToneBandCoupledLadder pair = coupledLadder (mode), single = pair;
        for (int n = 0; n < 500; ++n)
        {
            float x0 = signal (n, 1.5f), x1 = signal (n + 77, -0.7f);
            const float e0 = processCoupledLadderSample (single, 0, x0, 2500.0f, 0.9f);
            const float e1 = processCoupledLadderSample (single, 1, x1, 2500.0f, 0.9f);
            ASSERT_TRUE (processCoupledLadderPair (pair, x0, x1, 2500.0f, 0.9f));
            ASSERT_EQ (std::bit_cast<std::uint32_t> (x0), std::bit_cast<std::uint32_t> (e0)) << mode << " " << n;
            ASSERT_EQ (std::bit_cast<std::uint32_t> (x1), std::bit_cast<std::uint32_t> (e1)) << mode << " " << n;
        }
    }
    // A non-finite sample leaves the pair form with nothing stored.
    ToneBandLadder l = saturatingLadder (2, 2);
    const auto before = l.channelStates;
    float a = std::numeric_limits<float>::quiet_NaN(), b = 0.3f;
    // One bad lane is enough to refuse the pair, although b is finite. Unlike the single-sample
    // form, which clears its channel, this one returns false and keeps the states.
    EXPECT_FALSE (processLadderPair (l, a, b, 1000.0f, 0.5f));
    EXPECT_EQ (l.channelStates, before);
}

// Every audio path of modes 1, 4, 5 and 6 runs without touching the heap.
TEST (ToneBandKernels, ProcessAllocatesNothing)
{
    std::vector<ToneBandSettings> settings;
    ToneBandSettings s;
    s.type = 1;
    s.designA.structure = 0;
    s.designA.character.kind = 4;
    s.designA.characterMode = 2;
    s.designA.character.drive = 2.0f;
    s.designA.character.amount = 0.5f;
    s.designA.character.oversample = 1;
    settings.push_back (s);
    s.designA.structure = 4;
    settings.push_back (s);
    // Resetting s before each new type keeps the earlier settings from leaking into it. Modes 1
    // and 4 appear twice, with different structures and with a non-zero and a zero amount.
    s = {};
    s.type = 4;
    s.semAmount = 0.5f;
    settings.push_back (s);
    s.semAmount = 0.0f;
    settings.push_back (s);
    s = {};
    s.type = 5;
    s.ladder.solveMode = 4;
    s.ladder.shaperMode = 2;
    s.ladder.drive = 2.0f;
    s.ladder.amount = 0.6f;
    settings.push_back (s);
    s = {};
    s.type = 6;
    s.coupledLadder.saturationMode = 5;
    s.coupledLadder.drive = 2.0f;
    s.coupledLadder.amount = 0.6f;
    s.coupledLadder.stageAmount = 0.5f;
    settings.push_back (s);

    for (const auto& settingsOfMode : settings)
    {
        ToneBand band (tonetest::makeSpec());
        band.updateSettings (settingsOfMode, 48000.0);
        std::vector<float> left (512), right (512);
        auto next = settingsOfMode;
        next.semCutoffHz = 3000.0f;
        next.designA.frequencyHz = 2000.0f;
        // Counting starts once the band and the vectors have their memory. From here the loop
        // refills the samples in place, so the count covers processing and the settings change at
        // block 10.
        t2test::AllocationCounter counter;
        for (int block = 0; block < 20; ++block)
        {
            for (std::size_t n = 0; n < left.size(); ++n)
            {
                left[n] = signal (int (n) + block * 512);
                right[n] = signal (int (n) + block * 512 + 9);
            }
            if (block == 10)
                band.updateSettings (next, 48000.0);
            float* table[] { left.data(), right.data() };
            core::dsp::DspBuffer stereo (table, 2, 512);
            band.process (stereo);
            // A short mono block after each stereo block makes the same band switch channel count
            // and block length while it runs.
            core::dsp::DspBuffer mono (table, 1, 64);
            band.process (mono);
        }
        EXPECT_EQ (counter.allocations(), 0u) << settingsOfMode.type;
    }
}

} // namespace tone_band_ladder_kernels_test
