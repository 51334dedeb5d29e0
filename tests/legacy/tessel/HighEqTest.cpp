// The first edition's High EQ: which realisation serves which rate, the biquad against the audio
// EQ cookbook's peaking filter, 0 dB as an exact identity, the switch that freezes the states, and
// a redesign between blocks that keeps them.

#include "legacy/tessel/HighEq.h"

#include "tests/legacy/tessel/LegacyStageEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace high_eq_test
{

namespace
{
using t2test::legacy::Engine;
using tessel2_legacy_tessel::HighEq;

// The generator is seeded anew on each call, so a seed always gives the same samples. The channels
// are filled one after the other from one sequence and therefore differ, so a mix-up of channels
// would show.
core::dsp::DspBuffer noiseBlock (int channels, int n, unsigned seed)
{
    core::dsp::DspBuffer block;
    block.setSize (channels, n);
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            block.getWritePointer (c)[i] = noise (rng);
    return block;
}

// Returns a copy, because HighEq::process works in place and the input would otherwise be gone
// before the comparison.
std::vector<float> channelOf (const core::dsp::DspBuffer& b, int c)
{
    return { b.getReadPointer (c), b.getReadPointer (c) + b.getNumSamples() };
}

/** The audio EQ cookbook's peaking EQ (R. Bristow-Johnson), normalised by a0. */
struct Cookbook
{
    double b0, b1, b2, a1, a2;
};

// A is the square root of the linear centre gain, hence the 40: at w0 the response is (alpha x A)
// / (alpha / A) = A squared. For 8 dB, A is 1.585 and the centre gain 2.512.
Cookbook cookbookPeak (double rate, double f0, double Q, double gainDb)
{
    const double A = std::pow (10.0, gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f0 / rate;
    const double alpha = std::sin (w0) / (2.0 * Q);
    const double a0 = 1.0 + alpha / A;
    return { (1.0 + alpha * A) / a0, -2.0 * std::cos (w0) / a0, (1.0 - alpha * A) / a0, -2.0 * std::cos (w0) / a0, (1.0 - alpha / A) / a0 };
}

// Evaluates the transfer function on the unit circle, with z1 standing for one sample of delay.
// The leading 1.0 of the denominator means that the coefficients must already be divided by a0.
std::complex<double> responseOf (const HighEq::Biquad& b, double rate, double f)
{
    const auto z1 = std::polar (1.0, -2.0 * std::numbers::pi * f / rate);
    return (b.b0 + b.b1 * z1 + b.b2 * z1 * z1) / (1.0 + b.a1 * z1 + b.a2 * z1 * z1);
}

TEST (LegacyHighEq, TheBiquadServesFactorZeroBelow88kHzOnly)
{
    // The limit of 88200 Hz itself belongs to the other realisation, so 88199 is the last rate
    // served here. The rates given with factors 2 and 1 are four and two times 44100 Hz.
    EXPECT_TRUE (HighEq::usesBiquad (0, 44100.0));
    EXPECT_TRUE (HighEq::usesBiquad (0, 48000.0));
    EXPECT_TRUE (HighEq::usesBiquad (0, 88199.0));
    EXPECT_FALSE (HighEq::usesBiquad (0, 88200.0));
    EXPECT_FALSE (HighEq::usesBiquad (0, 96000.0));
    EXPECT_FALSE (HighEq::usesBiquad (2, 176400.0));
    EXPECT_FALSE (HighEq::usesBiquad (1, 88200.0));
}

TEST (LegacyHighEq, TheBiquadIsTheCookbookPeakingFilterCentredAtAFixedFractionOfTheRate)
{
    struct Case
    {
        double rate, centre;
    };
    // The centre is 0.36647 of the rate: 16161.5 Hz at 44100, about 17590.7 Hz at 48000 and 2931.8
    // Hz at 8000. The normalised frequency w0 is thus the same in each case, and the expected
    // coefficients depend on the gain alone.
    const std::vector<Case> cases { { 44100.0, 16161.5 }, { 48000.0, 48000.0 * 32323.0 / 88200.0 }, { 32000.0, 32000.0 * 32323.0 / 88200.0 },
                                    { 8000.0, 8000.0 * 32323.0 / 88200.0 } };
    for (const auto& c : cases)
        for (const double gain : { -8.0, -3.5, 0.25, 8.0 })
        {
            SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << gain << " dB");
            HighEq::Biquad b;
            HighEq::updateBiquad (b, c.rate, gain);
            const auto expected = cookbookPeak (c.rate, c.centre, 0.1982, gain);
            EXPECT_NEAR (b.b0, expected.b0, 1e-12);
            EXPECT_NEAR (b.b1, expected.b1, 1e-12);
            EXPECT_NEAR (b.b2, expected.b2, 1e-12);
            EXPECT_NEAR (b.a1, expected.a1, 1e-12);
            EXPECT_NEAR (b.a2, expected.a2, 1e-12);
            // Both are -2 cos (w0) / a0 in a peaking filter, so they have to agree exactly, not
            // just within the tolerance.
            EXPECT_EQ (b.a1, b.b1);

            // The peak (or dip) of 10^(gain/20) sits at the centre.
            const double atCentre = std::abs (responseOf (b, c.rate, c.centre));
            EXPECT_NEAR (20.0 * std::log10 (atCentre), gain, 1e-9);
            // Three percent to either side the response must be closer to 0 dB. Comparing
            // magnitudes in decibels lets one check serve both boosts and cuts.
            for (const double away : { 0.97, 1.03 })
                EXPECT_LT (std::abs (20.0 * std::log10 (std::abs (responseOf (b, c.rate, c.centre * away)))), std::abs (gain));
        }
}

TEST (LegacyHighEq, ZeroDecibelsIsAnExactIdentityOnBothPaths)
{
    // The first two rates run the biquad, 96000 Hz the state-variable bell.
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        Engine e (0);
        e.at (rate, 256);
        // The switch has to be on here, otherwise the samples would pass because the stage is
        // skipped and the 0 dB design would go untested.
        ASSERT_EQ (e.parameters.highEq->get(), 0.0f);
        ASSERT_TRUE (e.parameters.highOn->get());
        for (int block = 0; block < 4; ++block)
        {
            auto x = noiseBlock (2, 256, static_cast<unsigned> (block));
            const auto before = channelOf (x, 1);
            HighEq::process (*e, x);
            ASSERT_EQ (channelOf (x, 1), before);
        }
    }
    // The state-variable bell at every oversampled rate.
    Engine four (2);
    four.at (44100.0, 64);
    // The engine is prepared for 64 host samples; at factorLog2 2 the stage sees four times as
    // many.
    auto x = noiseBlock (2, 4 * 64, 9);
    const auto before = channelOf (x, 0);
    HighEq::process (*four, x);
    EXPECT_EQ (channelOf (x, 0), before);
}

TEST (LegacyHighEq, At96kHzFactorZeroTheStateVariableBellServes)
{
    Engine e (0);
    e.at (96000.0, 128);
    t2test::legacy::setPlain (*e.parameters.highEq, 6.0f);
    // Read before the first process call, which is what carries the new gain into the filter.
    const double preparedK = e->highEqFilters[0].k, preparedG = e->highEqFilters[0].g;
    auto x = noiseBlock (2, 128, 3);
    HighEq::process (*e, x);
    EXPECT_EQ (e->highEqBiquads[0].s1, 0.0);
    EXPECT_TRUE (std::isnan (e->highEqBiquads[0].lastGain)) << "never designed";
    EXPECT_NE (e->highEqFilters[0].ic1, 0.0);
    // 0.025 x 6 is 6 / 40, so A is about 1.4125. The cutoff stays at a fixed 32323 Hz here, unlike
    // the biquad's centre, which moves with the rate.
    EXPECT_DOUBLE_EQ (e->highEqFilters[0].A, std::pow (10.0, 0.025 * 6.0));
    EXPECT_EQ (e->highEqFilters[0].cutoff, 32323.0);
    EXPECT_EQ (e->highEqFilters[0].k, preparedK) << "a new gain moves only A";
    EXPECT_EQ (e->highEqFilters[0].g, preparedG);
}

TEST (LegacyHighEq, TheSwitchOffPassesTheSamplesAndFreezesBothStates)
{
    for (const double rate : { 44100.0, 96000.0 })
    {
        Engine e (0);
        e.at (rate, 128);
        t2test::legacy::setPlain (*e.parameters.highEq, -4.0f);
        auto warm = noiseBlock (2, 128, 1);
        HighEq::process (*e, warm);
        // Copies taken after a warm-up block, so that the states of the realisation in use have
        // moved away from zero and a cleared state could not pass for a frozen one.
        const auto biquad = e->highEqBiquads[1];
        const auto ic1 = e->highEqFilters[1].ic1, ic2 = e->highEqFilters[1].ic2;

        t2test::legacy::setSwitch (*e.parameters.highOn, false);
        auto x = noiseBlock (2, 128, 2);
        const auto before = channelOf (x, 1);
        HighEq::process (*e, x);
        EXPECT_EQ (channelOf (x, 1), before);
        EXPECT_EQ (e->highEqBiquads[1].s1, biquad.s1);
        EXPECT_EQ (e->highEqBiquads[1].s2, biquad.s2);
        EXPECT_EQ (e->highEqFilters[1].ic1, ic1);
        EXPECT_EQ (e->highEqFilters[1].ic2, ic2);
    }
}

TEST (LegacyHighEq, AGainChangeBetweenBlocksRedesignsTheBiquadWithoutClearingItsStates)
{
    Engine e (0);
    e.at (48000.0, 64);
    t2test::legacy::setPlain (*e.parameters.highEq, 3.0f);
    auto first = noiseBlock (1, 64, 4);
    HighEq::process (*e, first);
    // A reference to the live filter: b changes with the next process call, while s1 and s2 keep
    // the old states.
    auto& b = e->highEqBiquads[0];
    const double s1 = b.s1, s2 = b.s2;
    ASSERT_NE (s1, 0.0);
    EXPECT_EQ (b.lastGain, 3.0);

    t2test::legacy::setPlain (*e.parameters.highEq, -5.0f);
    auto second = noiseBlock (1, 64, 5);
    // The first two inputs are saved now because processing overwrites them.
    const float x0 = second.getReadPointer (0)[0];
    const float x1 = second.getReadPointer (0)[1];
    HighEq::process (*e, second);
    const auto expected = cookbookPeak (48000.0, 48000.0 * 32323.0 / 88200.0, 0.1982, -5.0);
    EXPECT_NEAR (b.b0, expected.b0, 1e-12);
    EXPECT_EQ (b.lastGain, -5.0);

    // The new coefficients run on from the old states, from the block's first sample.
    const double y0 = b.b0 * x0 + s1;
    // One step of the transposed direct form II: the second output needs the first state as
    // updated by the first sample, which in turn takes in the old second state.
    const double s1Next = b.b1 * x0 - b.a1 * y0 + s2;
    EXPECT_FLOAT_EQ (second.getReadPointer (0)[0], static_cast<float> (y0));
    EXPECT_FLOAT_EQ (second.getReadPointer (0)[1], static_cast<float> (b.b0 * x1 + s1Next));

    // The same gain again redesigns nothing: the coefficients stay bit for bit.
    const auto before = b;
    // New noise at an unchanged gain: the states move on, but the coefficients must not.
    auto third = noiseBlock (1, 64, 6);
    HighEq::process (*e, third);
    EXPECT_EQ (b.b0, before.b0);
    EXPECT_EQ (b.a2, before.a2);
}

TEST (LegacyHighEq, TheRedesignTestIsApproximateForFiniteValuesAndExactOtherwise)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The neighbouring double is about 4.4e-16 away and counts as equal; 1e-12 is some 2250 such
    // steps and does not. Near zero a purely relative tolerance would vanish, yet the subnormal
    // 1e-310 still has to match.
    EXPECT_TRUE (HighEq::approximatelyEqual (3.0, 3.0));
    EXPECT_TRUE (HighEq::approximatelyEqual (3.0, std::nextafter (3.0, 4.0)));
    EXPECT_FALSE (HighEq::approximatelyEqual (3.0, 3.0 + 1e-12));
    EXPECT_TRUE (HighEq::approximatelyEqual (0.0, 1e-310));
    // NaN matches nothing, itself included, so a last gain of NaN, as in a biquad never designed,
    // asks for a design at any gain.
    EXPECT_FALSE (HighEq::approximatelyEqual (nan, nan));
    EXPECT_FALSE (HighEq::approximatelyEqual (nan, 0.0));
    // The difference of two infinities is NaN, so this case holds only by direct comparison.
    EXPECT_TRUE (HighEq::approximatelyEqual (std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()));
}
} // namespace

} // namespace high_eq_test
