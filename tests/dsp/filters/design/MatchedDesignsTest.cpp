/*
 * Checks the matched filter designs by turning a design spec into a state-variable section and
 * evaluating its transfer function at chosen angles. Expected values come from the analog
 * resonator the design imitates, at DC, at the centre and at Nyquist. The single-precision biquad
 * designers are called directly as well, and are compared with those sections or with the analog
 * poles. The remaining tests cover input that must give an identity or pass-through result, the
 * boost and cut pair, the compressed centre and the shelves.
 */
#include "dsp/filters/design/FrequencyWarp.h"
#include "dsp/filters/design/MatchedDesigns.h"
#include "dsp/filters/design/SectionDesigner.h"

#include "tests/dsp/filters/design/DesignTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace matched_designs_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::design;

namespace
{
constexpr double pi = std::numbers::pi;

/** sqrt (nu^2 / Q^2 + (1 - nu^2)^2): the analog resonator's denominator at Nyquist over pi^2. */
double nyquistDenominator (const double omega, const double q)
{
    // With s = j pi, dividing the resonator's denominator by pi^2 leaves only nu and Q. For 12000
    // Hz at 48 kHz and Q 8, nu is 0.5 and the result is sqrt (0.0039 + 0.5625), about 0.753.
    const double nu = omega / pi;
    return std::sqrt (nu * nu / (q * q) + (1.0 - nu * nu) * (1.0 - nu * nu));
}

struct Point
{
    double hz, q;
};
// The Q values fall on both sides of 0.5, so the analog poles are a complex pair, a double real
// pole or two distinct real poles.
const Point points[] = { { 20.0, 0.70710677 }, { 100.0, 0.5 }, { 1000.0, 0.70710677 }, { 5000.0, 2.0 },
                         { 12000.0, 0.3 },     { 12000.0, 8.0 }, { 18000.0, 0.70710677 } };

// Method 3 selects the matched designs. The tests use types 0, 1 and 2 for lowpass, highpass and
// band-pass, 4 and 5 for the bell and its inverse cut, 6 and 7 for the low and high shelf, and 8
// for the allpass. Variant 1 is the Nyquist-matched form.
FilterDesignSpec matchedSpec (const int type, const float hz, const float q = 0.70710677f, const float gainDb = 0.0f, const int variant = 0)
{
    FilterDesignSpec spec;
    spec.method = 3;
    spec.responseType = type;
    spec.frequencyHz = hz;
    spec.q = q;
    spec.gainDb = gainDb;
    spec.matchedVariant = variant;
    return spec;
}

double sectionMagnitude (const FilterDesignSpec& spec, const double omega)
{
    return std::abs (svfResponse (designSections (spec, nullptr, 48000.0), omega));
}
} // namespace

// Each matched design meets the analog response where it is built to: at DC, at the centre and,
// for the Nyquist-matched variants, at the Nyquist frequency. Low frequencies included: the
// designers work in double precision up to the state-variable section.
TEST (MatchedDesigns, MeetTheAnalogMagnitudesTheyAreBuiltFor)
{
    for (const auto& p : points)
    {
        const float hz = float (p.hz);
        const float q = float (p.q);
        // Uses the float frequency that goes into the spec, so the expected values belong to the
        // same angle as the design.
        const double omega = angleOf (hz, 48000.0);
        // The lowpass numerator over pi^2 is nu^2. At 12000 Hz and Q 8 this gives 0.25 / 0.753,
        // about 0.332; the highpass below has numerator 1 and the band-pass nu / Q.
        const double nyquistLowpass = std::pow (omega / pi, 2) / nyquistDenominator (omega, q);
        const std::string label = std::to_string (p.hz) + " Hz q " + std::to_string (p.q);

        const auto lowpass = matchedSpec (0, hz, q);
        EXPECT_NEAR (sectionMagnitude (lowpass, 0.0), 1.0, 1e-5) << label;
        // At its natural frequency the analog lowpass reduces to omega^2 / (omega^2 / Q), so the
        // expected gain is Q itself.
        EXPECT_NEAR (sectionMagnitude (lowpass, omega), q, 2e-5 * q) << label;

        const auto lowpassNyquist = matchedSpec (0, hz, q, 0.0f, 1);
        EXPECT_NEAR (sectionMagnitude (lowpassNyquist, 0.0), 1.0, 1e-5) << label;
        // The absolute part of the tolerance matters at low frequencies: at 20 Hz the expected
        // gain is only about 7e-7.
        EXPECT_NEAR (sectionMagnitude (lowpassNyquist, pi), nyquistLowpass, 1e-6 + 1e-4 * nyquistLowpass) << label;

        const auto highpass = matchedSpec (1, hz, q);
        EXPECT_NEAR (sectionMagnitude (highpass, 0.0), 0.0, 1e-6) << label;
        EXPECT_NEAR (sectionMagnitude (highpass, omega), q, 2e-5 * q) << label;
        EXPECT_NEAR (sectionMagnitude (matchedSpec (1, hz, q, 0.0f, 1), pi), 1.0 / nyquistDenominator (omega, q), 2e-5) << label;

        const auto bandpass = matchedSpec (2, hz, q);
        EXPECT_NEAR (sectionMagnitude (bandpass, 0.0), 0.0, 1e-6) << label;
        EXPECT_NEAR (sectionMagnitude (bandpass, omega), 1.0, 2e-5) << label;
        const auto bandpassNyquist = matchedSpec (2, hz, q, 0.0f, 1);
        EXPECT_NEAR (sectionMagnitude (bandpassNyquist, 0.0), 0.0, 1e-6) << label;
        EXPECT_NEAR (sectionMagnitude (bandpassNyquist, pi), (omega / pi / q) / nyquistDenominator (omega, q), 2e-5) << label;

        for (const float gainDb : { -12.0f, -3.0f, 3.0f, 12.0f })
        {
            const auto bell = matchedSpec (4, hz, q, gainDb);
            EXPECT_NEAR (decibels (sectionMagnitude (bell, 0.0)), 0.0, 1e-4) << label << " " << gainDb;
            EXPECT_NEAR (decibels (sectionMagnitude (bell, omega)), gainDb, 1e-4) << label << " " << gainDb;
        }

        for (const double w : { 0.0, 0.3, 1.0, 2.0, 3.1 })
            EXPECT_NEAR (sectionMagnitude (matchedSpec (8, hz, q), w), 1.0, 1e-5) << label;
    }
}

