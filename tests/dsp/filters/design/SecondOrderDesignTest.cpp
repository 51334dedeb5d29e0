/*
 * Pins the coefficient sets that designSecondOrder returns for linear sections, and the values the
 * nonlinear two-pole and four-pole designers give. Arguments run type, warp mode, structure kind,
 * frequency, Q, gain in dB, sample rate and warp constant. Linear designs are checked coefficient
 * by coefficient against closed formulas, and by magnitude against an analog prototype kept here
 * as a second source. Further tests fix the substitutions for unusable frequency, sample rate,
 * gain and type values by exact comparison, so a changed fallback shows up at once.
 */
#include "dsp/filters/design/NonlinearSectionDesign.h"
#include "dsp/filters/design/SecondOrderDesign.h"

#include "tests/dsp/filters/design/DesignTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace second_order_design_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::design;

namespace
{
constexpr float butterworthQ = 0.70710677f;

/** The classic analog prototypes in s / Wc, written out independently of the designer. */
cd classicPrototype (const int type, const cd s, const double q, const double gainDb)
{
    // The square root of the linear gain, since bell and shelves reach a squared. At 9 dB, a is
    // 1.679; the bell at s = j leaves (a / q) over 1 / (a q), which is a * a = 2.818, or 9 dB
    // again.
    const double a = std::pow (10.0, gainDb / 40.0);
    const cd den = s * s + s / q + 1.0;
    switch (type)
    {
        case 0: return 1.0 / den;
        case 1: return s * s / den;
        case 2: return (s / q) / den;
        case 3: return (s * s + 1.0) / den;
        case 4: return (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
        // Low shelf: s = 0 gives a * a, the full gain, and large s gives a / a = 1. Type 7 swaps
        // the two ends.
        case 6: return a * (s * s + (std::sqrt (a) / q) * s + a) / (a * s * s + (std::sqrt (a) / q) * s + 1.0);
        case 7: return a * (a * s * s + (std::sqrt (a) / q) * s + 1.0) / (s * s + (std::sqrt (a) / q) * s + a);
        // On the imaginary axis the numerator is the conjugate of the denominator, so the
        // magnitude is 1 at any frequency and only the phase moves.
        case 8: return (s * s - s / q + 1.0) / den;
        default: return 0.0;
    }
}
} // namespace

TEST (SecondOrderDesign, PlainBilinearLowpassAt48k)
{
    const auto c = designSecondOrder (0, 2, 0, 1000.0f, butterworthQ, 0.0f, 48000.0, 0.15f);
    EXPECT_EQ (c.structureKind, 0);
    // At 1000 Hz the tangent is about 0.06554. With k = 1.41421 this makes d about 0.9116 and gkd
    // about 1.3489. Pi is narrowed to float first so that the expected value is formed in single
    // precision.
    EXPECT_FLOAT_EQ (c.g, std::tan (float (std::numbers::pi) * 1000.0f / 48000.0f));
    EXPECT_NEAR (c.k, 1.0 / butterworthQ, 1e-6);
    EXPECT_FLOAT_EQ (c.d, 1.0f / (1.0f + c.g * (c.g + c.k)));
    EXPECT_FLOAT_EQ (c.gkd, (c.g + c.k) * c.d);
    EXPECT_FLOAT_EQ (c.mixLow, 1.0f);
    EXPECT_FLOAT_EQ (c.mixBand, 0.0f);
    EXPECT_FLOAT_EQ (c.mixHigh, 0.0f);
}

// Warp mode 0: the digital response at omega is the analog prototype, at the compressed cutoff,
// evaluated at the compressed frequency Omega / sqrt (1 + c Omega^2), Omega = 2 tan (omega / 2).
TEST (SecondOrderDesign, WarpCorrectedDesignsFollowThePrototypeAtTheMappedFrequency)
{
    constexpr float c = 0.15f;
    const double sampleRate = 48000.0;
    for (const int type : { 0, 1, 2, 3, 4, 6, 7, 8 })
    {
        for (const float hz : { 200.0f, 3000.0f, 15000.0f })
        {
            for (const float q : { 0.5f, butterworthQ, 3.0f })
            {
                // Only the bell and the two shelves read the gain in the prototype; the other
                // types are designed at 0 dB.
                const float gainDb = (type == 4 || type == 6 || type == 7) ? 9.0f : 0.0f;
                const auto design = designSecondOrder (type, 0, 0, hz, q, gainDb, sampleRate, c);
                // Worked case: 15000 Hz at 48000 Hz gives w = 2.993, and 1 + 0.15 * w * w = 2.344,
                // so the cutoff is compressed to about 1.955.
                const double w = 2.0 * std::tan (0.5 * angleOf (hz, sampleRate));
                const double cutoff = w / std::sqrt (1.0 + c * w * w);
                for (const double f : { 20.0, 150.0, 1000.0, 5000.0, 12000.0, 20000.0, 23900.0 })
                {
                    const double omega = 2.0 * std::tan (0.5 * angleOf (f, sampleRate));
                    const double mapped = omega / std::sqrt (1.0 + c * omega * omega);
                    // Dividing by the compressed cutoff gives the normalised s / Wc that the
                    // prototype expects; a probe at the cutoff itself would land on s = j.
                    const double expected = std::abs (classicPrototype (type, cd (0.0, mapped / cutoff), q, gainDb));
                    // Only magnitudes are compared. The square root in the mapping leaves the
                    // squared magnitude rational in Omega squared, which a second-order section
                    // can follow, but the phase of the mapped prototype is not rational.
                    const double actual = std::abs (svfResponse (design, angleOf (f, sampleRate)));
                    // Below -60 dB a tiny absolute error becomes a large one in decibels, and at a
                    // zero the logarithm diverges. A 15000 Hz high-pass probed at 20 Hz is such a
                    // case, so there the magnitudes are compared directly.
                    if (expected > 1e-3)
                        EXPECT_NEAR (decibels (actual), decibels (expected), 0.01) << "type " << type << " " << hz << " Hz q " << q << " at " << f;
                    else
                        EXPECT_NEAR (actual, expected, 2e-5) << "type " << type << " " << hz << " Hz q " << q << " at " << f;
                }
            }
        }
    }
}

TEST (SecondOrderDesign, WarpCompressionLowersTheIntegratorGain)
{
    const auto plain = designSecondOrder (0, 2, 0, 1000.0f, butterworthQ, 0.0f, 48000.0, 0.15f);
    const auto warped = designSecondOrder (0, 0, 0, 1000.0f, butterworthQ, 0.0f, 48000.0, 0.15f);
    // Here w is 0.1311 and the compression divides it by sqrt (1 + 0.15 * 0.0172), about 1.0013.
    // The drop is therefore near 0.13 percent, inside the one percent allowed below.
    EXPECT_LT (warped.g, plain.g);
    EXPECT_GT (warped.g, 0.99f * plain.g);
}

TEST (SecondOrderDesign, FlatBellAndAllpassMixes)
{
    for (const int warpMode : { 2, 0 })
    {
        const auto bell = designSecondOrder (4, warpMode, 0, 2500.0f, 1.4f, 0.0f, 44100.0, 0.15f);
        EXPECT_FLOAT_EQ (bell.mixLow, 1.0f);
        // At 0 dB the bell's numerator S^2 + k S + 1 equals its denominator, so the mixes must be
        // 1, k and 1 in both warp modes.
        EXPECT_FLOAT_EQ (bell.mixBand, bell.k);
        EXPECT_FLOAT_EQ (bell.mixHigh, 1.0f);

        const auto allpass = designSecondOrder (8, warpMode, 0, 2500.0f, 1.4f, 0.0f, 44100.0, 0.15f);
        EXPECT_FLOAT_EQ (allpass.mixLow, 1.0f);
        // The sign matters: with +k the section would turn into a wire. A wire has the same unit
        // magnitude as an all-pass, so the magnitude comparison with the prototype cannot tell
        // them apart.
        EXPECT_FLOAT_EQ (allpass.mixBand, -allpass.k) << "warp mode " << warpMode;
        EXPECT_FLOAT_EQ (allpass.mixHigh, 1.0f);
    }
}

TEST (SecondOrderDesign, UnusableFrequencyDesignsTheFallbackSection)
{
    // The fallback replaces frequency and sample rate together, by 1000 Hz at 44100 Hz. A NaN
    // frequency at 192000 Hz thus gives this same set, not 1000 Hz designed for 192000 Hz.
    const auto reference = designSecondOrder (0, 2, 0, 1000.0f, butterworthQ, 0.0f, 44100.0, 0.15f);
    for (const double sampleRate : { 22050.0, 48000.0, 192000.0 })
        EXPECT_EQ (designSecondOrder (0, 2, 0, std::numeric_limits<float>::quiet_NaN(), butterworthQ, 0.0f, sampleRate, 0.15f), reference);
    EXPECT_EQ (designSecondOrder (0, 2, 0, 1000.0f, butterworthQ, 0.0f, 0.0, 0.15f), reference);
}

TEST (SecondOrderDesign, UnusableGainGivesThePassThroughSet)
{
    EXPECT_EQ (designSecondOrder (4, 2, 0, 1000.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 48000.0, 0.15f),
               SvfCoefficients::passThrough());
}

TEST (SecondOrderDesign, OtherTypeValuesAreLowpass)
{
    const auto lowpass = designSecondOrder (0, 0, 0, 700.0f, 0.9f, 0.0f, 48000.0, 0.15f);
    for (const int type : { -1, 10, 100 })
        EXPECT_EQ (designSecondOrder (type, 0, 0, 700.0f, 0.9f, 0.0f, 48000.0, 0.15f), lowpass) << type;
    // 9 is the band-pass, 5 the bell.
    EXPECT_EQ (designSecondOrder (9, 0, 0, 700.0f, 0.9f, 0.0f, 48000.0, 0.15f), designSecondOrder (2, 0, 0, 700.0f, 0.9f, 0.0f, 48000.0, 0.15f));
    // The 4 dB gain keeps the bell from being flat, so the comparison also covers the gain path.
    EXPECT_EQ (designSecondOrder (5, 0, 0, 700.0f, 0.9f, 4.0f, 48000.0, 0.15f), designSecondOrder (4, 0, 0, 700.0f, 0.9f, 4.0f, 48000.0, 0.15f));
}

TEST (NonlinearSectionDesign, ResonanceFollowsQUpToTheCap)
{
    struct Case
    {
        int kind;
        float q;
        float k;
    };
    // Between the limits the expected values fit 2.05 * q for kind 2 and 4.1 * q for kind 4: q =
    // 0.5 gives 1.025 and 2.05. At q = 1 the caps 1.96 and 3.92 hold, negative q ends at 0, and
    // the NaN case lands on the cap.
    const Case cases[] = {
        { 2, 1.0f, 1.96f },   { 2, 0.5f, 1.025f }, { 2, 0.0f, 0.0f }, { 2, -3.0f, 0.0f }, { 2, 7.0f, 1.96f },
        { 3, std::numeric_limits<float>::quiet_NaN(), 1.96f },
        { 4, 1.0f, 3.92f },   { 4, 0.5f, 2.05f },  { 4, -1.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        const auto design = designSecondOrder (0, 0, c.kind, 1000.0f, c.q, 0.0f, 48000.0, 0.15f);
        EXPECT_EQ (design.structureKind, c.kind);
        EXPECT_NEAR (design.k, c.k, 1e-6) << "kind " << c.kind << " q " << c.q;
        // The plain tangent is expected although warp mode 0 is requested: these kinds take no
        // frequency compression.
        EXPECT_FLOAT_EQ (design.g, std::tan (float (std::numbers::pi) * 1000.0f / 48000.0f));
        EXPECT_FLOAT_EQ (design.mixLow, 1.0f);
        EXPECT_FLOAT_EQ (design.mixBand, c.kind == 4 ? 0.0f : 2.0f);
        EXPECT_EQ (design.mixHigh, 0.0f);
        EXPECT_EQ (design.d, 0.0f);
    }
}

TEST (NonlinearSectionDesign, ActiveNonlinearityRaisesTheCap)
{
    FilterDesignSpec spec;
    spec.structureKind = 2;
    spec.q = 1.0f;
    spec.nonlinearMode = 1;
    spec.nonlinear.shape = 1;
    spec.nonlinear.drive = 2.0f;
    spec.nonlinear.amount = 1.0f;
    EXPECT_NEAR (designNonlinearTwoPole (spec, 48000.0).k, 2.2f, 1e-6);
    spec.nonlinear.amount = 0.5f;
    // The raise grows linearly with the amount: 1.96 + 0.12 = 2.08 here, and 3.92 + 0.09 = 4.01
    // for the four-pole design below.
    EXPECT_NEAR (designNonlinearTwoPole (spec, 48000.0).k, 1.96f + 0.24f * 0.5f, 1e-6);
    spec.structureKind = 4;
    EXPECT_NEAR (designNonlinearFourPole (spec, 48000.0).k, 3.92f + 0.18f * 0.5f, 1e-5);

    // Without drive, or with the mode off, the cap stays.
    spec.structureKind = 2;
    spec.nonlinear.drive = 0.0f;
    EXPECT_NEAR (designNonlinearTwoPole (spec, 48000.0).k, 1.96f, 1e-6);
    // Drive is restored before the mode is switched off, so the last check depends on the mode
    // alone.
    spec.nonlinear.drive = 2.0f;
    spec.nonlinearMode = 0;
    EXPECT_NEAR (designNonlinearTwoPole (spec, 48000.0).k, 1.96f, 1e-6);
}

TEST (NonlinearSectionDesign, IntegratorGainIsBounded)
{
    FilterDesignSpec spec;
    spec.structureKind = 2;
    // Half the sample rate puts the tangent's argument at pi / 2, where it diverges, so the upper
    // limit has to take over.
    spec.frequencyHz = 24000.0f;
    EXPECT_FLOAT_EQ (designNonlinearTwoPole (spec, 48000.0).g, 10000.0f);
    // 0 Hz counts as a usable frequency: it ends at the small positive lower limit, not at the
    // 1000 Hz fallback.
    spec.frequencyHz = 0.0f;
    EXPECT_FLOAT_EQ (designNonlinearTwoPole (spec, 48000.0).g, 1.0e-8f);
}

} // namespace second_order_design_test
