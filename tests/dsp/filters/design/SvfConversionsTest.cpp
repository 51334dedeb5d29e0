/*
 * Verifies the conversions that turn analog sections and digital biquads into state variable
 * coefficients, in the trapezoidal form (kind 0) and the state-space form (kind 1). Analog
 * sections are compared with their own response at 2 tan (omega / 2), biquads with their response
 * at the same digital angle. Kind 1 is further checked by impulse response, by its stored transfer
 * function and by the rows holding a change of coordinates. Sections that cannot be realised must
 * collapse to a pass-through.
 */
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SvfConversions.h"

#include "tests/dsp/filters/design/DesignTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace svf_conversions_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::design;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
// The last angle stays below pi, where the mapped analog frequency would be infinite; at 3.1 it is
// about 96.
const double testAngles[] = { 0.0, 0.01, 0.2, 0.8, 1.6, 2.5, 3.1 };

/** The kind-0 section reproduces the analog section under the bilinear transform with T = 1. */
void expectBilinearImage (const SvfCoefficients& c, const AnalogSection& section, const char* label)
{
    for (const double omega : testAngles)
    {
        // The analog frequency belonging to omega when T = 1: an angle of 1.6 is compared with the
        // analog section at about 2.059.
        const cd expected = analogResponse (section, 2.0 * std::tan (0.5 * omega));
        EXPECT_LT (std::abs (svfResponse (c, omega) - expected), 2e-5 * (1.0 + std::abs (expected))) << label << " at " << omega;
    }
}
} // namespace

TEST (SvfConversions, SecondOrderSectionsKeepTheirBilinearResponse)
{
    // Coefficients run from the highest power down, numerator first. The leading denominator term
    // is not always 1, so normalisation is covered: the second section, 2 s^2 + s + 8, has its
    // natural frequency at sqrt (8 / 2) = 2, which the form S^2 + k S + 1 expresses with g = 1 and
    // k = 0.25.
    const AnalogSection sections[] = {
        makeSecondOrderSection (0.0f, 0.0f, 0.01f, 1.0f, 0.14f, 0.01f),
        makeSecondOrderSection (2.0f, 0.0f, 0.0f, 2.0f, 1.0f, 8.0f),
        makeSecondOrderSection (0.0f, 0.3f, 0.0f, 1.0f, 0.3f, 0.5f),
        makeSecondOrderSection (1.0f, 0.4f, 30.0f, 1.0f, 0.2f, 30.0f),
        makeSecondOrderSection (1.0f, -2.0f, 5.0f, 1.0f, 2.0f, 5.0f),
        makeSecondOrderSection (0.5f, 1.0f, 3.0f, 1.5f, 3.0f, 2.0f),
    };
    for (const auto& section : sections)
    {
        expectBilinearImage (tptFromSecondOrderSection (section), section, "kind 0");
        const auto stateSpace = svfFromAnalogSection (section);
        EXPECT_EQ (stateSpace.structureKind, 1);
        expectBilinearImage (stateSpace, section, "kind 1");
    }
}

TEST (SvfConversions, FirstOrderSectionsKeepTheirBilinearResponse)
{
    for (const auto& section : { makeFirstOrderSection (0.0f, 0.2f, 1.0f, 0.2f), makeFirstOrderSection (1.0f, 0.0f, 1.0f, 3.0f),
                                 makeFirstOrderSection (-1.0f, 0.6f, 1.0f, 0.6f), makeFirstOrderSection (0.5f, 2.0f, 2.0f, 1.0f) })
    {
        const auto c = tptFromFirstOrderSection (section);
        // A first-order section is written with the denominator (S + 1)^2, hence k = 2; its
        // numerator carries the extra factor S + 1, which cancels.
        EXPECT_EQ (c.k, 2.0f);
        expectBilinearImage (c, section, "first order kind 0");
        expectBilinearImage (svfFromFirstOrderSection (section), section, "first order kind 1");
    }
}

