/*
 * Checks digital second-order filter designs by measuring their frequency response at a few angles
 * and comparing it with the analog section or a closed-form gain. Some tests build an analog
 * prototype and pass it straight to a transform; others fill a FilterDesignSpec and go through
 * designSections, whose result is read with svfResponse instead of biquadResponse. Angles are in
 * radians per sample, so pi is half the sample rate. Exact equality is kept for cases where one
 * design path must hand over to another, and tolerances cover the rest.
 */
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SectionDesigner.h"
#include "dsp/filters/design/TransformedDesigns.h"

#include "tests/dsp/filters/design/DesignTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace transformed_designs_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::design;

namespace
{
constexpr double pi = std::numbers::pi;

double magnitude (const DigitalBiquad& biquad, const double omega) { return std::abs (biquadResponse (biquad, omega)); }

FilterDesignSpec transformedSpec (const int type, const float hz, const float q = 0.70710677f, const float gainDb = 0.0f)
{
    FilterDesignSpec spec;
    // Method 1 routes designSections to the transformed designs; fields not set here keep their
    // defaults.
    spec.method = 1;
    spec.responseType = type;
    spec.frequencyHz = hz;
    spec.q = q;
    spec.gainDb = gainDb;
    return spec;
}

// The bilinear transform moves an analog frequency W to the digital angle 2 atan (W / 2), so W =
// 1.2 lands at about 1.081. The leading denominator coefficient must not be zero, which rules out
// first-order sections.
double naturalAngle (const AnalogSection& s) { return 2.0 * std::atan (0.5 * std::sqrt (s.den[2] / s.den[0])); }
} // namespace

// The bilinear transform with matched magnitudes meets the analog section at DC, at Omega = pi
// and at its natural frequency.
TEST (TransformedDesigns, BilinearTransformMeetsItsTargets)
{
    // Arguments are type, natural frequency in radians per sample, Q and gain in dB. The set runs
    // from far below the half sample rate to close to it, with resonant and damped poles, a boost
    // and a cut.
    const AnalogSection sections[] = {
        classicSecondOrderPrototype (0, 0.05f, 0.70710677f, 0.0f), classicSecondOrderPrototype (0, 1.2f, 3.0f, 0.0f),
        classicSecondOrderPrototype (0, 2.5f, 0.5f, 0.0f),         classicSecondOrderPrototype (4, 0.8f, 1.0f, 6.0f),
        classicSecondOrderPrototype (6, 0.3f, 0.7f, -5.0f),
    };
    for (const auto& section : sections)
    {
        const double bigOmega = std::sqrt (section.den[2] / section.den[0]);
        const double omega = naturalAngle (section);
        const auto biquad = bilinearTransformSection (section, float (omega), float (bigOmega));
        EXPECT_NEAR (magnitude (biquad, 0.0), std::abs (analogResponse (section, 0.0)), 1e-5);
        // Both sides are evaluated at pi itself. A plain bilinear transform would place the analog
        // response at infinity here, so a lowpass would read zero instead of its finite analog
        // magnitude.
        EXPECT_NEAR (magnitude (biquad, pi), std::abs (analogResponse (section, pi)), 1e-4);
        // The two responses are read at different arguments, since warping carries bigOmega to
        // omega.
        EXPECT_NEAR (magnitude (biquad, omega), std::abs (analogResponse (section, bigOmega)), 2e-4) << bigOmega;
    }

    // A first-order section: poles by the bilinear transform, zeros matched the same way.
    const auto firstOrder = makeFirstOrderSection (0.0f, 0.4f, 1.0f, 0.4f);
    // The angle is worked out by hand as 2 atan (0.4 / 2), about 0.395, for the pole at 0.4.
    const auto biquad = bilinearTransformSection (firstOrder, float (2.0 * std::atan (0.2)), 0.4f);
    EXPECT_NEAR (magnitude (biquad, 0.0), 1.0, 1e-5);
    EXPECT_NEAR (magnitude (biquad, pi), std::abs (analogResponse (firstOrder, pi)), 1e-4);
    // Exactly zero, not merely small: the result has to stay first order.
    EXPECT_EQ (biquad.a2, 0.0f);
}

