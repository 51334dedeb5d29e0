#include "dsp/filters/design/SvfConversions.h"
#include "dsp/tone/ImaginaryZeroMatching.h"

#include "ToneDesignTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace imaginary_zero_matching_test
{

using namespace Tessel2;
using namespace Tessel2::tone_design;
using namespace tone_test;
namespace mfd = core::dsp::modern_filter_detail;

namespace
{
constexpr double pi = std::numbers::pi;
constexpr double fs = 48000.0;

AnalogSection second (float b2, float b1, float b0, float a2, float a1, float a0)
{
    return mfd::makeSecondOrderSection (b2, b1, b0, a2, a1, a0);
}

/** A section with poles at `poleRatio` and a notch at `zeroRatio` times the cutoff T of a design
    at `hz`, in the linear frequency map of the matching. */
struct NotchCase
{
    AnalogSection section;
    double wc, t;
};

NotchCase notchSection (const double hz, const double poleRatio, const double zeroRatio, const double q = 0.8)
{
    const double wc = 2.0 * pi * hz / fs;
    const double t = 2.0 * std::tan (wc / 2.0);
    const double w0 = poleRatio * t, wz = zeroRatio * t;
    return { second (1.0f, 0.0f, float (wz * wz), 1.0f, float (w0 / q), float (w0 * w0)), wc, t };
}
} // namespace

TEST (ToneImaginaryZeroMatching, ImaginaryZerosAreFoundOnlyOnTheAxis)
{
    const auto found = imaginaryZeroFrequency (second (1.0f, 0.0f, 4.0f, 1.0f, 1.0f, 1.0f));
    EXPECT_TRUE (found.found);
    EXPECT_FLOAT_EQ (found.frequency, 2.0f);
    EXPECT_FALSE (imaginaryZeroFrequency (second (1.0f, 0.1f, 4.0f, 1.0f, 1.0f, 1.0f)).found);
    EXPECT_TRUE (imaginaryZeroFrequency (second (2.0f, 0.0f, 8.0f, 1.0f, 1.0f, 1.0f)).found) << "scaled numerator";
    EXPECT_FALSE (imaginaryZeroFrequency (second (1.0f, 0.0f, -4.0f, 1.0f, 1.0f, 1.0f)).found) << "real zeros";
    EXPECT_FALSE (imaginaryZeroFrequency (second (0.0f, 0.0f, 4.0f, 1.0f, 1.0f, 1.0f)).found) << "no s^2 term";
    EXPECT_FALSE (imaginaryZeroFrequency (second (1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f)).found) << "double zero at DC";
    EXPECT_FALSE (imaginaryZeroFrequency (second (1.0f, NAN, 4.0f, 1.0f, 1.0f, 1.0f)).found);
    EXPECT_FALSE (imaginaryZeroFrequency (mfd::makeFirstOrderSection (1.0f, 4.0f, 1.0f, 1.0f)).found);
}

TEST (ToneImaginaryZeroMatching, TheAnalogMagnitudeIsTakenOnTheLinearMap)
{
    const auto differentiator = second (0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f); // H (s) = s
    EXPECT_FLOAT_EQ (analogMagnitudeAt (differentiator, 0.0f, 1.0f, 1.0f), 1.0e-8f) << "w = 0 is evaluated at 1e-8";
    EXPECT_FLOAT_EQ (analogMagnitudeAt (differentiator, 0.5f, 3.0f, 2.0f), 0.75f);
    EXPECT_FLOAT_EQ (analogMagnitudeAt (differentiator, 0.5f, 3.0f, 0.0f), 1.0f) << "an unusable map gives 1";
    EXPECT_FLOAT_EQ (analogMagnitudeAt (mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, 1.0f), 1.0f, 1.0f, 1.0f), float (std::sqrt (0.5)));
}

TEST (ToneImaginaryZeroMatching, GainMatchingNeedsAUsableBiquad)
{
    const auto section = second (0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f);
    EXPECT_FALSE (matchBiquadGain (section, 0.5f, 1.0f, 1.0f, { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f })) << "A(-1) = 0";
    EXPECT_FALSE (matchBiquadGain (section, 0.5f, 1.0f, 1.0f, { 1.0f, 0.0f, 0.0f, -1.0f, 0.0f })) << "A(1) = 0";
    EXPECT_FALSE (isBiquadUsable ({ 1.0f, INFINITY, 0.0f, 0.1f, 0.1f }));
    const auto matched = matchBiquadGain (section, 0.5f, 1.0f, 1.0f, { 1.0f, 0.5f, 0.0f, -0.5f, 0.2f });
    ASSERT_TRUE (matched);
    EXPECT_NEAR (std::abs (biquadResponse (*matched, 0.5)), analogMagnitudeAt (section, 0.5f, 1.0f, 1.0f), 1.0e-6);
    EXPECT_EQ (matched->a1, -0.5f);
    EXPECT_EQ (matched->a2, 0.2f);
}