TEST (SvfConversions, UnitFirstOrderSectionIsAWire)
{
    const auto c = tptFromFirstOrderSection (makeFirstOrderSection (1.5f, 0.4f, 1.5f, 0.4f));
    // Half of a0 / a1, here 0.1333. Since numerator and denominator agree, the mixes 1, 2 and 1
    // repeat (S + 1)^2 and the output equals the input whatever g is.
    EXPECT_FLOAT_EQ (c.g, 0.5f * 0.4f / 1.5f);
    EXPECT_EQ (c.k, 2.0f);
    EXPECT_FLOAT_EQ (c.mixLow, 1.0f);
    EXPECT_FLOAT_EQ (c.mixBand, 2.0f);
    EXPECT_FLOAT_EQ (c.mixHigh, 1.0f);
}

TEST (SvfConversions, DegenerateSectionsGiveThePassThroughSet)
{
    // The natural frequency is sqrt (a0 / a2), so both must be nonzero and their ratio positive. A
    // single NaN or infinite coefficient, even in the numerator, rejects the whole section.
    const AnalogSection secondOrder[] = {
        makeSecondOrderSection (0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f),      // a2 = 0
        makeSecondOrderSection (0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f),      // a0 = 0
        makeSecondOrderSection (0.0f, 0.0f, 1.0f, 1.0f, 1.0f, -1.0f),     // a0 < 0
        makeSecondOrderSection (notANumber, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f),
        makeSecondOrderSection (0.0f, 0.0f, 1.0f, 1.0f, std::numeric_limits<float>::infinity(), 1.0f),
    };
    for (const auto& section : secondOrder)
        EXPECT_EQ (tptFromSecondOrderSection (section), SvfCoefficients::passThrough());

    // In first order the ratio a0 / a1 sets g, so a zero or negative ratio is refused as well.
    // Both conversions must agree on the same pass-through set.
    for (const auto& section : { makeFirstOrderSection (1.0f, 1.0f, 0.0f, 0.0f), makeFirstOrderSection (1.0f, 1.0f, 1.0f, -1.0f),
                                 makeFirstOrderSection (notANumber, 1.0f, 1.0f, 1.0f) })
    {
        EXPECT_EQ (tptFromFirstOrderSection (section), SvfCoefficients::passThrough());
        EXPECT_EQ (svfFromFirstOrderSection (section), SvfCoefficients::passThrough());
    }
}

TEST (SvfConversions, PassThroughSetPassesTheInput)
{
    const auto c = SvfCoefficients::passThrough();
    for (const double omega : testAngles)
        EXPECT_NEAR (std::abs (svfResponse (c, omega) - 1.0), 0.0, 1e-12);
    // Slots 6 and 13 hold the undelayed terms of numerator and denominator, so the stored transfer
    // function starts as 1 / 1.
    EXPECT_EQ (c.discreteForm[6], 1.0f);
    EXPECT_EQ (c.discreteForm[13], 1.0f);
}

TEST (SvfConversions, BiquadsBecomeStateVariableSections)
{
    const DigitalBiquad biquads[] = {
        { 0.2f, 0.4f, 0.2f, -0.6f, 0.4f },
        { 0.9f, -1.7f, 0.85f, -1.7f, 0.75f },
        { 1.2f, 0.1f, -0.3f, 0.5f, 0.1f },
        { 0.05f, 0.0f, -0.05f, -1.95f, 0.99f },
    };
    for (const auto& biquad : biquads)
    {
        // The inverse bilinear mapping gives g^2 = (1 + a1 + a2) / (1 - a1 + a2). For the first
        // biquad that is 0.8 / 2.0 = 0.4, so g is about 0.632.
        const auto c = tptFromBiquad (biquad);
        // Separates a real conversion from a refusal before the responses are compared.
        EXPECT_NE (c, SvfCoefficients::passThrough());
        for (const double omega : testAngles)
        {
            const cd expected = biquadResponse (biquad, omega);
            EXPECT_LT (std::abs (svfResponse (c, omega) - expected), 2e-5 * (1.0 + std::abs (expected))) << biquad.a1 << " at " << omega;
        }
    }
}

