/*
 * Checks how analog filter sections and digital biquads become the coefficient sets of a
 * state-variable filter. The expected values come from two sources: formulas written out in this
 * test, and frequency responses that must survive the conversion. A section can go straight
 * through the bilinear mapping, or first through a magnitude warp, a lift from first to second
 * order or a matched digital design; convertDesignerSection and convertMethodsSection choose among
 * these from the request. Input that cannot be converted has to end as a set that passes audio
 * through.
 */
#include "dsp/filters/design/AnalogEvaluation.h"
#include "dsp/filters/design/MatchedDesigns.h"
#include "dsp/tone/SectionConversion.h"

#include "ToneDesignTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace section_conversion_test
{

using namespace Tessel2::tone_design;
using namespace tone_test;
namespace mfd = core::dsp::modern_filter_detail;

namespace
{
constexpr double pi = std::numbers::pi;

// Coefficients run from the highest power of s down, numerator first; the tests index num[0] and
// den[0] as the s^2 terms.
AnalogSection second (float b2, float b1, float b0, float a2, float a1, float a0)
{
    return mfd::makeSecondOrderSection (b2, b1, b0, a2, a1, a0);
}

/** The bilinear mapping of a second-order section, written out from its definition: with
    s = 2 g S, g = sqrt (a0 / (4 a2)), the section becomes (mHP S^2 + mBP S + mLP) / (S^2 + k S + 1). */
struct Transcribed
{
    bool ok = false;
    // These values are only set when ok is true, so ok has to be tested before they are read. Both
    // h = 1 / (1 + g (g + k)) and gkh = (g + k) h follow from g and k, and the three mixes weight
    // the low, band and high outputs.
    float g, k, h, gkh, mLP, mBP, mHP;
};

// Worked through for 0.04 / (s^2 + 0.28 s + 0.04): u = 0.04 / 4 = 0.01, so g = 0.1; half = 0.14,
// so k = 1.4; mLP = 1 and the other mixes are 0. Then h = 1 / 1.15, about 0.87.
Transcribed bilinearByDefinition (const AnalogSection& s)
{
    const float b2 = s.num[0], b1 = s.num[1], b0 = s.num[2], a2 = s.den[0], a1 = s.den[1], a0 = s.den[2];
    Transcribed t;
    const float e = 4.0f * a2;
    const float half = a1 / (2.0f * a2);
    const float u = a0 / (4.0f * a2);
    // Without a real s^2 term there is nothing to divide by, and u must be positive for its square
    // root to give a usable g. NaN input fails these tests too, since comparisons with NaN are
    // false.
    if (! (std::isfinite (e) && std::fabs (e) > 1.1920929e-7f && std::isfinite (half) && std::isfinite (u) && u > 0.0f))
        return t;
    t.g = std::sqrt (u);
    t.k = half / t.g;
    t.mBP = (b1 / (2.0f * a2)) / t.g;
    t.h = 1.0f / (1.0f + t.g * (t.g + t.k));
    t.gkh = (t.g + t.k) * t.h;
    t.mLP = b0 / a0;
    t.mHP = b2 / a2;
    t.ok = std::isfinite (t.k) && std::isfinite (t.h) && std::isfinite (t.gkh) && std::isfinite (t.mLP) && std::isfinite (t.mBP)
           && std::isfinite (t.mHP);
    return t;
}

/** A digital biquad as a state-variable set, written out from its definition. */
Transcribed biquadByDefinition (const DigitalBiquad& q)
{
    Transcribed t;
    // p and m are the denominator at z = 1 and z = -1, so a pole at DC or at Nyquist makes one of
    // them zero. Double precision matters because the sum cancels: a1 = -1.95 and a2 = 0.96 leave
    // just 0.01.
    const double p = 1.0 + q.a1 + q.a2, m = 1.0 - q.a1 + q.a2;
    if (! (std::isfinite (p) && p > 1.0e-12 && std::isfinite (m) && m > 1.0e-12))
        return t;
    // For the identity biquad p = m = 1, which gives r = 1, g = 1, qq = 4 and k = 2. Poles on the
    // unit circle, such as a1 = 0 and a2 = 1, give qq = 2 and k = 0 and are turned away below, as
    // the filter would have no damping.
    const double r = p / m, g = std::sqrt (r), qq = 4.0 / m, k = (qq - 1.0 - r) / g;
    if (r == 0.0 || std::isinf (g) || ! (k > 0.0 && std::isfinite (k)))
        return t;
    // This b1 is the numerator at z = 1, not the coefficient q.b1. For the identity the mixes come
    // out as 1, 2 and 1, the same as the denominator S^2 + 2 S + 1, so the response is flat.
    const double b1 = double (q.b0) + q.b1 + q.b2;
    t.g = float (g);
    t.k = float (k);
    t.mLP = float (qq * b1 / (4.0 * r));
    t.mBP = float (qq * (double (q.b0) - q.b2) / (2.0 * g));
    t.mHP = float (qq * (double (q.b0) + q.b2) / 2.0 - qq * b1 / 4.0);
    t.h = 1.0f / (1.0f + t.g * (t.g + t.k));
    t.gkh = (t.g + t.k) * t.h;
    t.ok = true;
    return t;
}

void expectSetMatches (const SvfCoefficients& c, const Transcribed& t)
{
    if (! t.ok)
    {
        // A rejected input must give exactly the pass-through set, so no tolerance applies here.
        EXPECT_EQ (c, SvfCoefficients::passThrough());
        return;
    }
    // The tolerance is absolute up to a magnitude of 1 and relative above it: 4.0e-7 for a value
    // of 0.5, 4.0e-5 for 100. The two sides may order their float operations differently, so the
    // last bits can differ.
    const auto near = [] (float a, float b) { return std::fabs (a - b) <= 4.0e-7f * std::max (1.0f, std::fabs (b)); };
    EXPECT_EQ (c.structureKind, 0);
    EXPECT_TRUE (near (c.g, t.g)) << c.g << " vs " << t.g;
    EXPECT_TRUE (near (c.k, t.k)) << c.k << " vs " << t.k;
    EXPECT_TRUE (near (c.d, t.h)) << c.d << " vs " << t.h;
    EXPECT_TRUE (near (c.gkd, t.gkh)) << c.gkd << " vs " << t.gkh;
    EXPECT_TRUE (near (c.mixLow, t.mLP)) << c.mixLow << " vs " << t.mLP;
    EXPECT_TRUE (near (c.mixBand, t.mBP)) << c.mixBand << " vs " << t.mBP;
    EXPECT_TRUE (near (c.mixHigh, t.mHP)) << c.mixHigh << " vs " << t.mHP;
}
} // namespace

TEST (ToneSectionConversion, TheSetConversionsAreTheirDefinitions)
{
    const std::array sections {
        second (0.0f, 0.0f, 0.04f, 1.0f, 0.28f, 0.04f),        // lowpass
        second (1.0f, 0.0f, 0.0f, 1.0f, 0.05f, 0.0016f),       // highpass at a low frequency
        second (0.0f, 0.3f, 0.0f, 2.0f, 0.6f, 0.5f),           // band-pass, a2 != 1
        second (1.0f, 0.0f, 9.0f, 1.0f, 0.5f, 2.25f),          // notch
        second (1.0f, -1.5f, 2.25f, 1.0f, 1.5f, 2.25f),        // allpass
        second (3.0f, 1.0f, 0.5f, 0.7f, 2.5f, 8.0f),
        second (1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f),           // a2 = 0: not second order
        second (1.0f, 1.0f, 1.0f, 1.0f, 1.0f, -1.0f),          // a0 / a2 negative
        second (1.0f, 1.0f, 1.0f, 1.0f, NAN, 1.0f),
        second (1.0f, 1.0f, 1.0f, 1.0e-30f, 1.0f, 1.0f),
    };
    for (std::size_t i = 0; i < sections.size(); ++i)
    {
        SCOPED_TRACE ("section " + std::to_string (i));
        expectSetMatches (bilinearSectionToSet (sections[i]), bilinearByDefinition (sections[i]));
    }

    const std::array biquads {
        DigitalBiquad { 0.1f, 0.2f, 0.1f, -1.2f, 0.5f },
        DigitalBiquad { 1.0f, -1.9f, 0.95f, -1.95f, 0.96f },
        DigitalBiquad { 0.5f, 0.0f, -0.5f, -0.3f, 0.2f },
        DigitalBiquad { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f },     // identity: k = 2 / 1, flat
        DigitalBiquad { 1.0f, 0.0f, 0.0f, 2.0f, 1.0f },     // pole at Nyquist
        DigitalBiquad { 1.0f, 0.0f, 0.0f, -2.0f, 1.0f },    // pole at DC
        DigitalBiquad { 1.0f, 0.0f, 0.0f, 0.0f, 1.0f },     // poles on the unit circle: k = 0
        DigitalBiquad { 1.0f, NAN, 0.0f, 0.1f, 0.1f },
    };
    for (std::size_t i = 0; i < biquads.size(); ++i)
    {
        SCOPED_TRACE ("biquad " + std::to_string (i));
        const auto t = biquadByDefinition (biquads[i]);
        const auto c = biquadToSet (biquads[i]);
        // In this entry a1 = a2 = 0.1 yields a valid g and k, so the transcription, which does not
        // test the mixes, reports ok. Only the mixes are NaN, which is why the expectation is
        // stated separately.
        if (std::isnan (biquads[i].b1))
        {
            // The definition's finiteness check on the mixes.
            EXPECT_EQ (c, SvfCoefficients::passThrough());
            continue;
        }
        expectSetMatches (c, t);
        if (t.ok)
        {
            // Besides the coefficients, the resulting set must have the same magnitude response as
            // the biquad it came from, which would catch a mistake shared by both sets of
            // formulas.
            for (const double w : { 0.01, 0.3, 1.0, 2.5 })
                EXPECT_NEAR (std::abs (setResponse (c, w)), std::abs (biquadResponse (biquads[i], w)), 1.0e-5);
        }
    }
}

TEST (ToneSectionConversion, TheWarpKeepsTheMagnitudeAtTheCompressedFrequency)
{
    const std::array sections {
        second (0.0f, 0.0f, 1.0f, 1.0f, 1.414f, 1.0f),
        second (1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 1.0f),
        second (1.0f, 0.0f, 4.0f, 1.0f, 0.2f, 1.0f),
        second (-2.0f, -0.5f, 3.0f, 1.0f, 0.7f, 2.0f), // negative leading and middle terms
        second (1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f),  // non-minimum phase
        mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, 1.0f),
        mfd::makeFirstOrderSection (-1.0f, 2.0f, 1.0f, 3.0f),
    };
    for (std::size_t i = 0; i < sections.size(); ++i)
        for (const float c : { 0.0f, 0.15f, 0.6f })
        {
            SCOPED_TRACE ("section " + std::to_string (i) + ", c = " + std::to_string (c));
            const auto warped = warpSectionMagnitude (sections[i], c);
            // The warp works on squared magnitudes, so signs do not survive: leading and middle
            // terms come out non-negative even for the sections with negative ones. Phase is
            // therefore not compared, only magnitude.
            if (warped.order == 2)
            {
                EXPECT_GE (warped.num[0], 0.0f);
                EXPECT_GE (warped.num[1], 0.0f);
                EXPECT_GE (warped.den[0], 0.0f);
                EXPECT_GE (warped.den[1], 0.0f);
                if (c == 0.0f)
                {
                    EXPECT_FLOAT_EQ (warped.num[0], std::fabs (sections[i].num[0]));
                }
            }
            for (const double w : { 0.01, 0.3, 1.0, 2.0, 5.0 })
            {
                // The warped section at w must equal the original at w / sqrt (1 + c w^2). With c
                // = 0.6 and w = 5 the root is sqrt (16) = 4, so the original is read at 1.25. With
                // c = 0 both frequencies are the same.
                const double before = std::abs (sectionResponse (sections[i], cd (0.0, w / std::sqrt (1.0 + c * w * w))));
                EXPECT_NEAR (std::abs (sectionResponse (warped, cd (0.0, w))), before, 2.0e-5 * std::max (1.0, before)) << "at " << w;
            }
        }
    // A radicand well below zero poisons the section, so that it later converts to pass-through.
    const auto firstOrder = mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, 1.0f);
    // For 1 / (s + 1) the squared s coefficients after the warp are c above and 1 + c below, here
    // -4 and -3, and neither has a real square root.
    const auto poisoned = warpSectionMagnitude (firstOrder, -4.0f);
    EXPECT_TRUE (std::isnan (poisoned.num[0]) && std::isnan (poisoned.den[0]));
    SectionConversionRequest r;
    r.method = 1;
    r.warpMode = 1;
    r.warpConstant = -4.0f;
    EXPECT_EQ (convertMethodsSection (firstOrder, r, 48000.0), SvfCoefficients::passThrough());
}

