#include "dsp/filters/eqkernel/EllipticFunctionsDouble.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using cd = std::complex<double>;

    double guardedRoot (const double x) noexcept
    {
        if (x < -1.0e-6)
            return std::nan ("");
        return x < 0.0 ? 0.0 : std::sqrt (x);
    }

    /** sqrt (1 - k^2) as sqrt ((1 - k)(1 + k)), which keeps its digits for moduli near 1. */
    double complementaryModulus (const double k) noexcept
    {
        return guardedRoot ((1.0 - k) * (1.0 + k));
    }

    std::array<double, 5> landenSequence (const double k) noexcept
    {
        std::array<double, 5> v { k, 0, 0, 0, 0 };
        for (std::size_t n = 1; n < v.size(); ++n)
        {
            const double ratio = v[n - 1] / (1.0 + complementaryModulus (v[n - 1]));
            v[n] = ratio * ratio;
        }
        return v;
    }

    double completeIntegral (const double k) noexcept
    {
        const auto v = landenSequence (k);
        return 0.5 * std::numbers::pi * (1.0 + v[1]) * (1.0 + v[2]) * (1.0 + v[3]) * (1.0 + v[4]);
    }

    cd complexAcos (const cd w) noexcept
    {
        const cd j (0.0, 1.0);
        return -j * std::log (w + j * std::sqrt (cd (1.0, 0.0) - w * w));
    }

    cd leftHalfPlane (const cd p) noexcept
    {
        return p.real() > 0.0 ? cd (-p.real(), p.imag()) : p;
    }
} // namespace

PreciseEllipticIntegrals ellipticIntegralKDouble (const double k) noexcept
{
    return { completeIntegral (k), completeIntegral (complementaryModulus (k)) };
}

cd jacobiCdDouble (const cd u, const double k) noexcept
{
    const auto v = landenSequence (k);
    cd w = std::cos (u * (0.5 * std::numbers::pi));
    for (std::size_t n = 4; n >= 1; --n)
        w = (1.0 + v[n]) / (1.0 / w + v[n] * w);
    return w;
}

cd jacobiComplexInverseDouble (cd w, const double k) noexcept
{
    const auto v = landenSequence (k);
    const cd one (1.0, 0.0);
    for (std::size_t n = 1; n <= 4; ++n)
    {
        const cd scaled = v[n - 1] * w;
        w = 2.0 * w / ((1.0 + v[n]) * (one + std::sqrt (one - scaled * scaled)));
    }
    return (2.0 / std::numbers::pi) * complexAcos (w);
}

double ellipticDegreeModulusDouble (const int order, const double k) noexcept
{
    const auto integrals = ellipticIntegralKDouble (k);
    const double target = static_cast<double> (order) * integrals.kPrime / integrals.k;
    double lo = 1.0e-9, hi = 0.999999999;
    for (int i = 0; i < 64; ++i)
    {
        const double mid = 0.5 * (lo + hi);
        const auto candidate = ellipticIntegralKDouble (mid);
        if (candidate.kPrime / candidate.k > target)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

double ellipticRippleFactorDouble (const double rippleDb) noexcept
{
    if (rippleDb >= 0.001)
        return std::sqrt (std::expm1 (rippleDb * std::numbers::ln10 / 10.0));
    constexpr double gp = 0.9998848773724686;
    return std::sqrt (1.0 / (gp * gp) - 1.0);
}

PrecisePrototypeRoots designEllipticPrototypeDouble (int order, const double modulus, const double rippleDb) noexcept
{
    order = std::clamp (order, 1, static_cast<int> (PrecisePrototypeRoots::capacity));
    const double epsilon = ellipticRippleFactorDouble (rippleDb);
    const double k1 = ellipticDegreeModulusDouble (order, modulus);
    const cd j (0.0, 1.0);
    // v0 = asn (j / eps, k1) / N with asn (w) = 1 - acd (w): with the inverse cd itself the poles
    // would stay on the j omega axis.
    const cd inverseSn = cd (1.0, 0.0) - jacobiComplexInverseDouble (j / epsilon, k1);
    const cd v0 = -j * inverseSn / static_cast<double> (order);

    PrecisePrototypeRoots roots;
    for (int i = 1; i < order; i += 2)
    {
        const double u = static_cast<double> (i) / static_cast<double> (order);
        const cd zero = j / (modulus * jacobiCdDouble (cd (u, 0.0), modulus));
        const cd pole = leftHalfPlane (j * jacobiCdDouble (cd (u, 0.0) - j * v0, modulus));
        roots.addZero (zero);
        roots.addZero (std::conj (zero));
        roots.addPole (pole);
        roots.addPole (std::conj (pole));
    }
    if ((order & 1) != 0)
    {
        // u = 1: cd (K) = 0 puts the zero at infinity and leaves one real pole.
        const cd pole = leftHalfPlane (j * jacobiCdDouble (cd (1.0, 0.0) - j * v0, modulus));
        roots.addPole (cd (pole.real(), 0.0));
    }
    return roots;
}
} // namespace core::dsp::modern_filter_detail
