/*
 * Maps one analog section, its coefficients ordered from the highest power of s down, to a
 * state-variable set through one of two entry points. convertMethodsSection and
 * convertDesignerSection both apply the optional warp first and then send first-order sections
 * through the lift, whatever the method. For second-order sections the methods path works through
 * digital designs, while the designer path maps the section directly. A matched or transformed
 * design that fails numerically becomes the identity biquad, whereas an empty result from
 * matchedSectionBiquad or the zero matching moves on to the next choice.
 */
#include "dsp/tone/SectionConversion.h"

#include "dsp/filters/design/AnalogEvaluation.h"
#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/MatchedDesigns.h"
#include "dsp/filters/design/SvfConversions.h"
#include "dsp/filters/design/TransformedDesigns.h"
#include "dsp/tone/ImaginaryZeroMatching.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace Tessel2::tone_design
{
namespace
{
    namespace mfd = core::dsp::modern_filter_detail;

    constexpr float floatEpsilon = 1.1920929e-7f;
    // Just below pi, so a clamped digital frequency stays under the top of the band.
    constexpr float maximumWarpedAngle = 3.1415918f;

    bool isPositive (const float x) noexcept { return std::isfinite (x) && x > 0.0f; }

    /** sqrt (max (x, 0)), with radicands below -1e-6 giving NaN. */
    float guardedRoot (const float x) noexcept
    {
        // The negated comparison also catches NaN; slightly negative radicands, as rounding can
        // leave, become 0 below.
        if (! (x >= -1.0e-6f))
            return std::numeric_limits<float>::quiet_NaN();
        return std::sqrt (std::max (x, 0.0f));
    }

    // Replaces W^2 by W^2 / (1 + c W^2) in |P(jW)|^2 and multiplies by (1 + c W^2)^2, a factor
    // that numerator and denominator share and that therefore cancels. Matching the W^4 term gives
    // newP2, and the W^2 term then gives newP1, so the order matters. p0 stays, which keeps the
    // gain at DC. With c = 0.15, { 0, 0, 1 } becomes { 0.15, 0.775, 1 }.
    void warpPolynomial (std::array<float, 3>& p, const float c) noexcept
    {
        const float p2 = p[0], p1 = p[1], p0 = p[2];
        const float newP2 = guardedRoot (c * p1 * p1 + (c * p0 - p2) * (c * p0 - p2));
        const float newP1 = guardedRoot (p1 * p1 + 2.0f * p0 * (c * p0 - p2 + newP2));
        p = { newP2, newP1, p0 };
    }

    struct NaturalFrequency
    {
        float wc = 1.0f;  ///< analog natural frequency, at least 1e-8
        float w = 1.0f;   ///< its digital image 2 atan (wc / 2)
        float q = 0.5f;
    };

    // Reads the denominator alone: wc = sqrt (a0 / a2) and q = sqrt (a2 a0) / |a1|. { 1, 0.5, 4 }
    // gives wc = 2, q = 4 and w = 2 atan (1) = 1.571. If a2 or a0 is not positive wc is 1, and
    // without a usable quotient q stays 0.5.
    NaturalFrequency naturalFrequencyOf (const AnalogSection& s) noexcept
    {
        const float a2 = s.den[0], a1 = s.den[1], a0 = s.den[2];
        NaturalFrequency n;
        const float w0 = a2 > 0.0f && a0 > 0.0f ? std::sqrt (a0 / a2) : 1.0f;
        if (const float p = a2 * a0; isPositive (p) && std::fabs (a1) > 1.0e-12f)
            if (const float quotient = std::sqrt (p) / std::fabs (a1); isPositive (quotient))
                n.q = quotient;
        n.wc = mfd::atLeast (w0, 1.0e-8f);
        n.w = std::min (mfd::atLeast (2.0f * std::atan (0.5f * n.wc), 1.0e-8f), maximumWarpedAngle);
        return n;
    }

    // The numerator is the denominator 1, a1, a2 in reverse order, which makes the magnitude one
    // at every frequency.
    DigitalBiquad allpassFromPoles (const float a1, const float a2) noexcept
    {
        return { a2, a1, 1.0f, a1, a2 };
    }

    /** The magnitude-matched lowpass, highpass or band-pass scaled by the analog reference m. */
    DigitalBiquad scaledByReference (DigitalBiquad q, float m, const bool nonFiniteIsOne) noexcept
    {
        if (! std::isfinite (m))
        {
            // The band-pass passes true and keeps its unscaled design; lowpass and highpass drop
            // out instead.
            if (! nonFiniteIsOne)
                return DigitalBiquad::identity();
            m = 1.0f;
        }
        q.b0 *= m;
        q.b1 *= m;
        q.b2 *= m;
        return isBiquadUsable (q) ? q : DigitalBiquad::identity();
    }

    // A cut is built as the reciprocal of the boost of equal size, so +6 dB and -6 dB at the same
    // w and q cancel. Poles and zeros trade places, and dividing by t.b0 brings the new leading
    // denominator coefficient back to 1.
    DigitalBiquad matchedBell (const float w, const float q, const float gainDb) noexcept
    {
        if (gainDb >= 0.0f)
            return mfd::designMatchedBell (w, q, gainDb);
        const DigitalBiquad t = mfd::designMatchedBell (w, q, -gainDb);
        if (! (std::fabs (t.b0) > 1.0e-12f))
            return DigitalBiquad::identity();
        const DigitalBiquad inverse { 1.0f / t.b0, t.a1 / t.b0, t.a2 / t.b0, t.b1 / t.b0, t.b2 / t.b0 };
        const bool finite = std::isfinite (inverse.b0) && std::isfinite (inverse.b1) && std::isfinite (inverse.b2)
                            && std::isfinite (inverse.a1) && std::isfinite (inverse.a2);
        // The old zeros are now the poles, so the new denominator must be clearly positive at z =
        // 1 and z = -1.
        if (finite && 1.0f + inverse.a1 + inverse.a2 > 1.0e-12f && 1.0f - inverse.a1 + inverse.a2 > 1.0e-12f)
            return inverse;
        return DigitalBiquad::identity();
    }

    // Places each digital pole at exp (s) of an analog pole s with frequency w and damping zeta =
    // 1 / (2 q). Up to zeta = 1 the poles are a conjugate pair of radius exp (-zeta w); above it
    // they are two real poles. For q = 0.25, zeta is 2 and the poles are exp (-0.268 w) and exp
    // (-3.732 w).
    DigitalBiquad matchedAllpass (const float w, const float q) noexcept
    {
        const float zeta = 0.5f / q;
        if (! (std::isfinite (zeta) && zeta != 0.0f && w > 0.0f))
            return DigitalBiquad::identity();
        const float wp = std::max (w, 1.0e-8f);
        const float z = std::max (zeta, 1.0e-8f);
        float a1 = 0.0f, a2 = 0.0f;
        if (z <= 1.0f)
        {
            const float r = std::exp (-z * wp);
            a1 = -2.0f * r * std::cos (wp * std::sqrt (std::max (0.0f, 1.0f - z * z)));
            a2 = r * r;
        }
        else
        {
            const float root = std::sqrt (z * z - 1.0f);
            const float p1 = std::exp ((root - z) * wp);
            const float p2 = std::exp ((-z - root) * wp);
            a1 = -(p1 + p2);
            a2 = p1 * p2;
        }
        if (std::isfinite (a1) && std::isfinite (a2) && 1.0f + a1 + a2 > 1.0e-12f && 1.0f - a1 + a2 > 1.0e-12f)
            return allpassFromPoles (a1, a2);
        return DigitalBiquad::identity();
    }

    // Response type 3 has no case in matchedSectionBiquad's switch, so without this matching it
    // ends in the bilinear mapping.
    bool hasImaginaryZeroMatching (const SectionConversionRequest& r) noexcept
    {
        return (r.prototype == 4 || r.prototype == 5) && r.warpMode != 1 && r.responseType >= 0 && r.responseType <= 3;
    }

    /** A first-order section: lifted to second order, then kind 1 for structure 1, else the
        bilinear mapping. */
    SvfCoefficients convertFirstOrder (const AnalogSection& section, const std::int32_t structure) noexcept
    {
        const auto lifted = liftFirstOrderSection (section);
        if (! lifted)
            return SvfCoefficients::passThrough();
        return structure == 1 ? mfd::svfFromAnalogSection (*lifted) : bilinearSectionToSet (*lifted);
    }
} // namespace

AnalogSection warpSectionMagnitude (const AnalogSection& section, const float c) noexcept
{
    AnalogSection s = section;
    if (s.order == 1)
    {
        for (auto* p : { &s.num, &s.den })
        {
            // The first-order form of the same warp: the shared factor is 1 + c W^2, and the
            // leading coefficient keeps its sign.
            const float p1 = (*p)[0], p0 = (*p)[1];
            (*p)[0] = std::copysign (guardedRoot (p1 * p1 + c * p0 * p0), p1);
        }
        return s;
    }
    warpPolynomial (s.num, c);
    warpPolynomial (s.den, c);
    return s;
}

std::optional<AnalogSection> liftFirstOrderSection (const AnalogSection& section) noexcept
{
    const float a1 = section.den[0], a0 = section.den[1];
    const float b1 = section.num[0], b0 = section.num[1];
    if (! (std::isfinite (a1) && std::fabs (a1) > floatEpsilon))
        return std::nullopt;
    // With 2p = a0 / a1, numerator and denominator are both multiplied by (s + 2p), which cancels
    // and leaves the response unchanged. For 1 / (s + 1), p = 0.5, u = 0 and v = 0.5 give (s + 1)
    // / (s^2 + 2 s + 1).
    const float p = 0.5f * a0 / a1;
    const float u = b1 / a1;
    const float v = 0.5f * b0 / a1;
    if (! isPositive (p) || ! std::isfinite (u) || ! std::isfinite (v))
        return std::nullopt;
    return mfd::makeSecondOrderSection (u, 2.0f * (u * p + v), 4.0f * v * p, 1.0f, 4.0f * p, 4.0f * p * p);
}

SvfCoefficients bilinearSectionToSet (const AnalogSection& section) noexcept
{
    return mfd::tptFromSecondOrderSection (section);
}

SvfCoefficients biquadToSet (const DigitalBiquad& biquad) noexcept
{
    return mfd::tptFromBiquad (biquad);
}

DigitalBiquad transformedSectionBiquad (const AnalogSection& section, const SectionConversionRequest& request) noexcept
{
    const NaturalFrequency n = naturalFrequencyOf (section);
    switch (request.responseType)
    {
        case 8:
        {
            // Substitutes s = 2 (1 - z^-1) / (1 + z^-1) into the denominator and divides by the
            // constant term d0; the section's numerator is not read. { 1, 2, 4 } gives d0 = 12,
            // da1 = 0 and da2 = 1/3.
            const float a2 = section.den[0], a1 = section.den[1], a0 = section.den[2];
            const float d0 = 4.0f * a2 + 2.0f * a1 + a0;
            if (! (std::isfinite (d0) && std::fabs (d0) > floatEpsilon))
                return DigitalBiquad::identity();
            const float da1 = (2.0f * a0 - 8.0f * a2) / d0;
            const float da2 = (4.0f * a2 - 2.0f * a1 + a0) / d0;
            // The stability triangle: both poles must lie inside the unit circle.
            if (std::isfinite (da1) && std::isfinite (da2) && 1.0f > da2 && da2 > std::fabs (da1) - 1.0f && std::fabs (da1) < 2.0f)
                return allpassFromPoles (da1, da2);
            return DigitalBiquad::identity();
        }
        case 1:  return mfd::matchedTransformSection (section, n.w, n.wc);
        default: return mfd::bilinearTransformSection (section, n.w, n.wc);
    }
}

std::optional<DigitalBiquad> matchedSectionBiquad (const AnalogSection& section, const SectionConversionRequest& request,
                                                   const double sampleRate) noexcept
{
    if (hasImaginaryZeroMatching (request))
        if (const auto matched = matchImaginaryZeroSection (section, request.frequencyHz, sampleRate))
            return matched;

    const NaturalFrequency n = naturalFrequencyOf (section);
    // The floor keeps 0.5 / q finite in matchedAllpass.
    const float q = std::max (n.q, 1.0e-6f);
    const std::int32_t variant = request.matchedVariant;
    switch (request.responseType)
    {
        case 0:
            return scaledByReference (mfd::designMatchedLowpass (variant, n.w, q), mfd::analogSectionMagnitude (section, 0.0f), false);
        case 1:
            return scaledByReference (mfd::designMatchedHighpass (variant, n.w, q), mfd::analogSectionMagnitude (section, 3.1415927f), false);
        case 2:
        case 9:
        {
            // Evaluates the section at s = j wc. When wc^2 = a0 / a2 the real part of the
            // denominator cancels, so with b2 = b0 = 0 the reference is |b1 / a1|. A vanishing
            // denominator leaves m at 1.
            const float a2 = section.den[0], a1 = section.den[1], a0 = section.den[2];
            const float b2 = section.num[0], b1 = section.num[1], b0 = section.num[2];
            const float wc2 = n.wc * n.wc;
            const std::complex<float> den (a0 - wc2 * a2, n.wc * a1);
            float m = 1.0f;
            if (std::abs (den) > 1.0e-20f)
                m = std::abs (std::complex<float> (b0 - wc2 * b2, n.wc * b1) / den);
            return scaledByReference (mfd::designMatchedBandpass (variant, n.w, q), m, true);
        }
        case 4:
        case 5:
            return matchedBell (n.w, q, request.gainDb);
        case 8:
            return matchedAllpass (n.w, q);
        default:
            return std::nullopt;
    }
}

SvfCoefficients convertMethodsSection (const AnalogSection& input, const SectionConversionRequest& request, const double sampleRate) noexcept
{
    // Later steps must use this section, not input, or the warp is lost.
    const AnalogSection section = request.warpMode == 1 ? warpSectionMagnitude (input, request.warpConstant) : input;
    if (section.order == 1)
        return convertFirstOrder (section, request.structure);

    if (request.method == 1)
    {
        if (request.responseType != 0 && request.responseType != 1 && request.responseType != 8)
            return bilinearSectionToSet (section);
        return biquadToSet (transformedSectionBiquad (section, request));
    }
    // This condition excludes warpMode 1, so the section matched here is the unwarped input. If
    // nothing comes back, matchedSectionBiquad still tries matchImaginaryZeroSection before its
    // own designs.
    if (hasImaginaryZeroMatching (request))
        if (const auto matched = matchImaginaryZeroSectionPrecise (section, request.frequencyHz, sampleRate))
            return mfd::tptFromPreciseBiquad (*matched);
    // A failed design arrives as the identity biquad and passes the signal through; only an empty
    // optional reaches the bilinear mapping below.
    if (const auto biquad = matchedSectionBiquad (section, request, sampleRate))
        return biquadToSet (*biquad);
    return bilinearSectionToSet (section);
}

SvfCoefficients convertDesignerSection (const AnalogSection& input, const SectionConversionRequest& request) noexcept
{
    // Here the method alone decides on the warp, with its own constant; warpMode is not read.
    const AnalogSection section = request.method != 2 ? warpSectionMagnitude (input, request.prototypeWarp) : input;
    if (section.order == 1)
        return convertFirstOrder (section, request.structure);
    return request.structure == 1 ? mfd::svfFromAnalogSection (section) : bilinearSectionToSet (section);
}
} // namespace Tessel2::tone_design