TEST (ToneSectionConversion, FirstOrderSectionsBecomeADoublePoleSection)
{
    // The lift multiplies numerator and denominator by the denominator itself: 1 / (s + 1) becomes
    // (s + 1) / (s + 1)^2, hence 0, 1, 1 over 1, 2, 1. The added zero cancels the added pole, so
    // the response stays as it was.
    const auto lifted = liftFirstOrderSection (mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, 1.0f));
    ASSERT_TRUE (lifted.has_value());
    EXPECT_EQ (lifted->num, (std::array { 0.0f, 1.0f, 1.0f }));
    EXPECT_EQ (lifted->den, (std::array { 1.0f, 2.0f, 1.0f }));

    SectionConversionRequest r;
    r.method = 2;
    const auto set = convertDesignerSection (mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, 1.0f), r);
    EXPECT_EQ (set.structureKind, 0);
    // From den = 1, 2, 1: g = sqrt (1 / 4) = 0.5 and k = (2 / 2) / 0.5 = 2, the value for a double
    // real pole. The middle term gives mixBand = (1 / 2) / 0.5 = 1.
    EXPECT_FLOAT_EQ (set.g, 0.5f);
    EXPECT_FLOAT_EQ (set.k, 2.0f);
    EXPECT_FLOAT_EQ (set.mixLow, 1.0f);
    EXPECT_FLOAT_EQ (set.mixBand, 1.0f);
    EXPECT_FLOAT_EQ (set.mixHigh, 0.0f);

    // The lifted section keeps the response (a highpass with a zero off DC here), in both paths
    // and with structure 1 as well.
    const auto section = mfd::makeFirstOrderSection (2.0f, 0.3f, 1.5f, 0.4f);
    for (const std::int32_t structure : { 0, 1 })
    {
        r.structure = structure;
        r.method = 2;
        const auto viaDesigner = convertDesignerSection (section, r);
        r.method = 3;
        r.responseType = 1;
        const auto viaMethods = convertMethodsSection (section, r, 48000.0);
        EXPECT_EQ (viaDesigner.structureKind, structure);
        for (const double w : { 0.01, 0.2, 1.0, 3.0 })
        {
            // The bilinear mapping puts the analog response at 2 tan (w / 2) onto the digital
            // frequency w, so the reference is read there and not at w itself.
            const double analog = std::abs (sectionResponse (section, cd (0.0, 2.0 * std::tan (w / 2.0))));
            EXPECT_NEAR (std::abs (setResponse (viaDesigner, w)), analog, 1.0e-5 * analog);
            EXPECT_NEAR (std::abs (setResponse (viaMethods, w)), analog, 1.0e-5 * analog);
        }
    }

    EXPECT_FALSE (liftFirstOrderSection (mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, -1.0f))) << "a pole in the right half-plane";
    // With no s term in the denominator there is no pole to double, so the lift returns nothing.
    EXPECT_FALSE (liftFirstOrderSection (mfd::makeFirstOrderSection (0.0f, 1.0f, 0.0f, 1.0f)));
    // A denominator of s alone has its pole at s = 0. Its g would be 0, so the section has to fall
    // back to pass-through.
    EXPECT_EQ (convertDesignerSection (mfd::makeFirstOrderSection (0.0f, 1.0f, 1.0f, 0.0f), r), SvfCoefficients::passThrough());
}