// The single-precision biquads are the same designs rounded: within 0.01 dB from 200 Hz up at
// 48 kHz (below that the rounding of a1 and a2 alone moves 1 + a1 + a2 noticeably).
TEST (MatchedDesigns, SinglePrecisionBiquadsAreTheRoundedDesigns)
{
    for (const double hz : { 200.0, 1000.0, 6000.0, 15000.0 })
    {
        const float omega = float (angleOf (hz, 48000.0));
        const struct
        {
            int type, variant;
            DigitalBiquad biquad;
        } cases[] = { { 0, 0, designMatchedLowpass (0, omega, 1.5f) },     { 0, 1, designMatchedLowpass (1, omega, 1.5f) },
                      { 1, 0, designMatchedHighpass (0, omega, 1.5f) },    { 1, 1, designMatchedHighpass (1, omega, 1.5f) },
                      { 2, 0, designMatchedBandpass (0, omega, 1.5f) },    { 2, 1, designMatchedBandpass (1, omega, 1.5f) },
                      { 4, 0, designMatchedBell (omega, 1.5f, 4.0f) },     { 8, 0, designMatchedAllpass (omega, 1.5f) } };
        for (const auto& c : cases)
        {
            // The 4 dB gain goes into every spec, but among the biquad designers above only the
            // bell takes a gain.
            const auto section = designSections (matchedSpec (c.type, float (hz), 1.5f, 4.0f, c.variant), nullptr, 48000.0);
            for (const double w : { 0.0, 0.1, double (omega), 1.5, 3.0 })
            {
                const double expected = std::abs (svfResponse (section, w));
                const double actual = std::abs (biquadResponse (c.biquad, w));
                // Highpass and band-pass are zero at DC, where decibels would be minus infinity,
                // so gains up to 1e-3 are compared as plain numbers.
                if (expected > 1e-3)
                    EXPECT_NEAR (decibels (actual), decibels (expected), 0.01) << hz << " Hz type " << c.type << " at " << w;
                else
                    EXPECT_NEAR (actual, expected, 1e-5) << hz << " Hz type " << c.type << " at " << w;
            }
        }
    }
}

// The poles are the analog poles of s^2 + (omega0 / Q) s + omega0^2 mapped by z = exp (s).
TEST (MatchedDesigns, PolesAreTheAnalogPolesMappedExactly)
{
    for (const auto& p : points)
    {
        const double omega = angleOf (p.hz, 48000.0);
        // The complex square root covers every damping case: its argument is omega^2 (1 / Q^2 -
        // 4), negative for Q above 0.5, zero at 0.5 and positive below.
        const cd root = std::sqrt (cd (omega * omega / (p.q * p.q) - 4.0 * omega * omega, 0.0));
        const cd z1 = std::exp ((-omega / p.q + root) / 2.0);
        const cd z2 = std::exp ((-omega / p.q - root) / 2.0);
        const auto biquad = designMatchedLowpass (0, float (omega), float (p.q));
        // Expanding (1 - z1 z^-1)(1 - z2 z^-1) gives a1 = -(z1 + z2) and a2 = z1 z2. Both are real
        // because the poles are either conjugates or both real.
        EXPECT_NEAR (biquad.a1, -(z1 + z2).real(), 1e-6) << p.hz << " " << p.q;
        EXPECT_NEAR (biquad.a2, (z1 * z2).real(), 1e-6) << p.hz << " " << p.q;
    }
}

