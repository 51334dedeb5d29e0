#pragma once

#include "dsp/filters/design/SectionDesignCore.h"

#include <array>
#include <complex>
#include <cstddef>
#include <numbers>

/** The Landen-transformation routines behind both elliptic designers (single and double
    precision), written once over the sample type: each instance computes in its own type with
    the same order of operations. After Orfanidis, "Lecture notes on elliptic filter design"
    (2006). Nothing here allocates or throws. */
namespace core::dsp::modern_filter_detail::elliptic_core
{
/** sqrt (1 - k^2) as sqrt ((1 - k)(1 + k)), which keeps its digits for moduli near 1. */
template <typename Real>
[[nodiscard]] Real complementaryModulus (const Real k) noexcept
{
    return section_core::guardedRoot ((Real (1) - k) * (Real (1) + k));
}

/** v_0 = k and four descending Landen moduli v_n = (v_{n-1} / (1 + sqrt (1 - v_{n-1}^2)))^2. */
template <typename Real>
[[nodiscard]] std::array<Real, 5> landenSequence (const Real k) noexcept
{
    std::array<Real, 5> v { k, 0, 0, 0, 0 };
    for (std::size_t n = 1; n < v.size(); ++n)
    {
        const Real ratio = v[n - 1] / (Real (1) + complementaryModulus (v[n - 1]));
        v[n] = ratio * ratio;
    }
    return v;
}

/** K (k) = pi/2 prod (1 + v_n) over the four Landen moduli. */
template <typename Real>
[[nodiscard]] Real completeIntegral (const Real k) noexcept
{
    constexpr Real halfPi = Real (0.5) * std::numbers::pi_v<Real>;
    const auto v = landenSequence (k);
    return halfPi * (Real (1) + v[1]) * (Real (1) + v[2]) * (Real (1) + v[3]) * (Real (1) + v[4]);
}

/** acos (w) = -j log (w + j sqrt (1 - w^2)). */
template <typename Real>
[[nodiscard]] std::complex<Real> complexAcos (const std::complex<Real> w) noexcept
{
    const std::complex<Real> j (Real (0), Real (1));
    return -j * std::log (w + j * std::sqrt (std::complex<Real> (Real (1), Real (0)) - w * w));
}

/** A root mirrored into the left half-plane. */
template <typename Real>
[[nodiscard]] std::complex<Real> leftHalfPlane (const std::complex<Real> p) noexcept
{
    return p.real() > Real (0) ? std::complex<Real> (-p.real(), p.imag()) : p;
}

/** cd (u K, k) for complex u in units of the quarter period, by descending Landen steps from
    cos (u pi / 2); `cosine` is the designer's complex cosine. */
template <typename Real, typename Cosine>
[[nodiscard]] std::complex<Real> jacobiCd (const std::complex<Real> u, const Real k, Cosine&& cosine) noexcept
{
    constexpr Real halfPi = Real (0.5) * std::numbers::pi_v<Real>;
    const auto v = landenSequence (k);
    std::complex<Real> w = cosine (u * halfPi);
    for (std::size_t n = 4; n >= 1; --n)
        w = (Real (1) + v[n]) / (Real (1) / w + v[n] * w);
    return w;
}

/** The u (in units of K) with cd (u K, k) = w: ascending Landen steps and the complex arc cosine. */
template <typename Real>
[[nodiscard]] std::complex<Real> jacobiCdInverse (std::complex<Real> w, const Real k) noexcept
{
    constexpr Real twoOverPi = Real (2) / std::numbers::pi_v<Real>;
    const auto v = landenSequence (k);
    const std::complex<Real> one (Real (1), Real (0));
    for (std::size_t n = 1; n <= 4; ++n)
    {
        const std::complex<Real> scaled = v[n - 1] * w;
        w = Real (2) * w / ((Real (1) + v[n]) * (one + std::sqrt (one - scaled * scaled)));
    }
    return twoOverPi * complexAcos (w);
}

/** The modulus k1 of the degree equation K'(k1) / K(k1) = N K'(k) / K(k), by 64 halvings on
    [1e-9, 0.999999999] (the upper end rounds to 1 in single precision). */
template <typename Real>
[[nodiscard]] Real degreeModulus (const int order, const Real k) noexcept
{
    const Real target = static_cast<Real> (order) * completeIntegral (complementaryModulus (k)) / completeIntegral (k);
    Real lo (1.0e-9), hi (0.999999999);
    for (int i = 0; i < 64; ++i)
    {
        const Real mid = Real (0.5) * (lo + hi);
        if (completeIntegral (complementaryModulus (mid)) / completeIntegral (mid) > target)
            lo = mid;
        else
            hi = mid;
    }
    return Real (0.5) * (lo + hi);
}
} // namespace core::dsp::modern_filter_detail::elliptic_core