TEST (ToneSectionConversion, MethodOneAllpassesKeepTheirPolesOrAreRejected)
{
    SectionConversionRequest r;
    r.method = 1;
    r.responseType = 8;
    // Analog allpass poles at W0 = 1, Q 0.7: the biquad is the bilinear image of the allpass.
    const auto section = second (1.0f, -1.0f / 0.7f, 1.0f, 1.0f, 1.0f / 0.7f, 1.0f);
    const auto q = transformedSectionBiquad (section, r);
    EXPECT_NE (q, DigitalBiquad::identity());
    for (const double w : { 0.05, 0.5, 1.5, 3.0 })
    {
        EXPECT_NEAR (std::abs (biquadResponse (q, w)), 1.0, 1.0e-6);
        // The ratio of the two responses has to have an argument of zero, which checks that the
        // phase is kept; magnitude alone says little about an allpass.
        const cd analog = sectionResponse (section, cd (0.0, 2.0 * std::tan (w / 2.0)));
        EXPECT_NEAR (std::arg (biquadResponse (q, w) / analog), 0.0, 1.0e-5);
    }
    // a1 = 0 puts the mapped poles on the unit circle (a2' = 1).
    EXPECT_EQ (transformedSectionBiquad (second (1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f), r), DigitalBiquad::identity());
    // The rejected section arrives here as the identity biquad, whose set has been seen to be g =
    // 1, k = 2 with flat mixes. The check is therefore on the response and not on equality with
    // passThrough.
    const auto rejected = convertMethodsSection (second (1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f), r, 48000.0);
    for (const double w : { 0.0, 0.5, 2.0, pi })
        EXPECT_NEAR (std::abs (setResponse (rejected, w)), 1.0, 1.0e-6) << "the identity's set passes audio through";
}

