/*
 * Turns analog sections and digital biquads into the coefficients of a trapezoidal state-variable
 * section, either the kind-0 set or the kind-1 state-space set. Analog sections are first
 * rewritten in S = s / 2, the bilinear variable for T = 1, and scaled so that the denominator
 * reads S^2 + k g S + g^2; the three mixes then weight its low, band and high outputs. Biquads
 * reach the same g, k and mixes by inverting the discrete transfer function.
 * svfFromAnalogSection() builds on the kind-0 values and adds the direct-form coefficients and the
 * table from computeSvfStateSpace(). Input that cannot be expressed ends in an identity section
 * instead of an error.
 */
#include "dsp/filters/design/SvfConversions.h"

#include "dsp/filters/design/DesignMath.h"

#include <cfloat>
#include <cmath>
#include <optional>

namespace core::dsp::modern_filter_detail
{
namespace
{
    struct TptValues
    {
        float g, k, d, gkd, mixLow, mixBand, mixHigh;
    };

    bool isPositive (const float x) noexcept { return std::isfinite (x) && x > 0.0f; }

    // Copies the values unchecked, so each caller makes sure they are finite first. discreteForm
    // stays zero here; svfFromAnalogSection() fills it afterwards.
    SvfCoefficients makeKindZero (const TptValues& v) noexcept
    {
        SvfCoefficients c {};
        c.structureKind = StructureKind::linearTpt;
        c.g = v.g;
        c.k = v.k;
        c.d = v.d;
        c.gkd = v.gkd;
        c.mixLow = v.mixLow;
        c.mixBand = v.mixBand;
        c.mixHigh = v.mixHigh;
        c.discreteForm.fill (0.0f);
        return c;
    }

    std::optional<TptValues> tptValuesFromSecondOrder (const AnalogSection& s) noexcept
    {
        // Putting s = 2 S into a2 s^2 + a1 s + a0 gives 4 a2 S^2 + 2 a1 S + a0, and dividing by 4
        // a2 makes the leading term 1. The factor 4 cancels in beta2, which is why that one
        // divides by a2 alone.
        const float a2x4 = 4.0f * s.den[0];
        if (! std::isfinite (a2x4) || std::fabs (a2x4) <= floatEpsilon)
            return std::nullopt;

        const float beta2 = s.num[0] / s.den[0];
        const float beta1 = 2.0f * s.num[1] / a2x4;
        const float beta0 = s.num[2] / a2x4;
        const float alpha1 = 2.0f * s.den[1] / a2x4;
        const float alpha0 = s.den[2] / a2x4;
        if (! std::isfinite (alpha1) || ! isPositive (alpha0))
            return std::nullopt;

        TptValues v {};
        // For the denominator 1, 1, 1 the steps give alpha1 = 0.5 and alpha0 = 0.25, hence g =
        // 0.5, k = 1 and d = 1 / 1.75.
        v.g = std::sqrt (alpha0);
        v.k = alpha1 / v.g;
        v.d = 1.0f / (1.0f + v.g * (v.g + v.k));
        v.gkd = (v.g + v.k) * v.d;
        v.mixLow = beta0 / alpha0;
        v.mixBand = beta1 / v.g;
        v.mixHigh = beta2;
        // g needs no test, being the root of a finite positive alpha0, but the divisions by g and
        // alpha0 can still overflow.
        if (! allFinite ({ v.k, v.d, v.gkd, v.mixLow, v.mixBand, v.mixHigh }))
            return std::nullopt;
        return v;
    }

    struct FirstOrderNormalised
    {
        float beta, gamma, epsilon;
    };

    std::optional<FirstOrderNormalised> normaliseFirstOrder (const AnalogSection& s) noexcept
    {
        const float a1 = s.den[0];
        if (! std::isfinite (a1) || std::fabs (a1) <= floatEpsilon)
            return std::nullopt;
        // With s = 2 S the section becomes (beta S + gamma) / (S + epsilon). epsilon must be
        // positive because both first-order conversions use it as g.
        const FirstOrderNormalised n { s.num[0] / a1, 0.5f * s.num[1] / a1, 0.5f * s.den[1] / a1 };
        if (! isPositive (n.epsilon) || ! std::isfinite (n.beta) || ! std::isfinite (n.gamma))
            return std::nullopt;
        return n;
    }

    /** J = g d and H = g^2 d written through theta = atan (g), which stay accurate as g grows. */
    struct HalfAngleTerms
    {
        float theta, j, h;
    };

