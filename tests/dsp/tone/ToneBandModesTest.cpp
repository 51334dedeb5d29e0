/*
 * Checks what the band does with settings for its section, shelf and ladder modes. Settings go in
 * through updateSettings, then a test reads the designed coefficients or runs audio and compares
 * both with formulas written out in double. Several tests apply a second set of settings to the
 * same band, because what must survive a change (poles, filter states, the last usable section)
 * matters as much as the new design. The order of updates is therefore part of those tests.
 */
#include "ToneBandTestSupport.h"

#include "dsp/filters/design/ShelfDesigns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace tone_band_modes_test
{

namespace
{
using Tessel2::ToneBand;
using Tessel2::ToneBandSettings;
using tonetest::sectionResponse;
using tonetest::toDb;

constexpr double pi = std::numbers::pi;

// Describes the bell by a bandwidth in Hz where the other builder below uses a Q. The structure
// changes how the section is computed, not the response it must have.
ToneBandSettings allpassBell (float f, float bandwidth, float gainDb, int structure = 1)
{
    ToneBandSettings s;
    s.type = 2;
    s.dynamicSection = 1;
    s.designB.responseType = 5;
    s.designB.frequencyHz = f;
    s.designB.gainDb = gainDb;
    s.bandwidthHz = bandwidth;
    s.sectionStructure = structure;
    return s;
}

TEST (ToneBandModes, TheAllpassBellIsTheMeanOfUnityAndTheGainAroundAnAllpass)
{
    constexpr double fs = 48000.0;
    for (const auto& [f, bw, g] : { std::tuple { 1000.0f, 200.0f, 6.0f }, std::tuple { 8000.0f, 3000.0f, -12.0f }, std::tuple { 90.0f, 40.0f, 3.0f } })
        for (const int structure : { 0, 1, 2 })
        {
            ToneBand band (tonetest::makeSpec (fs));
            band.updateSettings (allpassBell (f, bw, g, structure), fs);
            ASSERT_EQ (band.activeSectionCount, 1u);
            ASSERT_TRUE (band.sections[0].valid);

            // A (z) = (k + a1 z^-1 + z^-2) / (1 + a1 z^-1 + k z^-2), written out from the centre and bandwidth.
            const double t = std::tan (pi * bw / fs);
            // k is the product of the two poles, so its root is the pole radius. A 200 Hz
            // bandwidth at 48 kHz gives t = 0.01309 and k = 0.9742, and a wider bell gives a
            // smaller k.
            const double k = (1.0 - t) / (1.0 + t);
            const double a1 = -(1.0 + k) * std::cos (2.0 * pi * f / fs);
            const double gain = std::pow (10.0, g / 20.0);
            for (int i = 0; i <= 50; ++i)
            {
                const double w = pi * i / 50.0;
                const std::complex<double> zi = std::polar (1.0, -w);
                const auto allpass = (k + a1 * zi + zi * zi) / (1.0 + a1 * zi + k * zi * zi);
                // The allpass is 1 at DC and Nyquist and -1 at the centre. The mean is therefore 1
                // at both ends and exactly the gain in the middle: for 6 dB, (2.995 + 0.995) / 2 =
                // 1.995.
                const auto expected = ((1.0 + gain) + (1.0 - gain) * allpass) / 2.0;
                EXPECT_LT (std::abs (sectionResponse (band.sections[0].coefficients.head, w) - expected), 1e-6) << f << " Hz at " << w;
            }

            // And the band runs that response.
            const double w = 2.0 * pi * f / fs;
            // Matching coefficients do not prove that each structure's recursion realises them, so
            // a sine at the centre is also sent through the band, where the level must be the bell
            // gain.
            const auto measured = tonetest::measureSine ([&] (std::vector<float>& y) { tonetest::runMono (band, y); }, w, 20000, 2000);
            EXPECT_NEAR (toDb (std::abs (measured)), g, 0.001) << f << " Hz, structure " << structure;
        }
}

// The poles depend on centre and bandwidth alone, while the gain enters through the numerator. The
// bits must match, so even a rounding difference in the denominator fails the test.
TEST (ToneBandModes, AGainChangeOfTheAllpassBellKeepsItsPoles)
{
    ToneBand band (tonetest::makeSpec());
    band.updateSettings (allpassBell (1000.0f, 200.0f, 6.0f), 48000.0);
    // This has to be a copy, since the next update rewrites the section in place.
    const auto before = band.sections[0].coefficients.head;

    band.updateSettings (allpassBell (1000.0f, 200.0f, -3.0f), 48000.0);
    const auto& after = band.sections[0].coefficients.head;
    EXPECT_EQ (std::bit_cast<std::uint64_t> (after.a1), std::bit_cast<std::uint64_t> (before.a1));
    EXPECT_EQ (std::bit_cast<std::uint64_t> (after.a2), std::bit_cast<std::uint64_t> (before.a2));
    EXPECT_EQ (std::bit_cast<std::uint64_t> (after.frequencyTerm), std::bit_cast<std::uint64_t> (before.frequencyTerm));
    EXPECT_NE (after.b2, before.b2);

    // Doubling the bandwidth moves a2 from about 0.974 to 0.949, which shows that the equality
    // above is not just a section that stopped updating.
    band.updateSettings (allpassBell (1000.0f, 400.0f, -3.0f), 48000.0);
    EXPECT_NE (band.sections[0].coefficients.head.a2, before.a2);
}

TEST (ToneBandModes, AnAllpassBellItCannotMakeLeavesThePreviousSection)
{
    ToneBand band (tonetest::makeSpec());
    band.updateSettings (allpassBell (1000.0f, 200.0f, 6.0f), 48000.0);
    const auto before = band.sections[0].coefficients.head;
    struct Case { float f, bw, g; };
    // Each case breaks the design in its own way. A bandwidth of 24000 puts t at the pole of the
    // tangent and k at -1, 30000 gives k = -2.41, and -5 gives k just above 1, so none has its
    // poles inside the unit circle. Centres at 0 and Nyquist and NaN values are refused too. The
    // band is not rebuilt between cases, so one that got through would also upset those after it.
    for (const Case c : { Case { 1000.0f, 24000.0f, 6.0f }, Case { 1000.0f, 30000.0f, 6.0f }, Case { 24000.0f, 200.0f, 6.0f },
                          Case { 0.0f, 200.0f, 6.0f }, Case { 1000.0f, -5.0f, 6.0f }, Case { std::nanf (""), 200.0f, 6.0f },
                          Case { 1000.0f, 200.0f, std::nanf ("") } })
    {
        band.updateSettings (allpassBell (c.f, c.bw, c.g), 48000.0);
        EXPECT_EQ (band.sections[0].coefficients.head.a1, before.a1) << c.f << " " << c.bw << " " << c.g;
        EXPECT_EQ (band.sections[0].coefficients.head.b2, before.b2) << c.f << " " << c.bw << " " << c.g;
        EXPECT_EQ (band.mode, 2);
    }
}

TEST (ToneBandModes, TheShelfRunsATransposedDirectFormRecursion)
{
    ToneBand band (tonetest::makeSpec (48000.0));
    EXPECT_FALSE (band.shelf.isRamping());

    ToneBandSettings s;
    s.type = 3;
    s.gainCompensation = 1; // ignored by mode 3
    s.shelf = { 1, 3000.0f, -7.5f, 0.6f, 1 };
    band.updateSettings (s, 48000.0);
    // The first shelf is taken over at once, without a ramp. The recursion below depends on this,
    // as it uses one fixed coefficient set from the first sample.
    EXPECT_FALSE (band.shelf.isRamping());
    EXPECT_EQ (band.outputGain.target, 1.0f);
    const auto c = band.shelf.getCoefficients();
    EXPECT_EQ (c, core::dsp::modern_filter_detail::designShelf (s.shelf, 48000.0));

    std::vector<float> x (3000);
    // A steady tone near 2.8 kHz plus a sweep that rises from DC to about 5 kHz, so both sides of
    // the 3 kHz corner are exercised.
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<float> (0.4 * std::sin (0.37 * n) + 0.3 * std::sin (0.011 * n * n / 100.0));
    auto y = x;
    // Blocks of 48 do not divide 3000 evenly, so the states have to carry over block edges and
    // into a last block of 24.
    tonetest::runMono (band, y, 48);

    double s1 = 0.0, s2 = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        const double in = x[n];
        // The output needs the old s1, and s1 needs the old s2, so these three lines must keep
        // their order.
        const double out = c.b0 * in + s1;
        s1 = c.b1 * in - c.a1 * out + s2;
        s2 = c.b2 * in - c.a2 * out;
        ASSERT_NEAR (y[n], out, 2e-6) << n;
    }

    // A redesign keeps the states, so the output carries on without a restart transient.
    s.shelf.gainDb = -7.0f;
    band.updateSettings (s, 48000.0);
    EXPECT_FALSE (band.shelf.isRamping());
    // With a zero input the recursion returns s1 whatever the new coefficients are, so this one
    // sample reads the state kept across the redesign. A cleared state would give exactly zero.
    std::vector<float> next (1, 0.0f);
    tonetest::runMono (band, next);
    EXPECT_NEAR (next[0], static_cast<float> (s1), 1e-3);
    EXPECT_NE (next[0], 0.0f);
}

// The centre is narrowed to float here, as the settings store it. sectionX is the same 0.1 that
// the direct design calls below receive.
ToneBandSettings dynamicEqKind4 (double centre, float q, float gainDb)
{
    ToneBandSettings s;
    s.type = 2;
    s.identity = { 4, 0, 0, 0 };
    s.designB.responseType = 5;
    s.designB.method = 2;
    s.designB.frequencyHz = static_cast<float> (centre);
    s.designB.q = q;
    s.designB.gainDb = gainDb;
    s.sectionStructure = 2;
    s.sectionX = 0.1f;
    return s;
}

TEST (ToneBandModes, TheDynamicEqKind4RecordIsOneStateMatrixBell)
{
    constexpr double fs = 48000.0;
    ToneBand band (tonetest::makeSpec (fs));
    band.updateSettings (dynamicEqKind4 (5000.0, 3.0f, -9.0f), fs);
    ASSERT_EQ (band.activeSectionCount, 1u);
    ASSERT_TRUE (band.sections[0].valid);
    EXPECT_EQ (band.sections[0].coefficients.form, 4);
    // The reference is designed outside the band from the same parameters, so the comparison
    // covers both the mapping of the settings and the filter that runs.
    const auto bell = Tessel2::designMatchedSection (5, fs, 5000.0, 3.0f, -9.0, 0.1f, 2.5650997f);
    for (const double hz : { 1000.0, 5000.0, 12000.0 })
    {
        const double w = 2.0 * pi * hz / fs;
        const auto measured = tonetest::measureSine ([&] (std::vector<float>& y) { tonetest::runMono (band, y); }, w);
        EXPECT_NEAR (toDb (std::abs (measured)), toDb (std::abs (sectionResponse (bell, w))), 0.001) << hz;
    }

    // 0.45 fs, Q 8, -48 dB has real poles: refused, the previous bell stays.
    const auto before = band.sections[0].coefficients;
    // The design call itself returns finite coefficients. It is the step that turns them into the
    // state matrix form that refuses, which is why the band can keep its earlier bell.
    const auto refused = Tessel2::designMatchedSection (5, fs, 0.45 * fs, 8.0, -48.0, 0.1, 2.5650997f);
    EXPECT_NEAR (refused.a1, -0.0726, 5e-4);
    EXPECT_NEAR (refused.a2, 0.0022, 5e-4);
    band.updateSettings (dynamicEqKind4 (0.45 * fs, 8.0f, -48.0f), fs);
    EXPECT_EQ (band.sections[0].coefficients.head.a1, before.head.a1);
    EXPECT_EQ (band.sections[0].coefficients.c2, before.c2);
    EXPECT_EQ (band.sections[0].coefficients.form, 4);
}

// The dynamic EQ's stability guard for its kind-4 bands, written out from its own description.
bool dynamicEqGuardPasses (double fs, double centre, double q, double gainDb)
{
    const double r = fs / centre;
    const double p = 0.5 / q;
    const double a = std::sqrt (std::max (std::pow (10.0, gainDb / 20.0), 1e-12));
    const double c1 = 2.0 * pi * pi / 3.0, c2 = 4.0 * std::pow (pi, 4.0) / 9.0;
    const auto terms = [&] (double o) {
        const double u = 2.0 * o * o - 1.0;
        // Since c2 equals c1 squared and u is at least -1, the exact sum is never below (r * r -
        // c1) squared. The floor at zero only catches rounding before the root.
        const double s = std::sqrt (std::max (0.0, r * r * r * r + 2.0 * r * r * c1 * u + c2));
        const double t = std::sqrt (std::max (0.0, r * r * u + c1 + s));
        const double e = std::sqrt (2.0) * pi * t + pi * pi + s;
        return std::pair { (2.0 * pi * pi - 2.0 * s) / e, (pi * pi - std::sqrt (2.0) * pi * t + s) / e };
    };
    // The poles get the damping p / a and the zeros p * a. For Q 8 and -48 dB, p = 0.0625 and a =
    // 0.0631, so the poles have 0.991 and the zeros 0.0039: a deep cut pushes the poles close to
    // real.
    const auto [a1, a2] = terms (p / std::max (a, 1e-9));
    const auto [n1, n2] = terms (p * a);
    if (! std::isfinite (n1) || ! std::isfinite (n2) || ! std::isfinite (a1) || ! std::isfinite (a2))
        return false;
    // h is the squared imaginary part of the poles, so it must be clearly positive. With a1 =
    // -0.0726 and a2 = 0.0022, h is about 0.00088 but the last bound is about 0.00098, so such a
    // section is refused although it meets the other conditions.
    const double h = a2 - a1 * a1 / 4.0;
    return a2 > 0.0 && a2 < 1.0 && 1.0 + a1 + a2 > 0.0 && 1.0 - a1 + a2 > 0.0 && h > std::max (a1 * a1 / 4.0, 1.0) * std::ldexp (1.0, -46)
           && h >= (1.0 + a1 + a2) * (1.0 - a1 + a2) * std::ldexp (1.0, -10);
}

TEST (ToneBandModes, TheStateMatrixFormAgreesWithTheDynamicEqStabilityGuard)
{
    constexpr double fs = 48000.0;
    int refusedCount = 0, acceptedCount = 0;
    for (int ci = 0; ci <= 9; ++ci)
        for (const double q : { 1.0, 2.0, 4.0, 8.0, 12.0, 18.0, 25.0 })
            for (const double g : { 0.0, -6.0, -12.0, -24.0, -36.0, -48.0 })
            {
                const double centre = (0.40 + 0.01 * ci) * fs;
                const auto d = Tessel2::designMatchedSection (5, fs, static_cast<float> (centre), static_cast<float> (q),
                                                              static_cast<float> (g), 0.1f, 2.5650997f);
                Tessel2::ToneBandSectionCoefficients out;
                const bool accepted = Tessel2::ToneBandSection::setCoefficients (out, d, 2);
                // Both sides get the parameters rounded to float, so a case near the limit is not
                // decided by different inputs.
                EXPECT_EQ (accepted, dynamicEqGuardPasses (fs, static_cast<float> (centre), static_cast<float> (q), static_cast<float> (g)))
                    << centre << " Hz, Q " << q << ", " << g << " dB";
                (accepted ? acceptedCount : refusedCount) += 1;
            }
    // Without both outcomes in the grid, a function that gave one fixed answer could agree with
    // the guard.
    EXPECT_GT (acceptedCount, 0);
    EXPECT_GT (refusedCount, 0);
}

TEST (ToneBandModes, LadderApplicationsSizeAndClearTheirStates)
{
    ToneBand band (tonetest::makeSpec (44100.0));
    ToneBandSettings s;
    s.type = 5;
    s.ladder.response = 1;
    band.updateSettings (s, 44100.0);
    EXPECT_FLOAT_EQ (band.ladder.tapGains[1], -2.4f);
    EXPECT_EQ (band.ladder.compensation, 0.0f);
    EXPECT_EQ (band.ladder.feedbackDrive, 1.0006f);

    // Marker values that stand for filter history. The mode 5 update must clear its own ladder and
    // leave the other ladder's marker alone.
    band.ladder.channelStates[1][3] = 0.5f;
    band.coupledLadder.channelStates[0][7] = 0.25f;
    s.ladder.response = 7; // unknown: the weights stay, the states are still cleared
    band.updateSettings (s, 44100.0);
    EXPECT_FLOAT_EQ (band.ladder.tapGains[1], -2.4f);
    EXPECT_EQ (band.ladder.response, 7);
    EXPECT_EQ (band.ladder.channelStates[1][3], 0.0f);
    EXPECT_EQ (band.coupledLadder.channelStates[0][7], 0.25f);

    // Only the sample rate differs from the previous call. That is enough to set up both ladders
    // again, so the marker in the inactive coupled ladder now disappears as well.
    band.updateSettings (s, 48000.0);
    EXPECT_EQ (band.ladder.cutoffFactor, -6.2831855f / 48000.0f);
    EXPECT_EQ (band.coupledLadder.sampleRate, 48000.0f);
    ASSERT_EQ (band.ladder.channelStates.size(), 2u);
    ASSERT_EQ (band.coupledLadder.channelStates.size(), 2u);
    EXPECT_EQ (band.coupledLadder.channelStates[0][7], 0.0f);
    EXPECT_DOUBLE_EQ (band.ladderSampleRate, 48000.0);

    ToneBandSettings coupled;
    coupled.type = 6;
    coupled.coupledLadder.tap = 1;
    band.updateSettings (coupled, 48000.0);
    band.coupledLadder.channelStates[1][2] = 0.75f;
    band.updateSettings (coupled, 48000.0); // mode 6 always re-applies; the same saturation mode keeps the states
    EXPECT_EQ (band.coupledLadder.channelStates[1][2], 0.75f);
    // The saturation mode is unchanged here, so it is the switch of auxFlag that clears the
    // coupled states.
    coupled.coupledLadder.auxFlag = true;
    band.updateSettings (coupled, 48000.0);
    EXPECT_EQ (band.coupledLadder.channelStates[1][2], 0.0f);
    EXPECT_EQ (band.coupledLadder.tap, 1);
}
} // namespace

} // namespace tone_band_modes_test
