/*
 * Checks the per-sample stage kernels against independent models of the same filters. The linear
 * kinds are compared with their analog prototype through the bilinear map, and the solved kinds
 * with their equations written out in double. Further tests cover recovery after non-finite
 * samples, bounded output under extreme drive, and bit equality of the pair and one-channel paths.
 * Most tests build a ToneBandStage by hand, where the coefficient set must be complete before it
 * is broadcast to the bank; the last two run through a ToneBand.
 */
#include "dsp/filters/design/SvfConversions.h"
#include "dsp/tone/ToneBand.h"
#include "dsp/tone/ToneBandKernelsApi.h"

#include "ToneBandTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace tone_band_stage_kernels_test
{

using namespace Tessel2;
namespace mfd = core::dsp::modern_filter_detail;
using cd = std::complex<double>;

namespace
{
/** A kind-0 set for g, k and the three output weights, with the normaliser the tick expects. */
mfd::SvfCoefficients linearSet (const float g, const float k, const float low, const float band, const float high)
{
    mfd::SvfCoefficients c {};
    c.structureKind = mfd::StructureKind::linearTpt;
    c.g = g;
    c.k = k;
    // This is the closed-form solution of the feedback loop, worked out in double and rounded
    // once. For g 0.2 and k 0.7, g * (g + k) is 0.18, so d is 1 / 1.18 = 0.8475 and gkd is 0.9 *
    // 0.8475 = 0.7627. Changing g or k afterwards without recomputing both would break the
    // recurrence.
    c.d = static_cast<float> (1.0 / (1.0 + double (g) * (double (g) + double (k))));
    c.gkd = static_cast<float> ((double (g) + double (k)) / (1.0 + double (g) * (double (g) + double (k))));
    c.mixLow = low;
    c.mixBand = band;
    c.mixHigh = high;
    return c;
}

ToneBandStage stageWith (const mfd::SvfCoefficients& c)
{
    ToneBandStage s;
    s.current = c;
    // The matrices must be in place before the broadcast, because the bank is filled from
    // s.current as it stands at that moment.
    if (c.structureKind == mfd::StructureKind::linearStateSpace)
        s.current.stateSpace = mfd::computeSvfStateSpace (c);
    s.bank = mfd::SvfCoefficientBank::broadcast (s.current);
    return s;
}

/** The analog prototype in the prewarped variable S = (1/g) (1 - z^-1) / (1 + z^-1). */
cd prototype (const mfd::SvfCoefficients& c, const double w)
{
    // This is z^-1 on the unit circle at w radians per sample; dividing by g below places the
    // prototype's natural frequency at S = j.
    const cd zi = std::polar (1.0, -w);
    const cd s = (1.0 - zi) / (1.0 + zi) / double (c.g);
    return (double (c.mixHigh) * s * s + double (c.mixBand) * s + double (c.mixLow)) / (s * s + double (c.k) * s + 1.0);
}

// The stage is taken by value, so each measurement works on its own copy and the caller's stage
// keeps its state.
cd measureStage (ToneBandStage stage, const double w)
{
    return tonetest::measureSine ([&stage] (std::vector<float>& y) {
        for (auto& v : y)
            v = processStage (stage, v);
    }, w, 20000, 4000);
}

/** Switches a stage's character on for its kind, as the stage design would. */
void giveCharacter (ToneBandStage& s, const float drive, const float bias)
{
    // The coefficient set has to be assigned first, because the derived config depends on its
    // structure kind. Only the active flag is written here; the oversampling flag keeps its value,
    // so these stages run at 1x unless a test changes that.
    s.character.kind = 4;
    s.character.drive = drive;
    s.character.amount = 0.8f;
    s.character.laneDrive = { 1.0f, 1.0f, 1.0f, 0.5f };
    s.character.secondAmount = 0.4f;
    s.character.bias = bias;
    s.characterMode = 2;
    s.nonlinearSettings = { 4, drive, 0.8f, { 1.0f, 1.0f, 1.0f, 0.5f }, 0.0f, 0.4f, bias, false };
    s.config = mfd::deriveNonlinearConfig (s.nonlinearSettings, 2, s.current.structureKind);
    s.nonlinearFlags[0] = s.config.isActive() ? 1 : 0;
}

mfd::SvfCoefficients solvedSet (const std::int32_t kind, const float g, const float f, const float low, const float band)
{
    mfd::SvfCoefficients c {};
    c.structureKind = kind;
    // In the solved kinds k holds the feedback amount. The normalisers d and gkd stay zero, as
    // they belong to the linear recurrence.
    c.g = g;
    c.k = f;
    c.mixLow = low;
    c.mixBand = band;
    c.mixHigh = 0.0f;
    return c;
}
} // namespace

// The recurrence realises its analog prototype exactly through the bilinear map.
TEST (ToneBandStageKernels, LinearStateVariableStageFollowsItsPrototype)
{
    struct Case
    {
        float g, k, low, band, high;
    };
    // The cases include low-pass, high-pass and band-pass outputs and mixtures of them. The fifth,
    // with weights 1, -0.8, 1 and k 0.8, is an all-pass: numerator and denominator have equal
    // magnitude at every frequency.
    const Case cases[] { { 0.0654f, 1.4142135f, 1.0f, 0.0f, 0.0f }, { 0.3f, 0.5f, 0.0f, 0.0f, 1.0f }, { 0.9f, 2.0f, 0.0f, 2.0f, 0.0f },
                         { 0.12f, 0.25f, 1.0f, 0.7f, 1.0f }, { 1.7f, 0.8f, 1.0f, -0.8f, 1.0f }, { 0.02f, 0.1f, 0.5f, 0.0f, 0.25f } };
    for (const auto& c : cases)
    {
        const auto set = linearSet (c.g, c.k, c.low, c.band, c.high);
        for (const double w : { 0.01, 0.05, 0.2, 0.6, 1.3, 2.5 })
        {
            const cd expected = prototype (set, w);
            // Below -60 dB rounding in the float recurrence would dominate a comparison in dB.
            if (std::abs (expected) < 1.0e-3)
                continue;
            const cd measured = measureStage (stageWith (set), w);
            // Only the magnitude is compared here; the next test checks the complex response, and
            // with it the phase.
            EXPECT_NEAR (tonetest::toDb (std::abs (measured)), tonetest::toDb (std::abs (expected)), 1.0e-3)
                << "g " << c.g << " k " << c.k << " w " << w;
        }
    }
}

// The state-variable recurrence itself, in double with a complex exponential input: its steady
// state ratio y / x is the prototype's response, to rounding.
TEST (ToneBandStageKernels, StateVariableRecurrenceRealisesThePrototype)
{
    for (const auto& [g, k] : { std::pair { 0.3, 0.5 }, std::pair { 1.2, 1.4142135 }, std::pair { 0.08, 2.0 } })
    {
        const double h = 1.0 / (1.0 + g * (g + k)), gkh = (g + k) * h;
        const double low = 0.7, band = -0.4, high = 1.1;
        for (const double w : { 0.05, 0.7, 2.0 })
        {
            std::complex<double> s1 = 0.0, s2 = 0.0, y = 0.0, x = 0.0;
            // The ratio y / x equals the transfer function only once the start-up transient has
            // died away, hence the long run before the single comparison.
            for (int n = 0; n < 6000; ++n)
            {
                x = std::polar (1.0, w * n);
                // This solves hp = x - k * bp - lp with bp = s1 + g * hp and lp = s2 + g * bp.
                // Inserting both gives hp * (1 + g * (g + k)) = x - s2 - (g + k) * s1, so no unit
                // delay is needed in the loop.
                const auto hp = (x - s2) * h - gkh * s1;
                const auto bp = s1 + g * hp;
                // Adding g * hp a second time completes the trapezoidal step and equals 2 * bp -
                // s1. The state must be updated after bp has been formed from its old value.
                s1 = bp + g * hp;
                const auto lp = s2 + g * bp;
                s2 = lp + g * bp;
                y = high * hp + low * lp + band * bp;
            }
            const cd zi = std::polar (1.0, -w);
            const cd sv = (1.0 - zi) / (1.0 + zi) / g;
            const cd expected = (high * sv * sv + band * sv + low) / (sv * sv + k * sv + 1.0);
            // The input phase w n itself is rounded to about 1e-12 at the end of the run.
            EXPECT_LT (std::abs (y / x - expected), 1.0e-11 * (1.0 + std::abs (expected))) << g << " " << k << " " << w;
        }
    }
}

TEST (ToneBandStageKernels, PassThroughSetReturnsTheInput)
{
    ToneBandStage stage = stageWith (mfd::SvfCoefficients::passThrough());
    for (int n = 0; n < 2000; ++n)
    {
        const float x = static_cast<float> (std::sin (0.37 * n) + 0.3 * std::cos (0.011 * n));
        // The input is rebuilt from the filter's outputs, so it returns to within rounding and not
        // bit for bit.
        ASSERT_NEAR (processStage (stage, x), x, 1.0e-6f * std::max (1.0f, std::fabs (x))) << n;
    }
}

TEST (ToneBandStageKernels, StateSpaceRealisationMatchesItsStateVariableSet)
{
    for (const auto& set : { linearSet (0.2f, 0.7f, 1.0f, 0.0f, 0.0f), linearSet (0.6f, 1.2f, 0.3f, 0.5f, 1.0f),
                             linearSet (0.05f, 0.3f, 1.0f, 1.0f, 1.0f) })
    {
        auto realised = set;
        // The kind is changed before stageWith is called, which then derives the matrices for it.
        realised.structureKind = mfd::StructureKind::linearStateSpace;
        for (const double w : { 0.02, 0.3, 1.1, 2.2 })
        {
            const cd a = measureStage (stageWith (set), w);
            const cd b = measureStage (stageWith (realised), w);
            EXPECT_NEAR (tonetest::toDb (std::abs (b)), tonetest::toDb (std::abs (a)), 0.01) << w;
        }
    }
}

// Without feedback the four-pole structure is four trapezoidal one-pole low-passes.
TEST (ToneBandStageKernels, FourPoleWithoutFeedbackIsFourOnePoles)
{
    for (const float g : { 0.05f, 0.4f, 2.0f })
    {
        ToneBandStage stage = stageWith (solvedSet (mfd::StructureKind::nonlinearFourPole, g, 0.0f, 0.75f, 0.0f));
        std::array<double, 4> s {};
        for (int n = 0; n < 3000; ++n)
        {
            const double x = std::sin (0.05 * n) + 0.5 * std::sin (1.9 * n);
            double v = x;
            for (auto& state : s)
            {
                // With the feedback at zero the four poles decouple and each can be solved on its
                // own: for g 0.4, y = (0.4 * v + state) / 1.4. The new state 2 * y - state is the
                // trapezoidal update, and y feeds the next pole.
                const double y = (double (g) * v + state) / (1.0 + double (g));
                state = 2.0 * y - state;
                v = y;
            }
            const float out = processStage (stage, static_cast<float> (x));
            // The low weight 0.75 scales the output of the fourth pole.
            ASSERT_NEAR (out, 0.75 * v, 2.0e-5) << g << " " << n;
        }
    }
}

// The two-pole structure, written out in double from its equations (linear feedback F v).
TEST (ToneBandStageKernels, TwoPoleStructuresFollowTheirEquations)
{
    for (const std::int32_t kind : { mfd::StructureKind::nonlinearTwoPole, mfd::StructureKind::nonlinearTwoPoleVariant })
        for (const float f : { 0.0f, 0.8f, 1.9f })
        {
            const double g = 0.3, low = 0.9, band = 0.6;
            ToneBandStage stage = stageWith (solvedSet (kind, 0.3f, f, 0.9f, 0.6f));
            double t1 = 0.0, t2 = 0.0;
            for (int n = 0; n < 2000; ++n)
            {
                const double x = std::sin (0.07 * n) + 0.2 * std::cos (0.9 * n);
                const double e = 1.0 + g;
                // Eliminating c from the two implicit equations, with e - g = 1, leaves v alone
                // over e * e - g * f. At the largest feedback of 1.9 the divisor is 1.69 - 0.57 =
                // 1.12, so it stays well away from zero.
                const double v = (e * t2 + g * t1 - g * g * x) / (e * e - g * f);
                const double fb = f * v;
                const double c = (t1 - g * x - g * fb) / e;
                t1 = c + g * (-x - c - fb);
                t2 = v + g * (fb + c - v);
                const double q = v - c - fb;
                // The two kinds share their states and differ only in the output. The first uses
                // just the low weight and inverts the sign; the variant uses just the band weight
                // and adds the input.
                const double expected = kind == mfd::StructureKind::nonlinearTwoPole ? -v * low : band * q + x - (2.0 - f) * q + v;
                ASSERT_NEAR (processStage (stage, static_cast<float> (x)), expected, 5.0e-5 * (1.0 + std::fabs (expected)))
                    << kind << " " << f << " " << n;
            }
        }
}

// Every kind: a non-finite sample passes, and the next finite one starts from rest.
TEST (ToneBandStageKernels, NonFiniteInputRestartsStagesFromRest)
{
    for (const std::int32_t kind : { 0, 1, 2, 3, 4 })
        for (const bool active : { false, true })
        {
            auto set = kind <= 1 ? linearSet (0.4f, 1.0f, 1.0f, 0.5f, 0.2f) : solvedSet (kind, 0.4f, 1.0f, 1.0f, 0.5f);
            // The kind is written before stageWith, so kind 1 gets its matrices as well.
            set.structureKind = kind;
            ToneBandStage stage = stageWith (set);
            if (active)
                giveCharacter (stage, 4.0f, 0.2f);
            // This copy is taken before the first sample and serves as the stage at rest,
            // including its character.
            ToneBandStage fresh = stage;
            for (int n = 0; n < 50; ++n)
                (void) processStage (stage, std::sin (0.3f * float (n)));
            for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
            {
                const float out = processStage (stage, bad);
                EXPECT_TRUE (std::isnan (bad) ? std::isnan (out) : out == bad) << kind;
                EXPECT_EQ (stage.monoState, (std::array<float, 4> {})) << kind;
                ToneBandStage reference = fresh;
                for (int n = 0; n < 20; ++n)
                {
                    const float x = 0.5f * std::cos (0.2f * float (n));
                    // Exact equality over 20 samples also catches leftovers outside monoState that
                    // influence the output, such as memory kept by the solver.
                    ASSERT_EQ (processStage (stage, x), processStage (reference, x)) << kind << " " << n;
                }
            }
        }
}

TEST (ToneBandStageKernels, SolvedStagesWithACharacterStayFinite)
{
    for (const std::int32_t kind : { 2, 3, 4 })
        for (const float drive : { 0.5f, 8.0f, 64.0f })
            for (const float bias : { 0.0f, -1.0f, 0.7f })
            {
                // The feedback is close to the loss of damping. The two-pole equations above have
                // the denominator s^2 + (2 - F) * s + 1, so 1.95 leaves a damping of only 0.05.
                ToneBandStage stage = stageWith (solvedSet (kind, 0.8f, kind == 4 ? 3.9f : 1.95f, 1.0f, 1.0f));
                giveCharacter (stage, drive, bias);
                // Without an active character the loop would test the linear path instead.
                ASSERT_TRUE (stage.nonlinearFlags[0]);
                for (int n = 0; n < 400; ++n)
                {
                    // Odd samples are scaled down to about 1 while even ones stay at 1e6, and the
                    // sign follows a period of seven, so the solver faces huge jumps from one
                    // sample to the next.
                    const float x = (n % 7 < 3 ? 1.0e6f : -1.0e6f) * (n % 2 == 0 ? 1.0f : 1.0e-6f);
                    ASSERT_TRUE (std::isfinite (processStage (stage, x))) << kind << " " << drive << " " << n;
                }
            }
}

// Every set the designers make, with and without a character and at 1x and 2x: the pair step
// gives each lane exactly what the one-channel step gives it.
TEST (ToneBandStageKernels, PairStepEqualsTheOneChannelStepBitForBit)
{
    std::vector<float> left (700), right (700);
    for (std::size_t n = 0; n < left.size(); ++n)
    {
        left[n] = static_cast<float> (1.5 * std::sin (0.13 * double (n)) + 0.4 * std::sin (2.1 * double (n)));
        right[n] = static_cast<float> (0.8 * std::cos (0.021 * double (n)) - 0.9 * std::sin (0.7 * double (n)));
    }
    left[300] = std::numeric_limits<float>::infinity(); // one lane restarts, the other runs on
    int compared = 0;
    for (const std::int32_t structure : { 0, 1, 2, 3, 4 })
        for (const std::int32_t type : { 0, 1, 2, 3, 4, 6 })
            for (const int character : { 0, 1, 2 })
                for (const std::uint8_t oversample : { std::uint8_t (0), std::uint8_t (1) })
                {
                    ToneBandSettings s;
                    s.type = 1;
                    s.designA.responseType = type;
                    s.designA.structure = structure;
                    s.designA.frequencyHz = 700.0f;
                    s.designA.q = 2.0f;
                    s.designA.gainDb = 6.0f;
                    if (character != 0)
                    {
                        auto& c = s.designA.character;
                        // Character 1 takes the direct lane drive and character 2 the solver, so
                        // both nonlinear paths are compared.
                        c.kind = character == 1 ? 1 : 4;
                        s.designA.characterMode = character == 1 ? 1 : 2;
                        c.drive = 3.0f;
                        c.amount = 0.7f;
                        c.laneDrive = { 1.0f, 0.8f, 0.6f, 0.5f };
                        c.secondAmount = 0.5f;
                        c.bias = character == 2 ? 0.3f : 0.0f;
                        c.oversample = oversample;
                    }
                    else if (oversample != 0)
                        continue;
                    // Each channel alone gets its own band, so no state is shared between the runs
                    // being compared.
                    ToneBand pair (tonetest::makeSpec()), one (tonetest::makeSpec()), other (tonetest::makeSpec());
                    for (auto* band : { &pair, &one, &other })
                        band->updateSettings (s, 48000.0);
                    ASSERT_GE (pair.stageCount, 1u);
                    auto l = left, r = right, lAlone = left, rAlone = right;
                    tonetest::runStereo (pair, l, r, 37);
                    tonetest::runMono (one, lAlone, 37);
                    tonetest::runMono (other, rAlone, 37);
                    for (std::size_t n = 0; n < left.size(); ++n)
                    {
                        // Comparing bits lets equal NaNs pass and tells -0 from +0, which a float
                        // comparison would not do.
                        ASSERT_EQ (std::bit_cast<std::uint32_t> (l[n]), std::bit_cast<std::uint32_t> (lAlone[n]))
                            << "structure " << structure << " type " << type << " character " << character << " n " << n;
                        ASSERT_EQ (std::bit_cast<std::uint32_t> (r[n]), std::bit_cast<std::uint32_t> (rAlone[n]))
                            << "structure " << structure << " type " << type << " character " << character << " n " << n;
                    }
                    ++compared;
                }
    // The loops give 5 * 6 * (1 + 2 * 2) = 150 combinations; the check guards against a skip
    // condition that silently removes most of them.
    EXPECT_GT (compared, 60);
}

// The 2x path passes DC with gain 1: a constant settles to the stage's own DC response.
TEST (ToneBandStageKernels, OversampledStageSettlesToItsDcResponse)
{
    for (const float low : { 1.0f, 0.5f })
    {
        ToneBandStage plain = stageWith (linearSet (0.2f, 0.9f, low, 0.3f, 0.0f));
        ToneBandStage oversampled = plain;
        // The flag is set by hand without a character, so the linear stage runs through the 2x
        // path and the effect of the resampling can be seen alone.
        oversampled.nonlinearFlags[1] = 1;
        ToneBand band (tonetest::makeSpec());
        // The band is filled directly instead of through updateSettings, so the mode, the stage
        // count and hasApplied all have to be written here.
        band.mode = 1;
        band.stageCount = 1;
        band.stages[0] = oversampled;
        band.hasApplied = true;
        std::vector<float> x (3000, 0.25f);
        tonetest::runMono (band, x);
        // At DC the prototype reduces to its low weight, so 0.25 settles to 0.25 or 0.125 and the
        // band weight of 0.3 has no effect.
        EXPECT_NEAR (x.back(), 0.25f * low, 1.0e-6f);
        float y = 0.0f;
        for (int n = 0; n < 3000; ++n)
            y = processStage (plain, 0.25f);
        EXPECT_NEAR (x.back(), y, 1.0e-6f);
    }
}

} // namespace tone_band_stage_kernels_test