    HalfAngleTerms halfAngleTerms (const float g, const float k) noexcept
    {
        const float theta = std::atan (g);
        const float s = std::sin (theta);
        // From g = tan (theta), g d = sin cos / (1 + k sin cos); doubling both parts gives sin (2
        // theta) / (2 + k sin (2 theta)). For g = k = 1 this yields j = h = 1/3, and g is never
        // squared.
        const float s2 = std::sin (2.0f * theta);
        const float denominator = k * s2 + 2.0f;
        return { theta, s2 / denominator, 2.0f * s * s / denominator };
    }
} // namespace

SvfCoefficients tptFromSecondOrderSection (const AnalogSection& section) noexcept
{
    if (const auto v = tptValuesFromSecondOrder (section))
        return makeKindZero (*v);
    return SvfCoefficients::passThrough();
}

SvfCoefficients tptFromFirstOrderSection (const AnalogSection& section) noexcept
{
    const auto n = normaliseFirstOrder (section);
    if (! n)
        return SvfCoefficients::passThrough();

    TptValues v {};
    v.g = n->epsilon;
    // k = 2 makes the denominator (S + g)^2, so the added factor (S + g) / (S + g) cancels and the
    // first-order response remains.
    v.k = 2.0f;
    v.d = 1.0f / (1.0f + v.g * (v.g + 2.0f));
    v.gkd = (v.g + 2.0f) * v.d;
    v.mixLow = n->gamma / n->epsilon;
    v.mixBand = (n->beta * n->epsilon + n->gamma) / n->epsilon;
    v.mixHigh = n->beta;
    if (! allFinite ({ v.g, v.d, v.gkd, v.mixLow, v.mixBand, v.mixHigh }))
        return SvfCoefficients::passThrough();
    return makeKindZero (v);
}

SvfCoefficients svfFromAnalogSection (const AnalogSection& section) noexcept
{
    // The fallback is an exact identity: with k = 0 and mixes 1, 0, 1 the numerator S^2 + g^2
    // equals the denominator.
    const TptValues v = tptValuesFromSecondOrder (section).value_or (TptValues { 1.0f, 0.0f, 0.5f, 0.5f, 1.0f, 0.0f, 1.0f });

    SvfCoefficients c = makeKindZero (v);
    c.structureKind = StructureKind::linearStateSpace;

    const auto [theta, j, h] = halfAngleTerms (v.g, v.k);
    const float dd = 1.0f - h - v.k * j; // = d
    // The numerator is mixHigh d (1 - z^-1)^2 + mixBand j (1 - z^-2) + mixLow h (1 + z^-1)^2,
    // collected by powers of z^-1. The denominator has the same form with weights 1, k, 1, and its
    // first coefficient d + k j + h is 1, so nothing is left to normalise.
    const float n0 = v.mixHigh * dd + v.mixBand * j + v.mixLow * h;
    const float n1 = 2.0f * (v.mixLow * h - v.mixHigh * dd);
    const float n2 = v.mixHigh * dd - v.mixBand * j + v.mixLow * h;
    const float d1 = 4.0f * h + 2.0f * v.k * j - 2.0f;
    const float d2 = 1.0f - 2.0f * v.k * j;
    c.discreteForm = { 0, 0, 0, 0, n2, n1, n0, 0, 0, 0, 0, d2, d1, 1 };
    c.stateSpace = computeSvfStateSpace (c);

    if (! allFinite ({ theta, n0, n1, n2, d1, d2 }))
        return SvfCoefficients::passThrough();
    for (const float x : c.stateSpace)
        if (! std::isfinite (x))
            return SvfCoefficients::passThrough();
    return c;
}

SvfCoefficients svfFromFirstOrderSection (const AnalogSection& section) noexcept
{
    const auto n = normaliseFirstOrder (section);
    if (! n)
        return SvfCoefficients::passThrough();
    const float e = n->epsilon;
    // This is the first-order section times (s + 2 e) / (s + 2 e). tptValuesFromSecondOrder() then
    // finds g = e and k = 2, the same values as tptFromFirstOrderSection().
    return svfFromAnalogSection (makeSecondOrderSection (n->beta, 2.0f * (n->beta * e + n->gamma), 4.0f * n->gamma * e,
                                                         1.0f, 4.0f * e, 4.0f * e * e));
}

SvfCoefficients tptFromBiquad (const DigitalBiquad& biquad) noexcept
{
    return tptFromPreciseBiquad (PreciseBiquad::from (biquad));
}

SvfCoefficients tptFromPreciseBiquad (const PreciseBiquad& bq) noexcept
{
    // p and m are the denominator at z = 1 and z = -1. In the state-variable form they equal 4 g^2
    // d and 4 d, so p / m gives g^2 and 4 / m gives 1 / d.
    const double p = 1.0 + bq.a1 + bq.a2;
    const double m = 1.0 - bq.a1 + bq.a2;
    if (! (std::isfinite (p) && std::isfinite (m) && p > 1.0e-12 && m > 1.0e-12))
        return SvfCoefficients::passThrough();

    const double g2 = p / m;
    if (! (std::isfinite (g2) && g2 > 0.0))
        return SvfCoefficients::passThrough();
    const double g = std::sqrt (g2);
    const double dd = 4.0 / m;
    // Solves 1 / d = 1 + g^2 + g k for k. k > 0 is the same condition as a2 < 1, so together with
    // p > 0 and m > 0 it demands poles inside the unit circle. For a1 = 0, a2 = 0.5: p = m = 1.5,
    // g = 1 and k = 2/3.
    const double k = (dd - 1.0 - g2) / g;
    if (! (std::isfinite (k) && k > 0.0))
        return SvfCoefficients::passThrough();

    const double big0 = dd * bq.b0;
    const double big1 = dd * bq.b1;
    const double big2 = dd * bq.b2;
    TptValues v {};
    v.g = static_cast<float> (g);
    v.k = static_cast<float> (k);
    v.mixLow = static_cast<float> ((big0 + big1 + big2) / (4.0 * g2));
    v.mixBand = static_cast<float> ((big0 - big2) / (2.0 * g));
    v.mixHigh = static_cast<float> ((big0 - big1 + big2) / 4.0);
    v.d = 1.0f / (1.0f + v.g * (v.g + v.k));
    v.gkd = (v.g + v.k) * v.d;
    // g and k are tested again because a positive double can round to zero in single precision.
    if (! allFinite ({ v.g, v.k, v.d, v.gkd, v.mixLow, v.mixBand, v.mixHigh }) || ! (v.g > 0.0f && v.k > 0.0f))
        return SvfCoefficients::passThrough();
    return makeKindZero (v);
}

std::array<float, 21> computeSvfStateSpace (const SvfCoefficients& c) noexcept
{
    const float k = c.k;
    [[maybe_unused]] const auto [theta, j, h] = halfAngleTerms (c.g, k);
    const float dd = 1.0f - h - k * j;

    // Output row in the integrator states (s1, s2) of the trapezoidal section, then in (q1, q2).
    const float e0 = c.mixLow * h + c.mixBand * j + c.mixHigh * dd;
    const float cs1 = c.mixLow * j + c.mixBand * dd - c.mixHigh * (j + k * dd);
    const float cs2 = c.mixLow * (1.0f - h) - c.mixBand * j - c.mixHigh * dd;

    std::array<float, 21> out {};
    out[0] = (k - 1.0f) * h + j;     // b1
    out[1] = h;                      // b2
    out[2] = -h - j;                 // a11
    out[3] = (k - 2.0f) * j;         // a12
    out[4] = j;                      // a21
    out[5] = -(k - 1.0f) * j - h;    // a22
    out[6] = e0;
    out[7] = cs1;
    // Since s1 = q1 - (k - 1) q2, the change of states moves part of the s1 weight onto q2.
    out[8] = cs2 - (k - 1.0f) * cs1;

    using ld = long double;
    const ld b1 = out[0], b2 = out[1];
    const ld phi11 = 1.0L + 2.0L * out[2], phi12 = 2.0L * out[3];
    const ld phi21 = 2.0L * out[4], phi22 = 1.0L + 2.0L * out[5];
    const ld c1 = out[7], c2 = out[8];

    // One-step successor of the output row: c Phi and c (2 b).
    const ld s1 = c1 * phi11 + c2 * phi21;
    const ld s2 = c1 * phi12 + c2 * phi22;
    const ld e1 = 2.0L * (c1 * b1 + c2 * b2);
    out[9] = static_cast<float> (e1);
    out[10] = static_cast<float> (s1);
    out[11] = static_cast<float> (s2);

    // The determinant of T, whose rows are the output row and its successor. For a flat response
    // (mixes 1, k, 1) cs1 and cs2 cancel to zero, and so does this.
    const ld detT = c1 * s2 - c2 * s1;
    const ld tracePhi = phi11 + phi22;
    const ld detPhi = phi11 * phi22 - phi12 * phi21;
    bool usable = std::isfinite (detT) && std::fabs (detT) > LDBL_MIN;
    std::array<ld, 9> derived {};
    if (usable)
    {
        const ld bz1 = 2.0L * (c1 * b1 + c2 * b2);
        const ld bz2 = 2.0L * (s1 * b1 + s2 * b2);
        derived = { bz1, bz2, -detPhi, tracePhi, s2 / detT, -c2 / detT, -s1 / detT, c1 / detT, detT };
        // The values are stored as floats, so one that is finite only in extended precision also
        // rejects the set.
        for (const ld x : derived)
            usable = usable && std::isfinite (x) && std::isfinite (static_cast<float> (x));
    }
    if (! usable)
        derived = { 1, 0, 0, 1, 0, 0, 1, 0, 0 };
    for (std::size_t i = 0; i < derived.size(); ++i)
        out[12 + i] = static_cast<float> (derived[i]);
    return out;
}
} // namespace core::dsp::modern_filter_detail