TEST (SvfConversions, IdentityBiquadIsAWire)
{
    const auto c = tptFromBiquad (DigitalBiquad::identity());
    // With a1 = a2 = 0 the ratio for g is 1 / 1, and k = 2 (1 - a2) / (g (1 - a1 + a2)) = 2. The
    // mixes then equal the denominator's 1, 2 and 1.
    EXPECT_FLOAT_EQ (c.g, 1.0f);
    EXPECT_FLOAT_EQ (c.k, 2.0f);
    EXPECT_FLOAT_EQ (c.mixLow, 1.0f);
    EXPECT_FLOAT_EQ (c.mixBand, 2.0f);
    EXPECT_FLOAT_EQ (c.mixHigh, 1.0f);
    for (const double omega : testAngles)
        EXPECT_NEAR (std::abs (svfResponse (c, omega) - 1.0), 0.0, 1e-6);
}

TEST (SvfConversions, UnrealisableBiquadsGiveThePassThroughSet)
{
    // Both sums 1 + a1 + a2 and 1 - a1 + a2 must be positive for g to be finite and nonzero. The
    // factor 1 - a2 gives k its sign, so a2 = 1.01 or 1.2 makes it negative, which means an
    // unstable section.
    const DigitalBiquad biquads[] = {
        { 1.0f, 0.0f, 0.0f, 1.5f, 0.5f },   // 1 - a1 + a2 = 0
        { 1.0f, 0.0f, 0.0f, -1.5f, 0.5f },  // 1 + a1 + a2 = 0
        { 1.0f, 0.0f, 0.0f, 0.5f, 1.01f },  // poles just outside the unit circle: k < 0
        { 1.0f, 0.0f, 0.0f, 0.0f, 1.2f },
        { notANumber, 0.0f, 0.0f, 0.1f, 0.1f },
    };
    for (const auto& biquad : biquads)
        EXPECT_EQ (tptFromBiquad (biquad), SvfCoefficients::passThrough()) << biquad.a1 << " " << biquad.a2;
}

// The state-space realisation has the kind-0 section's transfer function: the impulse responses of
// the two ticks agree, the discrete form holds the same digital transfer function, and the second
// output row is the first one a sample ahead without its direct term.
TEST (SvfConversions, StateSpaceRealisationMatchesTheTrapezoidalSection)
{
    struct Case
    {
        int type;
        float hz, q, gainDb;
    };
    // Covers types 0 to 4 and 6 to 8, with cut and boost, low and high Q, and cutoffs up to 23000
    // Hz, close to Nyquist.
    const Case cases[] = { { 0, 1000.0f, 0.70710677f, 0.0f }, { 1, 80.0f, 2.0f, 0.0f },  { 2, 5000.0f, 8.0f, 0.0f },
                           { 3, 300.0f, 0.4f, 0.0f },         { 4, 2000.0f, 1.0f, -9.0f }, { 6, 150.0f, 0.7f, 6.0f },
                           { 7, 12000.0f, 0.7f, -4.0f },      { 8, 20000.0f, 0.6f, 0.0f }, { 0, 23000.0f, 4.0f, 0.0f } };
    for (const auto& c : cases)
    {
        const auto kind0 = designSecondOrder (c.type, 0, 0, c.hz, c.q, c.gainDb, 48000.0, 0.15f);
        // Differs from the line above only in the structure kind, so any deviation comes from the
        // realisation and not from the design.
        const auto kind1 = designSecondOrder (c.type, 0, 1, c.hz, c.q, c.gainDb, 48000.0, 0.15f);
        ASSERT_EQ (kind1.structureKind, 1) << c.type;
        // The stored rows must match a fresh computation from the same set; code that changes
        // coefficients afterwards has to recompute them.
        EXPECT_EQ (kind1.stateSpace, computeSvfStateSpace (kind1));

        constexpr int length = 400;
        const auto reference = tptImpulseResponse (kind0, length);
        const auto realised = stateSpaceImpulseResponse (kind1, length);
        for (int n = 0; n < length; ++n)
        {
            EXPECT_NEAR (realised.first[size_t (n)], reference[size_t (n)], 2e-5) << "type " << c.type << " sample " << n;
            // r1[n] = y[n + 1] - e0 x[n + 1], and x[n + 1] = 0 after the impulse.
            if (n + 1 < length)
            {
                EXPECT_NEAR (realised.second[size_t (n)], reference[size_t (n + 1)], 2e-5) << "type " << c.type << " sample " << n;
            }
        }

        // The discrete form: the section's digital transfer function, each polynomial in z^-1
        // right-aligned, written out here from (mixHigh S^2 + mixBand S + mixLow) / (S^2 + k S + 1),
        // S = (1/g)(1 - z^-1)/(1 + z^-1), multiplied through by g^2 (1 + z^-1)^2.
        const double g = kind1.g, k = kind1.k;
        // Divides by the undelayed denominator term 1 + k g + g^2, which makes the last expected
        // value exactly 1.
        const double scale = 1.0 / (1.0 + k * g + g * g);
        const double expectedForm[] = {
            (kind1.mixHigh - kind1.mixBand * g + kind1.mixLow * g * g) * scale,
            (-2.0 * kind1.mixHigh + 2.0 * kind1.mixLow * g * g) * scale,
            (kind1.mixHigh + kind1.mixBand * g + kind1.mixLow * g * g) * scale,
            (1.0 - k * g + g * g) * scale,
            (2.0 * g * g - 2.0) * scale,
            1.0,
        };
        const auto& f = kind1.discreteForm;
        // Each polynomial fills seven slots in rising order towards the undelayed term, so a
        // second-order section uses the last three: 4 to 6 for the numerator and 11 to 13 for the
        // denominator. The four leading slots of both must stay zero, as checked below.
        const float stored[] = { f[4], f[5], f[6], f[11], f[12], f[13] };
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR (stored[i], expectedForm[i], 1e-6 * (1.0 + std::abs (expectedForm[i]))) << "type " << c.type << " value " << i;
        for (const int i : { 0, 1, 2, 3, 7, 8, 9, 10 })
            EXPECT_EQ (f[size_t (i)], 0.0f);
    }
}