TEST (ToneSectionConversion, MethodThreeDesignsAreScaledByTheAnalogReference)
{
    constexpr double fs = 48000.0;
    SectionConversionRequest r;
    r.method = 3;
    // The analog frequency that the bilinear mapping places at 3 kHz, about 0.398. The reverse
    // step, 2 atan (w0 / 2), gives the digital frequency of about 0.393 radians per sample used
    // further down.
    const float w0 = 2.0f * std::tan (float (pi) * 3000.0f / 48000.0f);

    // Bells: the cut is the exact inverse of the boost.
    r.responseType = 4;
    // The same section is used for both designs, so the direction of the bell is set by gainDb in
    // the request alone. The product of the two responses must be 1 from DC to Nyquist.
    const auto bell = second (1.0f, 2.0f * w0, w0 * w0, 1.0f, w0, w0 * w0);
    r.gainDb = 6.0f;
    const auto boost = matchedSectionBiquad (bell, r, fs);
    r.gainDb = -6.0f;
    const auto cut = matchedSectionBiquad (bell, r, fs);
    ASSERT_TRUE (boost && cut);
    EXPECT_NE (*boost, DigitalBiquad::identity());
    for (int i = 0; i <= 200; ++i)
    {
        const double w = pi * i / 200.0;
        EXPECT_NEAR (std::abs (biquadResponse (*boost, w) * biquadResponse (*cut, w)), 1.0, 1.0e-6) << "at " << w;
    }

    // Highpass: the matched design times the analog magnitude at W = pi (here above the gain of
    // 2 towards infinity).
    r.responseType = 1;
    const auto highpass = second (2.0f, 0.0f, 0.0f, 1.0f, w0 / 0.9f, w0 * w0);
    const auto hp = matchedSectionBiquad (highpass, r, fs);
    ASSERT_TRUE (hp);
    // At w = pi the analog highpass has not yet settled to its gain of 2: the resonance still
    // lifts it to about 2.012. The check against 2.001 makes sure the test can tell this reference
    // from the gain at infinity.
    const float atPi = mfd::analogSectionMagnitude (highpass, 3.1415927f);
    EXPECT_GT (atPi, 2.001f);
    // The unscaled design takes the digital frequency and the Q of 0.9 read off the section's
    // middle term w0 / 0.9. Dividing by its response at Nyquist leaves just the scale factor.
    const auto unscaled = mfd::designMatchedHighpass (0, 2.0f * std::atan (w0 / 2.0f), 0.9f);
    EXPECT_NEAR (std::abs (biquadResponse (*hp, pi)) / std::abs (biquadResponse (unscaled, pi)), atPi, 1.0e-5);

    // Lowpass: DC gain from the analog section (here 0.5).
    r.responseType = 0;
    const auto lp = matchedSectionBiquad (second (0.0f, 0.0f, 0.5f * w0 * w0, 1.0f, w0 / 0.9f, w0 * w0), r, fs);
    ASSERT_TRUE (lp);
    EXPECT_NEAR (std::abs (biquadResponse (*lp, 0.0)), 0.5, 1.0e-5);

    // Band-pass: gain at its own natural frequency.
    r.responseType = 2;
    // At its natural frequency the s^2 and constant terms cancel, leaving 2 w0 / w0 = 2, which the
    // design must reproduce at the matching digital frequency.
    const auto bp = matchedSectionBiquad (second (0.0f, 2.0f * w0, 0.0f, 1.0f, w0, w0 * w0), r, fs);
    ASSERT_TRUE (bp);
    EXPECT_NEAR (std::abs (biquadResponse (*bp, 2.0 * std::atan (w0 / 2.0))), 2.0, 1.0e-4);

    // Allpass: unit magnitude with the matched poles.
    r.responseType = 8;
    const auto ap = matchedSectionBiquad (second (1.0f, -w0, w0 * w0, 1.0f, w0, w0 * w0), r, fs);
    ASSERT_TRUE (ap);
    EXPECT_NEAR (std::abs (biquadResponse (*ap, 1.0)), 1.0, 1.0e-6);

    // Notches and shelves have no digital design: the plain bilinear mapping.
    for (const std::int32_t type : { 3, 6, 7, 10 })
    {
        r.responseType = type;
        const auto s = second (1.0f, 0.0f, w0 * w0, 1.0f, w0, w0 * w0);
        // The empty result is what sends convertMethodsSection to the bilinear mapping. Exact
        // equality shows that nothing else is applied on that route.
        EXPECT_FALSE (matchedSectionBiquad (s, r, fs));
        EXPECT_EQ (convertMethodsSection (s, r, fs), bilinearSectionToSet (s));
    }
}

} // namespace section_conversion_test
