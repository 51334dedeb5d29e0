/*
 * Checks the matched second-order section of a tone band at two levels: the coefficients that
 * designMatchedSection returns, and the audio that comes out once those coefficients run inside a
 * ToneBand. The pure design tests evaluate sectionResponse on a design and compare it with closed
 * forms or with an analog prototype. The band tests push a settings snapshot through
 * updateSettings, or write a slot with setDesign, and then measure a sine or read the slot's
 * coefficients and state. The design itself serves as the reference for every realisation, so an
 * error shared by all structures can only show up in the prototype and closed-form tests.
 */
#include "ToneBandTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace tone_band_section_test
{

namespace
{
using Tessel2::MatchedSectionDesign;
using Tessel2::ToneBand;
using Tessel2::ToneBandSection;
using Tessel2::ToneBandSettings;
using tonetest::sectionResponse;
using tonetest::toDb;

// This is pi * sqrt (2/3) in double precision, 3.14159 * 0.81650. DesignCases compares a design
// made with it for exact equality against the fallback for a NaN shape, so dropping digits breaks
// that test. Calls that are compared with a band use the float rounding 2.5650997f instead.
constexpr double defaultShape = 2.565099660323728;

// Fills only designB and leaves the rest of the settings at their defaults. The realisation test
// asserts that this gives exactly one active section, which is why the tests can look at
// sections[0] alone.
ToneBandSettings sectionSnapshot (int type, int structure, float x, int qCorrection, float f, float q, float gainDb)
{
    ToneBandSettings s;
    s.type = 2;
    s.designB.responseType = type;
    s.designB.frequencyHz = f;
    s.designB.q = q;
    s.designB.gainDb = gainDb;
    s.sectionStructure = structure;
    s.sectionX = x;
    s.qCorrection = qCorrection;
    return s;
}

// Every realisation (plain, coupled, state-matrix) computes the section's reference response.
TEST (ToneBandSection, EveryStructureRealisesTheReferenceResponse)
{
    constexpr double fs = 48000.0;
    const double testHz[] { 150.0, 1000.0, 3000.0, 9000.0, 17000.0, 22000.0 };
    struct Tuning { float f, q, gainDb; };
    const Tuning tunings[] { { 1000.0f, 2.0f, 6.0f }, { 4000.0f, 0.6f, -9.0f } };

    // The loops build 2 * 10 * 3 * 2 * 3 = 360 bands, each measured at up to six frequencies, so
    // an added value in any list multiplies the run time.
    for (const auto& tuning : tunings)
        for (int type = 0; type <= 9; ++type)
            for (const float x : { 0.0f, 0.1f, 1.0f })
                for (const int qCorrection : { 0, 1 })
                    for (const int structure : { 0, 1, 2 })
                    {
                        ToneBand band (tonetest::makeSpec (fs));
                        band.updateSettings (sectionSnapshot (type, structure, x, qCorrection, tuning.f, tuning.q, tuning.gainDb), fs);
                        ASSERT_EQ (band.activeSectionCount, 1u);
                        const auto design = Tessel2::designMatchedSection (type, fs, tuning.f, tuning.q, tuning.gainDb, x, 2.5650997f);
                        // The state-matrix form is a rotation: it has no realisation of real poles.
                        const bool complexPoles = design.a1 * design.a1 < 4.0 * design.a2 && design.a2 < 1.0;
                        // Complex poles need a1^2 < 4 a2, and their radius is sqrt (a2), so a2 < 1
                        // keeps them inside the unit circle. With a1 = -0.5 and a2 = 0.5 the test
                        // reads 0.25 < 2 and passes; with a2 = 0 it reads 0.25 < 0 and the slot
                        // must stay invalid.
                        if (structure == 2 && ! complexPoles)
                        {
                            EXPECT_FALSE (band.sections[0].valid) << "type " << type;
                            continue;
                        }
                        ASSERT_TRUE (band.sections[0].valid) << "type " << type << " structure " << structure;
                        EXPECT_EQ (band.sections[0].coefficients.form == 4, structure == 2);
                        for (const double hz : testHz)
                        {
                            const double w = 2.0 * std::numbers::pi * hz / fs;
                            const auto expected = sectionResponse (design, w);
                            // Below -60 dB the output is under a thousandth of the input. A
                            // tolerance of 0.001 dB there is about 1e-7 of the input, the size of
                            // float rounding, so the comparison would measure noise.
                            if (toDb (std::abs (expected)) < -60.0)
                                continue;
                            // One band serves all test frequencies. The reset drops what the
                            // previous sine left in the state, and the settings go in again so
                            // that each measurement starts from the design under test.
                            band.reset();
                            band.updateSettings (sectionSnapshot (type, structure, x, qCorrection, tuning.f, tuning.q, tuning.gainDb), fs);
                            const auto measured = tonetest::measureSine ([&] (std::vector<float>& y) { tonetest::runMono (band, y); }, w);
                            const auto context = ::testing::Message() << "type " << type << " structure " << structure << " x " << x
                                                                      << " qc " << qCorrection << " f " << tuning.f << " at " << hz << " Hz";
                            EXPECT_NEAR (toDb (std::abs (measured)), toDb (std::abs (expected)), 0.001) << context;
                            // Taking the argument of the ratio, not the difference of two
                            // arguments, avoids a false error of 2 pi when the phases lie on
                            // either side of the wrap at pi.
                            EXPECT_NEAR (std::arg (measured / expected), 0.0, 0.001) << context;
                        }
                    }
}

TEST (ToneBandSection, TheStateMatrixFormRefusesRealOrMarginalPolesAndKeepsThePreviousDesign)
{
    ToneBand band (tonetest::makeSpec());
    band.updateSettings (sectionSnapshot (5, 2, 0.1f, 0, 1000.0f, 2.0f, 6.0f), 48000.0);
    ASSERT_TRUE (band.sections[0].valid);
    // This must be a copy: a reference would follow the slot and make the comparisons after
    // setDesign pass whatever happened.
    const auto before = band.sections[0].coefficients;

    // Q 0.2: zeta 2.5, a real pole pair.
    band.setDesign (0, 5, 2, 0, 1000.0f, 0.2f, 6.0f, 0.1f, 2.5650997f);
    EXPECT_EQ (band.sections[0].coefficients.head.a1, before.head.a1);
    EXPECT_EQ (band.sections[0].coefficients.c2, before.c2);

    // The plain form takes the same design.
    band.setDesign (0, 5, 0, 0, 1000.0f, 0.2f, 6.0f, 0.1f, 2.5650997f);
    EXPECT_NE (band.sections[0].coefficients.head.a1, before.head.a1);

    // With a1 = -0.5, the values 1.0 and 1.5 give complex poles of radius 1 and 1.22, while 0.0
    // and -0.2 give real pairs, 0 and 0.5, then about 0.76 and -0.26. Both halves of the pole
    // condition are thus exercised.
    for (const double a2 : { 1.0, 1.5, 0.0, -0.2 })
    {
        Tessel2::ToneBandSectionCoefficients out;
        // A marker value: a refusal must leave the output untouched, since the slot keeps running
        // on it.
        out.d0 = 42.0;
        MatchedSectionDesign d;
        d.a1 = -0.5;
        d.a2 = a2;
        EXPECT_FALSE (ToneBandSection::setCoefficients (out, d, 2)) << a2;
        EXPECT_EQ (out.d0, 42.0);
        // The plain form accepts all four, including poles on or outside the unit circle, so a
        // true result says nothing about stability.
        EXPECT_TRUE (ToneBandSection::setCoefficients (out, d, 0)) << a2;
    }
}

TEST (ToneBandSection, AStructureChangeRederivesTheSlotAndClearsStateAcrossTheStateMatrixForm)
{
    ToneBand band (tonetest::makeSpec());
    band.updateSettings (sectionSnapshot (5, 0, 0.1f, 0, 1000.0f, 2.0f, 6.0f), 48000.0);
    // Written straight into the slot, so the values can only survive or vanish through the
    // structure changes below, without any audio being run.
    band.sections[0].monoState = { 0.5, 0.25 };
    band.updateSettings (sectionSnapshot (5, 1, 0.1f, 0, 1000.0f, 2.0f, 6.0f), 48000.0);
    EXPECT_EQ (band.sections[0].monoState[0], 0.5); // plain to coupled keeps the state
    EXPECT_TRUE (band.sections[0].coefficients.coupled);
    // Entering the state-matrix form zeroes the pair, so values left by the coupled form do not
    // feed the new recursion.
    band.updateSettings (sectionSnapshot (5, 2, 0.1f, 0, 1000.0f, 2.0f, 6.0f), 48000.0);
    EXPECT_EQ (band.sections[0].monoState[0], 0.0);
    EXPECT_EQ (band.sections[0].coefficients.form, 4);
}

// The bells and shelves the owners run follow their analog prototypes: the bell
// (s^2 + s A / Q + 1) / (s^2 + s / (A Q) + 1), A = 10^(g / 40), and the shelves with their zeros and
// poles a quarter of the gain apart on either side of the corner.
std::complex<double> analogPrototype (int type, double f0, double q, double gainDb, double hz)
{
    // Evaluates s^2 + s / Q + 1 on the imaginary axis with s = j hz / corner. At the corner the
    // square cancels the 1 and j / Q remains.
    const auto quadratic = [&] (double corner) {
        const std::complex<double> s (0.0, hz / corner);
        return s * s + s / q + 1.0;
    };
    const double g = std::pow (10.0, gainDb / 20.0);
    const double quarter = std::pow (g, 0.25);
    // At DC both quadratics are 1 and the gain is g. Far above the corner their ratio tends to 1 /
    // quarter^4 = 1 / g, which brings the total back to 1. For 6 dB, g is 1.995 and quarter 1.188.
    // Type 7 swaps the corners and drops the factor, so it runs from 1 up to g.
    if (type == 6)
        return g * quadratic (f0 * quarter) / quadratic (f0 / quarter);
    if (type == 7)
        return quadratic (f0 / quarter) / quadratic (f0 * quarter);
    // At the centre only the s terms remain, and their ratio is a^2 = 10^(gainDb / 20): for 6 dB,
    // a = 1.4125 and the peak is 1.995.
    const double a = std::pow (10.0, gainDb / 40.0);
    const std::complex<double> s (0.0, hz / f0);
    return (s * s + s * a / q + 1.0) / (s * s + s / (a * q) + 1.0);
}

struct OwnerSection { int type; float f, q, gainDb; };

// Returns 153 rows for each sample rate: 28 from the gain loop, 3 fixed ones, 8 for each of the 15
// style and amount pairs, and 2 cuts. Limits that depend on fs are applied here, so the design
// receives frequencies below Nyquist.
std::vector<OwnerSection> ownerSections (double fs)
{
    std::vector<OwnerSection> rows;
    const float nyquistLimit = static_cast<float> (0.45 * fs);
    // The tone controls: low shelf, Mid bell, High bell within their -6 .. 6 dB, the Aura bells and top shelf.
    for (const float g : { -6.0f, -3.0f, 3.0f, 6.0f })
    {
        rows.push_back ({ 6, 150.0f, 0.3f, g });
        for (const float mid : { 800.0f, 1600.0f, 3200.0f, 6400.0f, 10000.0f })
            rows.push_back ({ 5, std::min (mid, nyquistLimit), 0.4838f, g });
        // The centre scales with the sample rate: 20000 Hz at 44100, about 21769 Hz at 48000. It
        // stays just under the 0.455 fs limit, since 20000 / 44100 is 0.4535.
        rows.push_back ({ 5, static_cast<float> (std::min (20000.0 * fs / 44100.0, 0.455 * fs)), 0.247f, g });
    }
    rows.push_back ({ 5, 207.33f, 0.525f, -0.5f });
    rows.push_back ({ 5, 3035.8f, 0.107f, 0.5f });
    rows.push_back ({ 7, fs < 45000.0 ? 16878.0f : (fs < 50000.0 ? 17780.0f : 19870.0f), 1.5f, -0.54f });
    // The tape EQ's bells and shelf, style 0 to 1, amount 0.1 to 0.46.
    for (int si = 0; si <= 4; ++si)
        for (const float amount : { 0.1f, 0.25f, 0.46f })
        {
            const float s = 0.25f * static_cast<float> (si);
            const float top = std::max (nyquistLimit, 20.0f);
            const float g = 0.75f * s + 0.25f;
            // Runs from 0 at s = 0, where g is 0.25 and g^2 is 0.0625, to 0.75 at s = 1. The shelf
            // divides by that 0.75, so its deepest cut is -0.9 dB.
            const float l = 0.8f * std::max (0.0f, g * g - 0.0625f);
            const float w = std::max (0.0f, 0.7f - 0.84f * s);
            // Reaches zero at s = 0.625, so the last two styles produce 0 dB bells in the four
            // rows scaled by m. They stay in the list and must come out flat.
            const float m = std::max (0.0f, 0.7f - 1.12f * s);
            const float big = std::log10 (1.0f + 9.0f * amount);
            rows.push_back ({ 5, std::min (top, 14180.0f), 0.8f, 0.7f * l * amount });
            rows.push_back ({ 7, std::min (top, 20000.0f), 0.625f, -0.9f * (l / 0.75f) * std::min (1.0f, amount / 0.46f) });
            // Only s = 0 lands here. Otherwise the centre and Q climb until they are capped: s =
            // 0.25 gives 64.8 Hz and Q 2.03, while s = 0.75 would give 94.9 Hz and Q 4.68 and is
            // held at 80.5 Hz and 3.
            if (g <= 0.25f)
                rows.push_back ({ 5, 49.7f, 0.707f, 2.45f * amount });
            else
                rows.push_back ({ 5, std::min (60.3f * s + 49.7f, 80.5f), std::min (5.293f * s + 0.707f, 3.0f),
                                  amount * (0.75f * w * w + 0.5f * (1.4f - w)) });
            rows.push_back ({ 5, 80.5f, 2.0f, g <= 0.25f ? 0.0f : 1.5f * s * amount });
            rows.push_back ({ 5, 76.0f, 1.404f, -3.1f * m * big });
            rows.push_back ({ 5, 108.0f, 1.6f, 1.3f * m * big });
            rows.push_back ({ 5, 141.0f, 1.6f, -0.8f * m * big });
            rows.push_back ({ 5, 193.0f, 2.1f, 0.75f * m * big });
        }
    // The Clean cut.
    rows.push_back ({ 5, 200.0f, 1.0f, -2.0f });
    rows.push_back ({ 5, 200.0f, 1.0f, -1.0f });
    return rows;
}

TEST (ToneBandSection, OwnersBellsAndShelvesFollowTheirAnalogPrototypes)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
        for (const auto& row : ownerSections (fs))
        {
            const auto d = Tessel2::designMatchedSection (row.type, fs, row.f, row.q, row.gainDb, 0.0, defaultShape);
            double worst = 0.0;
            for (int i = 1; i <= 400; ++i)
            {
                // Covers 400 even steps up to a quarter of the sample rate, 30 Hz apart at 48 kHz.
                // For sections centred higher, only the lower skirt is compared.
                const double hz = 0.25 * fs * i / 400.0;
                const double digital = toDb (std::abs (sectionResponse (d, 2.0 * std::numbers::pi * hz / fs)));
                const double analog = toDb (std::abs (analogPrototype (row.type, row.f, row.q, row.gainDb, hz)));
                worst = std::max (worst, std::abs (digital - analog));
            }
            EXPECT_LT (worst, 0.1) << "type " << row.type << " at " << row.f << " Hz, Q " << row.q << ", " << row.gainDb << " dB, fs " << fs;

            // For bells centred below fs / 8, 6000 Hz at 48 kHz, the peak itself is held to 0.01
            // dB, ten times tighter than the sweep, whose grid can miss the exact centre.
            if ((row.type == 4 || row.type == 5) && row.f < fs / 8.0)
            {
                EXPECT_NEAR (toDb (std::abs (sectionResponse (d, 2.0 * std::numbers::pi * row.f / fs))), row.gainDb, 0.01)
                    << row.f << " Hz, " << row.gainDb << " dB, fs " << fs;
            }
        }
}

TEST (ToneBandSection, DesignCases)
{
    constexpr double fs = 48000.0;
    // A 0 dB bell is flat.
    const auto flat = Tessel2::designMatchedSection (5, fs, 2000.0, 3.0, 0.0, 0.0, defaultShape);
    for (const double w : { 0.0, 0.1, 0.5, 1.5, 3.0 })
        EXPECT_NEAR (std::abs (sectionResponse (flat, w)), 1.0, 1e-12) << w;

    // Shelves: DC gain G for the low shelf, 1 for the high shelf.
    for (const double g : { -9.0, 4.5 })
    {
        EXPECT_NEAR (std::abs (sectionResponse (Tessel2::designMatchedSection (6, fs, 300.0, 0.7, g, 0.0, defaultShape), 0.0)),
                     std::pow (10.0, g / 20.0), 1e-9);
        EXPECT_NEAR (std::abs (sectionResponse (Tessel2::designMatchedSection (7, fs, 3000.0, 0.7, g, 0.0, defaultShape), 0.0)), 1.0, 1e-9);
    }

    // The low-pass zeros sit at z = -W, W = (pi - s) / (s + pi), not at Nyquist.
    const double floatShape = 2.5650997f;
    // Q is written as 0.7f and the shape as a float because this design is later compared exactly
    // with one made through setSingleSection, which takes floats.
    const auto lowpass = Tessel2::designMatchedSection (0, fs, 5000.0, 0.7f, 0.0, 0.0, floatShape);
    const double w = (std::numbers::pi - floatShape) / (floatShape + std::numbers::pi);
    EXPECT_NEAR (w, 0.1010, 1e-4);
    // A double zero at -W expands to 1 + 2 W z^-1 + W^2 z^-2, with the overall gain kept apart.
    // Here W = 0.5765 / 5.7067 = 0.1010, so b1 is about 0.2020 and b2 about 0.0102.
    EXPECT_NEAR (lowpass.b1, 2.0 * w, 1e-15);
    EXPECT_NEAR (lowpass.b2, w * w, 1e-15);
    EXPECT_NEAR (std::abs (sectionResponse (lowpass, 0.0)), 1.0, 1e-12);

    // Response types outside 1..9 design a low-pass; slot 4 changes nothing.
    for (const int type : { 10, -1 })
    {
        ToneBand band (tonetest::makeSpec());
        band.setSingleSection (type, 5000.0f, 0.7f, 0.0f, fs);
        EXPECT_EQ (band.sections[0].coefficients.head.kind, 0);
        EXPECT_EQ (band.sections[0].coefficients.head.b1, static_cast<double> (lowpass.b1)) << type;
        const auto before = band.sections;
        band.setDesign (4, 5, 0, 0, 100.0f, 1.0f, 6.0f, 0.0f, 2.5650997f);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ (band.sections[i].coefficients.head.a1, before[i].coefficients.head.a1);
    }

    // A NaN frequency designs at 1000 Hz, a NaN Q at 0.7071, a NaN shape at pi sqrt (2/3).
    const auto reference = Tessel2::designMatchedSection (5, fs, 1000.0, 0.7071067811865476, 6.0, 0.0, defaultShape);
    const auto nanFrequency = Tessel2::designMatchedSection (5, fs, std::nan (""), std::nan (""), 6.0, std::nan (""), std::nan (""));
    EXPECT_EQ (nanFrequency.a1, reference.a1);
    EXPECT_EQ (nanFrequency.b2, reference.b2);
    // The x argument was NaN as well. A NaN compares unequal to everything, so this also proves
    // that it did not pass through.
    EXPECT_EQ (nanFrequency.damping, 0.0);
}

TEST (ToneBandSection, ANonFiniteGainDesignsTheNeutralSectionRatherThanNaN)
{
    // Minus infinity would become a linear gain of 0, not a NaN, so finite coefficients alone
    // prove too little and the unity response is checked too.
    for (const double gainDb : { std::nan (""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity() })
        for (const int type : { 4, 6, 7 })
        {
            const auto d = Tessel2::designMatchedSection (type, 48000.0, 1000.0, 1.0, gainDb, 0.0, defaultShape);
            EXPECT_TRUE (std::isfinite (d.gain) && std::isfinite (d.b1) && std::isfinite (d.a1)) << type;
            EXPECT_NEAR (std::abs (sectionResponse (d, 0.3)), 1.0, 1e-9) << type;
        }
}

TEST (ToneBandSection, QCorrectionFoldsDampingAboveRootTwo)
{
    ToneBand band (tonetest::makeSpec());
    // High Q: the pole damping is small and used as it is.
    band.setDesign (0, 5, 1, 1, 1000.0f, 8.0f, 6.0f, 0.0f, 2.5650997f);
    const auto& high = band.sections[0].coefficients.head;
    // Substituting z = (1 + s) / (1 - s) turns the denominator into a quadratic in s, and this
    // ratio is its damping ratio. Since x is passed as 0, the value found in damping comes from
    // the correction.
    const double t = (1.0 - high.a2) / (std::sqrt (1.0 + high.a1 + high.a2) * std::sqrt (1.0 - high.a1 + high.a2));
    EXPECT_LE (t, std::sqrt (2.0));
    EXPECT_DOUBLE_EQ (high.damping, t);

    // Very low Q: the raw value is above root two and is folded back below it.
    band.setDesign (0, 3, 1, 1, 1000.0f, 0.05f, 0.0f, 0.0f, 2.5650997f);
    const auto& low = band.sections[0].coefficients.head;
    const double raw = (1.0 - low.a2) / (std::sqrt (1.0 + low.a1 + low.a2) * std::sqrt (1.0 - low.a1 + low.a2));
    ASSERT_GT (raw, std::sqrt (2.0));
    // Equal to raw - sqrt (raw^2 - 2), but written without subtracting two close numbers. A raw
    // value of 2 folds to 0.586, and at root two both sides meet at 1.414, so there is no jump.
    // The assertion above also keeps the square root real.
    EXPECT_DOUBLE_EQ (low.damping, (2.0 / raw) / (std::sqrt (1.0 - 2.0 / (raw * raw)) + 1.0));
}
} // namespace

} // namespace tone_band_section_test
