#pragma once

#include "dsp/filters/design/FilterDesignSpec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>

/** The steps that the single-precision section designer (AnalogSection, PrototypeRoots) and the
    double-precision EQ section designer (PreciseAnalogSection, PrecisePrototypeRoots) share,
    written once over the sample type. Each instance computes in its own type with the same
    order of operations, so the float designers keep computing in float and the double ones in
    double. Nothing here allocates or throws. */
namespace core::dsp::modern_filter_detail::section_core
{
/** The coefficient type of a section record (float for AnalogSection, double for the precise one). */
template <typename Section>
using SampleOf = typename decltype (Section::num)::value_type;

/** sqrt (x), with radicands down to -1e-6 (rounding) taken as 0 and anything below that NaN. */
template <typename Real>
[[nodiscard]] Real guardedRoot (const Real x) noexcept
{
    if (x < Real (-1.0e-6))
        return std::numeric_limits<Real>::quiet_NaN();
    if (x < Real (0))
        return Real (0);
    return std::sqrt (x);
}

/** max (x, floor), with NaN giving floor. */
template <typename Real>
[[nodiscard]] Real atLeastOf (const Real x, const Real floor) noexcept
{
    return x > floor ? x : floor;
}

template <typename Section>
[[nodiscard]] constexpr Section secondOrder (const SampleOf<Section> b2, const SampleOf<Section> b1, const SampleOf<Section> b0,
                                             const SampleOf<Section> a2, const SampleOf<Section> a1, const SampleOf<Section> a0) noexcept
{
    return { 2, { b2, b1, b0 }, { a2, a1, a0 } };
}

/** The classic second-order analog section of a response type (types outside 1 .. 9 are
    lowpass) at the analog frequency w, a = 10^(gainDb / 40), q floored at 1e-6. */
template <typename Section>
[[nodiscard]] Section classicSecondOrder (const std::int32_t responseType, const SampleOf<Section> w,
                                          const SampleOf<Section> q, const SampleOf<Section> gainDb) noexcept
{
    using Real = SampleOf<Section>;
    const Real bigA = std::pow (Real (10), gainDb / Real (20));
    const Real a = std::sqrt (bigA);
    const Real r = std::sqrt (a);
    const Real qq = atLeastOf (q, Real (1.0e-6));
    const Real w2 = w * w;
    const Real wq = w / qq;
    const Real one (1), zero (0);

    switch (responseType >= 1 && responseType <= 9 ? responseType : ResponseType::lowpass)
    {
        case ResponseType::highpass:        return secondOrder<Section> (one, zero, zero, one, wq, w2);
        case ResponseType::bandpass:
        case ResponseType::bandpassVariant: return secondOrder<Section> (zero, wq, zero, one, wq, w2);
        case ResponseType::notch:           return secondOrder<Section> (one, zero, w2, one, wq, w2);
        case ResponseType::bell:
        case ResponseType::bellVariant:     return secondOrder<Section> (one, a * wq, w2, one, w / (a * qq), w2);
        case ResponseType::lowShelf:        return secondOrder<Section> (one, r * wq, a * w2, one, w / (r * qq), w2 / a);
        case ResponseType::highShelf:       return secondOrder<Section> (bigA, a * r * wq, a * w2, one, r * wq, a * w2);
        case ResponseType::allpass:         return secondOrder<Section> (one, -wq, w2, one, wq, w2);
        default:                            return secondOrder<Section> (zero, zero, w2, one, wq, w2);
    }
}

/** One polynomial p2 s^2 + p1 s + p0 of the second-order warp correction with the constant c.
    Only |p1'| is fixed by the magnitude; keeping the sign keeps non-minimum-phase numerators
    (the allpass above all) what they were. */
template <typename Real>
void warpCorrectPolynomial (Real& p2, Real& p1, const Real p0, const Real c) noexcept
{
    const Real cp0MinusP2 = c * p0 - p2;
    const Real newP2 = guardedRoot (c * p1 * p1 + cp0MinusP2 * cp0MinusP2);
    const Real newP1 = guardedRoot (p1 * p1 + Real (2) * p0 * (cp0MinusP2 + newP2));
    p2 = newP2;
    p1 = std::copysign (newP1, p1);
}

/** The first-order warp correction in place: the leading coefficient of both polynomials
    p1 s + p0 becomes sign (p1) sqrt (p1^2 + c p0^2). */
template <typename Section>
void warpCorrectFirstOrder (Section& s, const SampleOf<Section> c) noexcept
{
    for (auto* poly : { &s.num, &s.den })
    {
        const auto p1 = (*poly)[0];
        const auto p0 = (*poly)[1];
        (*poly)[0] = std::copysign (guardedRoot (p1 * p1 + c * p0 * p0), p1);
    }
}

/** The second-order warp correction of both polynomials in place. */
template <typename Section>
void warpCorrectSecondOrder (Section& s, const SampleOf<Section> c) noexcept
{
    warpCorrectPolynomial (s.num[0], s.num[1], s.num[2], c);
    warpCorrectPolynomial (s.den[0], s.den[1], s.den[2], c);
}

/** The peak-magnitude estimate of a section: the largest finite one of its magnitudes near DC,
    at its natural frequency, half and twice that, towards infinity and at omega (1 if none).
    `magnitude (section, w)` is the designer's own |H (j w)|. */
template <typename Section, typename Magnitude>
[[nodiscard]] SampleOf<Section> referenceGain (const Section& s, const SampleOf<Section> omega, Magnitude&& magnitude) noexcept
{
    using Real = SampleOf<Section>;
    const Real tiny (1.0e-8);
    Real natural (1);
    if (s.order == 1)
    {
        if (std::fabs (s.den[0]) > Real (1.0e-12))
            natural = std::fabs (s.den[1] / s.den[0]);
    }
    else if (s.den[2] > Real (0) && s.den[0] > Real (0))
    {
        natural = std::sqrt (s.den[2] / s.den[0]);
    }
    if (! (natural >= tiny))
        natural = std::isfinite (natural) ? tiny : Real (1);

    Real best (-1);
    const auto consider = [&best] (const Real value) {
        if (std::isfinite (value))
            best = std::max (best, value);
    };
    consider (magnitude (s, tiny));
    consider (magnitude (s, natural));
    consider (magnitude (s, std::max (tiny, Real (0.5) * natural)));
    consider (magnitude (s, std::max (tiny, Real (2) * natural)));
    // The leading coefficients sit first for both orders: the high-frequency ratio.
    if (std::fabs (s.den[0]) > Real (1.0e-20))
        consider (std::fabs (s.num[0] / s.den[0]));
    if (omega > Real (0))
        consider (magnitude (s, std::max (omega, tiny)));
    return best >= Real (0) ? best : Real (1);
}

template <typename Section>
[[nodiscard]] SampleOf<Section> dcGain (const Section& s) noexcept
{
    using Real = SampleOf<Section>;
    const Real a0 = s.order == 1 ? s.den[1] : s.den[2];
    const Real b0 = s.order == 1 ? s.num[1] : s.num[2];
    return std::fabs (a0) > Real (1.0e-12) ? b0 / a0 : Real (1);
}

template <typename Section>
void scaleNumerator (Section& s, const SampleOf<Section> factor) noexcept
{
    for (auto& b : s.num)
        b *= factor;
}

/** Scales the numerators of a cascade so that it has unity gain at its reference: the leading
    coefficient (high frequencies) for a highpass, |H| at w for a band-pass, the DC gain
    otherwise, each falling back on the other when it is (nearly) zero. The scale is spread as
    equal roots over the sections with its sign on the first; a scale too small or too large to
    spread goes to the first section alone. `magnitude (section, w)` is the designer's |H (j w)|. */
template <typename Section, typename Magnitude>
void normaliseCascadeGain (const std::span<Section> sections, const std::int32_t type, const SampleOf<Section> w,
                           Magnitude&& magnitude) noexcept
{
    using Real = SampleOf<Section>;
    const auto product = [sections] (auto&& term) {
        Real p (1);
        for (const auto& s : sections)
            p *= term (s);
        return p;
    };
    const auto leading = [&] { return product ([] (const Section& s) { return s.num[0]; }); };
    const auto dc = [&] { return product ([] (const Section& s) { return dcGain (s); }); };
    const auto centre = [&] {
        const Real at = std::max (w, Real (1.0e-8));
        return product ([at, &magnitude] (const Section& s) { return magnitude (s, at); });
    };
    const Real floor (1.0e-12);

    Real reference (1);
    if (type == ResponseType::highpass)
    {
        reference = leading();
        if (! (std::fabs (reference) > floor))
            reference = dc();
    }
    else
    {
        reference = type == ResponseType::bandpass ? centre() : dc();
        if (! (std::fabs (reference) > floor))
            reference = leading();
    }
    if (! (std::fabs (reference) > floor))
        reference = Real (1);

    const Real scale = Real (1) / reference;
    if (! std::isfinite (scale) || sections.empty())
        return;
    if (std::fabs (scale) <= Real (1.0e-30))
    {
        scaleNumerator (sections[0], scale);
        return;
    }
    const Real root = std::pow (std::fabs (scale), Real (1) / static_cast<Real> (sections.size()));
    if (! std::isnormal (root))
    {
        scaleNumerator (sections[0], scale);
        return;
    }
    for (auto& s : sections)
        scaleNumerator (s, root);
    if (scale < Real (0))
        scaleNumerator (sections[0], Real (-1));
}

/** The quality of a section's poles (0.5 for a first-order one). */
template <typename Section>
[[nodiscard]] SampleOf<Section> poleQuality (const Section& s) noexcept
{
    if (s.order == 1)
        return SampleOf<Section> (0.5);
    return std::sqrt (s.den[2] * s.den[0]) / std::fabs (s.den[1]);
}

template <typename Section>
[[nodiscard]] SampleOf<Section> naturalFrequency (const Section& s) noexcept
{
    return s.order == 1 ? std::fabs (s.den[1] / s.den[0]) : std::sqrt (s.den[2] / s.den[0]);
}

/** -1 when a is clearly smaller, 1 when clearly larger, 0 within a relative 1e-6. */
template <typename Real>
[[nodiscard]] int compareClearly (const Real a, const Real b) noexcept
{
    constexpr Real tieRatio = static_cast<Real> (1.0 - 1.0e-6);
    if (a < b * tieRatio)
        return -1;
    if (b < a * tieRatio)
        return 1;
    return 0;
}

/** The order the designers give two sections: by reference gain at omega, then by pole quality,
    then by natural frequency, each only where they clearly differ. Negative when a comes first,
    0 when nothing tells them apart. `gain (section, omega)` is the designer's reference gain. */
template <typename Section, typename Gain>
[[nodiscard]] int compareSections (const Section& a, const Section& b, const SampleOf<Section> omega, Gain&& gain) noexcept
{
    int order = compareClearly (gain (a, omega), gain (b, omega));
    if (order == 0)
        order = compareClearly (poleQuality (a), poleQuality (b));
    if (order == 0)
        order = compareClearly (naturalFrequency (a), naturalFrequency (b));
    return order;
}

/** The shelf a lowpass section of a cascade of `count` becomes: its natural frequency and quality
    kept, the gain shared evenly (a = 10^(gainDb / (40 count))). */
template <typename Section>
[[nodiscard]] Section shelfFromSection (const Section& section, const std::int32_t type, const SampleOf<Section> gainDb,
                                        const std::size_t count) noexcept
{
    using Real = SampleOf<Section>;
    const Real a = std::sqrt (std::pow (Real (10), gainDb / (Real (20) * static_cast<Real> (count))));
    const bool firstOrder = section.order == 1;
    const Real omega = firstOrder ? section.den[1] : std::sqrt (section.den[2]);
    const Real q = atLeastOf (firstOrder ? Real (0.5) : omega / atLeastOf (section.den[1], Real (1.0e-6)), Real (1.0e-6));
    if (type == ResponseType::highShelf)
    {
        const Real t = std::sqrt (a) * omega;
        return secondOrder<Section> (a * a, (a / q) * t, t * t, Real (1), t / q, t * t);
    }
    const Real t = omega / std::sqrt (a);
    return secondOrder<Section> (Real (1), (a / q) * t, a * a * t * t, Real (1), t / q, t * t);
}

/** |H (j omega)| of a zero / pole set normalised to 1 at DC. */
template <typename Real>
[[nodiscard]] Real normalisedMagnitude (const std::span<const std::complex<Real>> zeros,
                                        const std::span<const std::complex<Real>> poles, const Real omega) noexcept
{
    using Complex = std::complex<Real>;
    const Complex jw (Real (0), omega);
    Complex h (Real (1), Real (0));
    for (const Complex& z : zeros)
        h *= (jw - z) / (-z);
    for (const Complex& p : poles)
        h *= (-p) / (jw - p);
    return std::abs (h);
}

/** The frequency in [lo, hi] where normalisedMagnitude() falls through 1 / sqrt 2, by `steps`
    bisection steps with the geometric midpoint. */
template <typename Real>
[[nodiscard]] Real halfPowerBisection (const std::span<const std::complex<Real>> zeros, const std::span<const std::complex<Real>> poles,
                                       Real lo, Real hi, const int steps) noexcept
{
    constexpr Real halfPower = std::numbers::sqrt2_v<Real> / Real (2);
    for (int i = 0; i < steps; ++i)
    {
        const Real mid = std::sqrt (lo * hi);
        if (normalisedMagnitude (zeros, poles, mid) > halfPower)
            lo = mid;
        else
            hi = mid;
    }
    return std::sqrt (lo * hi);
}

/** Divides every zero and pole of a root set by a frequency. */
template <typename Roots, typename Real>
void scaleRootSet (Roots& roots, const Real divisor) noexcept
{
    for (std::size_t i = 0; i < roots.zeroCount; ++i)
        roots.zeros[i] /= divisor;
    for (std::size_t i = 0; i < roots.poleCount; ++i)
        roots.poles[i] /= divisor;
}

/** Fills a root set from a cached prototype (as many roots as both hold). */
template <typename Roots, typename Cache>
void restoreCachedRoots (const Cache& cache, Roots& roots) noexcept
{
    roots.zeroCount = std::min (cache.zeroCount, roots.zeros.size());
    roots.poleCount = std::min (cache.poleCount, roots.poles.size());
    std::copy_n (cache.zeros.begin(), roots.zeroCount, roots.zeros.begin());
    std::copy_n (cache.poles.begin(), roots.poleCount, roots.poles.begin());
}

/** The roots of the reverse Bessel polynomial of degree n (1 .. Capacity) by 96 sweeps of the
    Durand-Kerner (Weierstrass) iteration in extended precision, in z[0 .. n). */
template <std::size_t Capacity>
void reverseBesselRoots (const int n, std::array<std::complex<long double>, Capacity>& z) noexcept
{
    using Complex = std::complex<long double>;
    const auto factorial = [] (const int m) {
        long double f = 1.0L;
        for (int i = 2; i <= m; ++i)
            f *= static_cast<long double> (i);
        return f;
    };
    std::array<long double, Capacity + 1> coefficient {}; // a_0 .. a_n, a_n = 1
    for (int k = 0; k <= n; ++k)
        coefficient[static_cast<std::size_t> (k)] = factorial (2 * n - k)
                                                    / (std::pow (2.0L, static_cast<long double> (n - k)) * factorial (k) * factorial (n - k));

    const auto polynomial = [&] (const Complex x) {
        Complex value (0.0L, 0.0L);
        for (int k = n; k >= 0; --k)
            value = value * x + coefficient[static_cast<std::size_t> (k)];
        return value / coefficient[static_cast<std::size_t> (n)];
    };

    z = {};
    for (int k = 0; k < n; ++k)
        z[static_cast<std::size_t> (k)] = std::polar (0.4L, 2.0L * std::numbers::pi_v<long double> * k / n + 0.17L);

    for (int sweep = 0; sweep < 96; ++sweep)
    {
        for (int i = 0; i < n; ++i)
        {
            Complex product (1.0L, 0.0L);
            for (int j = 0; j < n; ++j)
                if (j != i)
                    product *= z[static_cast<std::size_t> (i)] - z[static_cast<std::size_t> (j)];
            if (std::abs (product) > 1.0e-20L)
                z[static_cast<std::size_t> (i)] -= polynomial (z[static_cast<std::size_t> (i)]) / product;
        }
    }
}
} // namespace core::dsp::modern_filter_detail::section_core