TEST (TransformedDesigns, MatchedHighpassMeetsItsTargets)
{
    for (const float w : { 0.05f, 0.6f, 1.5f, 2.4f })
    {
        for (const float q : { 0.5f, 0.70710677f, 2.0f, 6.0f })
        {
            const auto section = classicSecondOrderPrototype (1, w, q, 0.0f);
            const double omega = naturalAngle (section);
            const auto biquad = matchedTransformSection (section, float (omega), w);
            // The target at pi is limited to 0.001 to 2. With w = 2.4 and q = 6 the analog
            // highpass reaches about 2.3 there, so the design is expected to give 2.
            const double nyquist = std::clamp (std::abs (analogResponse (section, pi)), 0.001, 2.0);
            EXPECT_NEAR (magnitude (biquad, pi), nyquist, 1e-4 * nyquist) << w << " " << q;
            // A second-order highpass has a magnitude of exactly q at its natural frequency.
            EXPECT_NEAR (magnitude (biquad, omega), q, 2e-4 * q) << w << " " << q;
            EXPECT_NEAR (magnitude (biquad, 0.0), 0.0, 1e-6);
        }
    }
}

TEST (TransformedDesigns, MatchedHighpassFallsBackWithoutASignChange)
{
    // Q 1000 lies beyond every damping of the search grid (0.05 to 64).
    const auto section = classicSecondOrderPrototype (1, 0.6f, 1000.0f, 0.0f);
    const float omega = float (naturalAngle (section));
    // Exact equality shows that the bilinear result itself is returned, not a matched design that
    // happens to lie close.
    EXPECT_EQ (matchedTransformSection (section, omega, 0.6f), bilinearTransformSection (section, omega, 0.6f));
}

TEST (TransformedDesigns, LowpassHighpassAndAllpassSections)
{
    for (const float hz : { 300.0f, 6000.0f, 19000.0f })
    {
        const double omega = angleOf (hz, 48000.0);
        const auto lowpass = designSections (transformedSpec (0, hz, 1.2f), nullptr, 48000.0);
        EXPECT_NEAR (std::abs (svfResponse (lowpass, 0.0)), 1.0, 1e-5) << hz;
        // As with the highpass, the magnitude at the centre equals q, here 1.2.
        EXPECT_NEAR (std::abs (svfResponse (lowpass, omega)), 1.2, 3e-4) << hz;

        const auto highpass = designSections (transformedSpec (1, hz, 1.2f), nullptr, 48000.0);
        EXPECT_NEAR (std::abs (svfResponse (highpass, omega)), 1.2, 3e-4) << hz;

        const auto allpass = designSections (transformedSpec (8, hz, 1.2f), nullptr, 48000.0);
        for (const double w : { 0.0, 0.5, omega, 3.0 })
            EXPECT_NEAR (std::abs (svfResponse (allpass, w)), 1.0, 1e-4) << hz;
        // The allpass turns by half a turn at its centre.
        EXPECT_NEAR (std::abs (svfResponse (allpass, omega) + 1.0), 0.0, 1e-3) << hz;
    }
}

TEST (TransformedDesigns, OtherTypesUseThePlainClassicSection)
{
    // Method 1 must give the same record, bit for bit, as a direct second-order call with warp
    // mode 2, structure kind 0 and constant 0.15.
    for (const int type : { 2, 3, 9, 11 })
        EXPECT_EQ (designSections (transformedSpec (type, 2000.0f, 3.0f), nullptr, 48000.0),
                   designSecondOrder (type, 2, 0, 2000.0f, 3.0f, 0.0f, 48000.0, 0.15f))
            << type;
    auto stateSpace = transformedSpec (2, 2000.0f, 3.0f);
    stateSpace.structureKind = 1;
    // The requested structure must survive the hand-over to the classic design.
    EXPECT_EQ (designSections (stateSpace, nullptr, 48000.0).structureKind, 1);
}