TEST (ToneImaginaryZeroMatching, SectionsSortByPoleThenNotchThenQ)
{
    const auto notch = [] (float w0, float wz, float q, float scale = 1.0f) {
        return second (scale, 0.0f, scale * wz * wz, 1.0f, w0 / q, w0 * w0);
    };
    const auto allPole = [] (float w0, float q, float scale = 1.0f) { return second (0.0f, 0.0f, scale, 1.0f, w0 / q, w0 * w0); };
    std::array<AnalogSection, 6> s { allPole (1.0f, 0.7f), notch (1.0f, 3.0f, 0.7f), notch (0.5f, 2.0f, 2.0f),
                                     notch (1.0f, 3.0f, 0.7f, 2.0f), notch (1.0f, 3.0f, 0.5f), notch (1.0f, 2.0f, 0.7f) };
    sortAnalogSections (s);
    EXPECT_EQ (s[0].den[2], 0.25f);              // the lowest pole frequency first
    EXPECT_FLOAT_EQ (s[1].num[2], 4.0f);         // then the lower notch
    EXPECT_FLOAT_EQ (s[2].den[1], 1.0f / 0.5f);  // then, for equal notches, the lower Q
    EXPECT_FLOAT_EQ (s[3].num[0], 1.0f);         // equal sections keep their order
    EXPECT_FLOAT_EQ (s[4].num[0], 2.0f);
    EXPECT_FLOAT_EQ (s[5].num[0], 0.0f);         // the section without a notch last

    // Keys within 1e-6 count as equal: nearly equal sections keep their input order.
    std::array<AnalogSection, 3> close { notch (1.0f, 3.0f, 0.7f, 3.0f), notch (1.0f + 4.0e-7f, 3.0f, 0.7f, 1.0f),
                                         notch (1.0f - 4.0e-7f, 3.0f, 0.7f, 2.0f) };
    sortAnalogSections (close);
    EXPECT_FLOAT_EQ (close[0].num[0], 3.0f);
    EXPECT_FLOAT_EQ (close[1].num[0], 1.0f);
    EXPECT_FLOAT_EQ (close[2].num[0], 2.0f);
}

TEST (ToneImaginaryZeroMatching, ANotchInsideTheBandLiesOnTheUnitCircle)
{
    // At 100 Hz the pole pair leaves |A (e^jw)|^2 near 1e-7 at the pole frequency: a gain match
    // that took such a denominator for a vanished one was tens of dB off.
    for (const auto& [hz, poleRatio, zeroRatio] : { std::tuple { 1000.0, 1.0, 1.8 }, std::tuple { 100.0, 1.2, 4.0 },
                                                   std::tuple { 6000.0, 0.9, 2.5 }, std::tuple { 50.0, 0.5, 0.3 } })
    {
        SCOPED_TRACE ("design at " + std::to_string (hz) + " Hz, notch at " + std::to_string (zeroRatio));
        const auto c = notchSection (hz, poleRatio, zeroRatio);
        const auto precise = matchImaginaryZeroSectionPrecise (c.section, float (hz), fs);
        ASSERT_TRUE (precise);
        const auto q = matchImaginaryZeroSection (c.section, float (hz), fs);
        ASSERT_TRUE (q);
        EXPECT_EQ (*q, precise->rounded());
        const double wz = zeroRatio * c.wc;
        ASSERT_GT (wz, 2.0 * pi * 5.0 / fs);
        ASSERT_LT (wz, pi - 0.03 * pi);
        const cd z1 = std::polar (1.0, -wz);
        EXPECT_LT (std::abs (double (q->b0) + double (q->b1) * z1 + double (q->b2) * z1 * z1), 1.0e-6);
        // The gain at the pole frequency (where the match is made) is the analog section's, in the
        // coefficients the stage receives, and after the conversion to the state-variable form.
        const double ws = poleRatio * c.wc;
        const double analog = db (analogMagnitudeAt (c.section, float (ws), float (c.t), float (c.wc)));
        const cd z = std::polar (1.0, -ws);
        const auto& p = *precise;
        EXPECT_NEAR (db (std::abs ((p.b0 + p.b1 * z + p.b2 * z * z) / (1.0 + p.a1 * z + p.a2 * z * z))), analog, 0.01);
        EXPECT_NEAR (db (std::abs (setResponse (core::dsp::modern_filter_detail::tptFromPreciseBiquad (p), ws))), analog, 0.01);
    }
}