TEST (MatchedDesigns, UnusableAnglesGiveTheIdentity)
{
    for (const float omega : { 0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        EXPECT_EQ (designMatchedLowpassNyquist (omega, 0.7f), DigitalBiquad::identity()) << omega;
        EXPECT_EQ (designMatchedLowpass (0, omega, 0.7f), DigitalBiquad::identity()) << omega;
        EXPECT_EQ (designMatchedBell (omega, 0.7f, 6.0f), DigitalBiquad::identity()) << omega;
    }
    // The angle is usable in the next two checks; here a gain of almost 0 dB leads to the
    // identity, and below it an infinite Q.
    EXPECT_EQ (designMatchedBell (1.0f, 0.7f, 1.0e-7f), DigitalBiquad::identity());
    EXPECT_EQ (designMatchedHighpass (0, 1.0f, std::numeric_limits<float>::infinity()), DigitalBiquad::identity());
}


TEST (MatchedDesigns, LowpassIsThreeDecibelsDownAtItsCutoff)
{
    const auto matched = designSections (matchedSpec (0, 1000.0f), nullptr, 48000.0);
    EXPECT_NEAR (decibels (std::abs (svfResponse (matched, angleOf (1000.0, 48000.0)))), decibels (std::sqrt (0.5)), 0.01);
    // The bilinear section has its zero at Nyquist; the matched one follows the analog roll-off.
    auto bilinear = matchedSpec (0, 1000.0f);
    bilinear.method = 2;
    const double nyquistBilinear = std::abs (svfResponse (designSections (bilinear, nullptr, 48000.0), pi));
    const double nyquistMatched = std::abs (svfResponse (matched, pi));
    // The test helper takes the tangent of pi / 2, which is huge but finite in double precision,
    // so the zero at Nyquist shows up as a tiny value and not as exactly 0.
    EXPECT_LT (nyquistBilinear, 1e-6);
    // The analog roll-off at Nyquist is about (1000 / 24000)^2, or 1.7e-3, which leaves a modest
    // margin over this bound.
    EXPECT_GT (nyquistMatched, 1e-3);
}

TEST (MatchedDesigns, CutBellIsTheExactInverseOfTheBoost)
{
    for (const float hz : { 30.0f, 200.0f, 3000.0f, 16000.0f })
    {
        for (const float q : { 0.5f, 2.0f })
        {
            const auto boost = designSections (matchedSpec (4, hz, q, 6.0f), nullptr, 48000.0);
            // The cut uses type 5 and not type 4 with a negative gain. The product below is
            // complex, so the phases must cancel as well as the magnitudes.
            const auto cut = designSections (matchedSpec (5, hz, q, -6.0f), nullptr, 48000.0);
            for (const double omega : { 0.0, 0.01, 0.1, angleOf (hz, 48000.0), 1.0, 2.5, pi })
                EXPECT_LT (std::abs (svfResponse (boost, omega) * svfResponse (cut, omega) - 1.0), 1e-5) << hz << " " << q << " at " << omega;
            EXPECT_NEAR (decibels (std::abs (svfResponse (cut, angleOf (hz, 48000.0)))), -6.0, 1e-4);
        }
    }
}

TEST (MatchedDesigns, NotchAndUnknownTypesPassThrough)
{
    // Type 3 is the notch; 10 and -1 stand for types the matched designer does not know.
    for (const int type : { 3, 10, -1 })
        EXPECT_EQ (designSections (matchedSpec (type, 1000.0f), nullptr, 48000.0), SvfCoefficients::passThrough()) << type;
}

TEST (MatchedDesigns, CompressedAngleMovesTheCentre)
{
    auto spec = matchedSpec (0, 8000.0f, 2.0f);
    spec.compressAngle = 1;
    const auto section = designSections (spec, nullptr, 48000.0);
    // The angle 1.0472 corresponds to W = 1.1547, which compresses to about 1.054, or an angle of
    // about 0.970. The resonant gain of 2, equal to Q, must therefore appear near 7.4 kHz instead
    // of 8 kHz.
    const double compressed = compressAngle (float (angleOf (8000.0, 48000.0)), 0.15f);
    EXPECT_LT (compressed, angleOf (8000.0, 48000.0));
    EXPECT_NEAR (std::abs (svfResponse (section, compressed)), 2.0, 1e-3);
}

TEST (MatchedDesigns, ShelvesGoThroughTheShelfDesigner)
{
    // The spec still asks for method 3, yet types 6 and 7 must give a working shelf and not a
    // pass-through section. The low shelf has to reach its full 8 dB at DC.
    auto low = matchedSpec (6, 300.0f, 0.7f, 8.0f);
    low.order = 2;
    EXPECT_NEAR (decibels (std::abs (svfResponse (designSections (low, nullptr, 48000.0), 0.0))), 8.0, 1e-3);
    auto high = matchedSpec (7, 300.0f, 0.7f, 8.0f);
    high.order = 1;
    const auto highShelf = designSections (high, nullptr, 48000.0);
    EXPECT_NEAR (std::abs (svfResponse (highShelf, 0.0)), 1.0, 1e-5);
    // The bound is 7 dB and not 8, so the first-order shelf only has to show most of its gain at
    // Nyquist.
    EXPECT_GT (decibels (std::abs (svfResponse (highShelf, pi))), 7.0);
}

} // namespace matched_designs_test