TEST (TransformedDesigns, BellHasItsPrescribedNyquistGain)
{
    for (const float hz : { 25.0f, 100.0f, 2000.0f, 12000.0f })
    {
        for (const float gainDb : { -12.0f, -3.0f, 6.0f, 12.0f })
        {
            for (const float q : { 0.5f, 1.0f, 4.0f })
            {
                const auto spec = transformedSpec (4, hz, q, gainDb);
                const auto section = designSections (spec, nullptr, 48000.0);
                const double omega = angleOf (hz, 48000.0);
                EXPECT_NEAR (decibels (std::abs (svfResponse (section, 0.0))), 0.0, 1e-4) << hz << " " << gainDb << " " << q;
                EXPECT_NEAR (decibels (std::abs (svfResponse (section, omega))), gainDb, 1e-4) << hz << " " << gainDb << " " << q;
                // The default gain at pi is half the bell's gain in dB, so a 12 dB bell still has
                // 6 dB there.
                EXPECT_NEAR (decibels (std::abs (svfResponse (section, pi))), 0.5 * gainDb, 1e-4) << hz << " " << gainDb << " " << q;

                // The single-precision biquad is the same design, rounded (except where a bandwidth
                // near pi puts tan (bandwidth / 2) out of single-precision reach).
                if (hz >= 1000.0f && omega / q < 2.0)
                {
                    // At 12 kHz omega is pi / 2, so q = 0.5 gives a bandwidth of pi and is
                    // skipped, while q = 1 gives 1.57 and is compared.
                    const auto biquad = designPrescribedNyquistBell (spec, hz, 48000.0);
                    for (const double w : { 0.0, omega, pi })
                        EXPECT_NEAR (decibels (magnitude (biquad, w)), decibels (std::abs (svfResponse (section, w))), 0.002) << hz;
                }
            }
        }
    }
    // An explicit band-edge gain, and one outside (1, sqrt G) that falls back; both keep the centre.
    for (const float edgeDb : { 2.0f, 9.0f })
    {
        auto spec = transformedSpec (4, 1000.0f, 1.0f, 10.0f);
        spec.bandEdgeMode = 0;
        // For a 10 dB bell sqrt G is 5 dB, so 2 dB is used as given and 9 dB takes the fallback.
        spec.bandEdgeGainDb = edgeDb;
        EXPECT_NEAR (decibels (magnitude (designPrescribedNyquistBell (spec, 1000.0f, 48000.0), angleOf (1000.0, 48000.0))), 10.0, 2e-3);
    }
    // A 0 dB bell must be the exact identity, with no rounding residue.
    EXPECT_EQ (designPrescribedNyquistBell (transformedSpec (4, 1000.0f, 1.0f, 0.0f), 1000.0f, 48000.0), DigitalBiquad::identity());
}

TEST (TransformedDesigns, ShelfMeetsItsEdgeGainForEveryShape)
{
    for (const int type : { 6, 7 })
    {
        for (const float gainDb : { -9.0f, 6.0f })
        {
            for (const float shape : { 0.70710677f, 0.7f, 2.0f })
            {
                auto spec = transformedSpec (type, 1000.0f, 0.8f, gainDb);
                spec.shelfShape = shape;
                const auto biquad = designPrescribedEdgeShelf (spec, 1000.0f, 0.0f, 48000.0);
                // The edge lies at f q (low shelf) or f / q (high shelf), at half the gain in dB.
                const double edge = angleOf (type == 6 ? 800.0 : 1250.0, 48000.0);
                // The shape may change the curve but not this point: a 6 dB shelf passes through 3
                // dB at its edge for all three shapes.
                EXPECT_NEAR (decibels (magnitude (biquad, edge)), 0.5 * gainDb, 2e-3) << type << " " << gainDb << " " << shape;
                // A low shelf has its full gain at DC and none at pi; a high shelf is the reverse.
                EXPECT_NEAR (decibels (magnitude (biquad, 0.0)), type == 6 ? gainDb : 0.0, 1e-3);
                EXPECT_NEAR (decibels (magnitude (biquad, pi)), type == 6 ? 0.0 : gainDb, 1e-3);
            }
        }
    }

    // An explicit edge frequency and gain.
    auto spec = transformedSpec (6, 1000.0f, 0.8f, 12.0f);
    // Mode 1 takes the edge from the two fields below instead of deriving it from f and q, which
    // would put it at 800 Hz.
    spec.shelfEdgeMode = 1;
    spec.shelfEdgeHz = 3000.0f;
    spec.shelfEdgeGainDb = 3.0f;
    const auto section = designSections (spec, nullptr, 48000.0);
    EXPECT_NEAR (decibels (std::abs (svfResponse (section, angleOf (3000.0, 48000.0)))), 3.0, 2e-3);
    // Edge gains at or beyond the shelf gain are pulled just inside it.
    spec.shelfEdgeGainDb = 20.0f;
    // Only the edge gain differs from the design above: 20 dB exceeds the 12 dB shelf, so 11.999
    // dB is expected at 3 kHz.
    EXPECT_NEAR (decibels (std::abs (svfResponse (designSections (spec, nullptr, 48000.0), angleOf (3000.0, 48000.0)))), 12.0 - 0.001, 2e-3);
}

} // namespace transformed_designs_test