TEST (ToneImaginaryZeroMatching, ANotchBeyondNyquistGivesTheThreePointFit)
{
    // The notch maps above 3.1415918: no weight for the notch, the numerator meets the analog
    // magnitude at DC, at Nyquist and at the pole frequency.
    const auto c = notchSection (8000.0, 1.0, 3.4);
    ASSERT_GT (3.4 * c.wc, 3.1415918);
    const auto q = matchImaginaryZeroSectionPrecise (c.section, 8000.0f, fs);
    ASSERT_TRUE (q);
    const double ws = c.wc;
    for (const double w : { 0.0, pi, ws })
        EXPECT_NEAR (std::abs (biquadResponse (q->rounded(), w)), analogMagnitudeAt (c.section, float (w), float (c.t), float (c.wc)), 1.0e-4)
            << "at " << w;
    EXPECT_EQ (notchBlendWeight (3.1415918, fs), 0.0);
    EXPECT_EQ (notchBlendWeight (3.2, fs), 0.0);
    EXPECT_EQ (notchBlendWeight (0.0, fs), 0.0);
}

TEST (ToneImaginaryZeroMatching, ANotchNearDcBlendsTheNotchAndTheFit)
{
    EXPECT_NEAR (notchBlendWeight (2.0 * pi * 2.5 / fs + 1.0e-8, fs), 0.5, 1.0e-6);
    EXPECT_NEAR (notchBlendWeight (2.0 * pi * 5.0 / fs + 1.0e-8, fs), 1.0, 1.0e-9);
    EXPECT_NEAR (notchBlendWeight (pi - 0.015 * pi, fs), 0.5, 1.0e-3);

    // The power |B (e^jw)|^2 of a numerator is linear in its power parameters, and the notch and
    // the fit both meet the analog magnitude at the pole frequency wm: so at the notch frequency,
    // where the exact notch has no power, the half-and-half blend has half the fit's power. The
    // fit's power there follows from its definition, the analog magnitudes at DC, Nyquist and wm.
    const double wc = 2.0 * pi * 1000.0 / fs, t = 2.0 * std::tan (wc / 2.0);
    const double wz = 2.0 * pi * 2.5 / fs + 1.0e-8;
    const double zero = wz * t / wc, pole = 0.4 * t;
    const auto section = second (1.0f, 0.0f, float (zero * zero), 1.0f, float (pole / 0.8), float (pole * pole));
    const auto q = matchImaginaryZeroSectionPrecise (section, 1000.0f, fs);
    ASSERT_TRUE (q);
    const auto magnitude = [&] (double w) { return double (analogMagnitudeAt (section, float (w), float (t), float (wc))); };
    const auto denominatorPower = [&] (double w) { return std::norm (1.0 + q->a1 * std::polar (1.0, -w) + q->a2 * std::polar (1.0, -2.0 * w)); };
    const auto split = [] (double w) {
        const double s2 = std::sin (w / 2.0) * std::sin (w / 2.0);
        return std::array { 1.0 - s2, s2, 4.0 * (1.0 - s2) * s2 };
    };
    const double wm = 0.4 * wc;
    const double aPlus = 1.0 + q->a1 + q->a2, aMinus = 1.0 - q->a1 + q->a2;
    const double p1 = std::pow (magnitude (0.0) * aPlus, 2.0), pm1 = std::pow (magnitude (pi) * aMinus, 2.0);
    const auto m = split (wm);
    const double x = (std::pow (magnitude (wm), 2.0) * denominatorPower (wm) - m[0] * p1 - m[1] * pm1) / m[2];
    const auto z = split (wz);
    const double fitPower = z[0] * p1 + z[1] * pm1 + z[2] * x;
    const cd e = std::polar (1.0, -wz);
    const double blendPower = std::norm (q->b0 + q->b1 * e + q->b2 * e * e);
    EXPECT_NEAR (blendPower / fitPower, 0.5, 0.01);
    EXPECT_NEAR (std::abs ((q->b0 + q->b1 * std::polar (1.0, -wm) + q->b2 * std::polar (1.0, -2.0 * wm))) / std::sqrt (denominatorPower (wm)),
                 magnitude (wm), 1.0e-6 * magnitude (wm));
}

TEST (ToneImaginaryZeroMatching, SectionsWithoutANotchAreDeclined)
{
    EXPECT_FALSE (matchImaginaryZeroSection (second (0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f), 1000.0f, fs));
    EXPECT_FALSE (matchImaginaryZeroSection (second (1.0f, 0.2f, 1.0f, 1.0f, 1.0f, 1.0f), 1000.0f, fs));
    EXPECT_FALSE (matchImaginaryZeroSection (mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, 1.0f), 1000.0f, fs));
}

} // namespace imaginary_zero_matching_test