TEST (SvfConversions, ObservableFormRowsInvertTheChangeOfCoordinates)
{
    // A band-pass has an output that depends on its states, so T is invertible here.
    const auto c = designSecondOrder (2, 2, 1, 3000.0f, 3.0f, 0.0f, 48000.0, 0.15f);
    const auto& m = c.stateSpace;
    // T = [c0; c0 Phi] from rows 2 and 3, T^-1 from rows 5 and 6.
    const double t[2][2] = { { m[7], m[8] }, { m[10], m[11] } };
    // Rows are three values wide. Row 5 keeps its pair in the last two columns, but row 6 keeps
    // its pair in the first two and the determinant of T in the third, m[20].
    const double inverse[2][2] = { { m[16], m[17] }, { m[18], m[19] } };
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_NEAR (t[i][0] * inverse[0][j] + t[i][1] * inverse[1][j], i == j ? 1.0 : 0.0, 1e-4) << i << j;
    // The bound is relative to the determinant, whose size varies with the section.
    EXPECT_NEAR (m[20], t[0][0] * t[1][1] - t[0][1] * t[1][0], 1e-6 * std::abs (m[20]));

    // A flat section does not observe its states: the derived rows fall back.
    const auto flat = designSecondOrder (4, 2, 1, 3000.0f, 3.0f, 0.0f, 48000.0, 0.15f);
    // At 0 dB the bell is a wire: the states never reach the output, so T is zero and has no
    // inverse. Rows 4 to 6 then hold 1, 0, 0 in place of a division by a zero determinant.
    for (int row = 4; row < 7; ++row)
    {
        EXPECT_EQ (flat.stateSpace[size_t (3 * row)], 1.0f);
        EXPECT_EQ (flat.stateSpace[size_t (3 * row + 1)], 0.0f);
        EXPECT_EQ (flat.stateSpace[size_t (3 * row + 2)], 0.0f);
    }
}

TEST (SvfConversions, DegenerateSectionGivesTheStateSpaceIdentity)
{
    const auto c = svfFromAnalogSection (makeSecondOrderSection (0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f));
    // The kind stays 1 even for a refused section, so the state-space tick still runs on these
    // rows. They must therefore pass the input themselves: the impulse response is 1 followed by
    // zeros.
    EXPECT_EQ (c.structureKind, 1);
    const auto response = stateSpaceImpulseResponse (c, 8);
    for (size_t n = 0; n < response.first.size(); ++n)
        EXPECT_NEAR (response.first[n], n == 0 ? 1.0 : 0.0, 1e-6) << n;
}

} // namespace svf_conversions_test
