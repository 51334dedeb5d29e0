#include "dsp/filters/design/EllipticFunctions.h"

#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/FrequencyWarp.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using cf = std::complex<float>;
    constexpr float halfPi = 1.5707964f;
    constexpr float twoOverPi = 0.63661975f;
    constexpr int maximumOrder = 16;

    /** sqrt (1 - k^2) as sqrt ((1 - k)(1 + k)), which keeps its digits for moduli near 1. */
    float complementaryModulus (const float k) noexcept
    {
        return guardedSqrt ((1.0f - k) * (1.0f + k));
    }

    /** v_0 = k and four descending Landen moduli. */
    std::array<float, 5> landenSequence (const float k) noexcept
    {
        std::array<float, 5> v { k, 0, 0, 0, 0 };
        for (std::size_t n = 1; n < v.size(); ++n)
        {
            const float ratio = v[n - 1] / (1.0f + complementaryModulus (v[n - 1]));
            v[n] = ratio * ratio;
        }
        return v;
    }

    float completeIntegral (const float k) noexcept
    {
        const auto v = landenSequence (k);
        return halfPi * (1.0f + v[1]) * (1.0f + v[2]) * (1.0f + v[3]) * (1.0f + v[4]);
    }

    cf complexCos (const cf z) noexcept
    {
        return { std::cos (z.real()) * std::cosh (z.imag()), -std::sin (z.real()) * std::sinh (z.imag()) };
    }

    /** acos (w) = -j log (w + j sqrt (1 - w^2)). */
    cf complexAcos (const cf w) noexcept
    {
        const cf j (0.0f, 1.0f);
        return -j * std::log (w + j * std::sqrt (cf (1.0f, 0.0f) - w * w));
    }

    /** Zeros and poles of an even-order elliptic prototype for one modulus. */
    struct EllipticRootSet
    {
        std::array<cf, maximumOrder> zeros {};
        std::array<cf, maximumOrder> poles {};
        int count = 0;
    };

    cf leftHalfPlane (const cf p) noexcept
    {
        return p.real() > 0.0f ? cf (-p.real(), p.imag()) : p;
    }

    EllipticRootSet ellipticRoots (const int order, const float k, const float epsilon) noexcept
    {
        EllipticRootSet set;
        const float k1 = ellipticDegreeModulus (order, k);
        // v0 = asn (j / eps, k1) / N: with the inverse sn, not the inverse cd, the poles leave the
        // j omega axis for the left half-plane.
        const cf v0 = cf (0.0f, -1.0f) * jacobiComplexInverseSn (cf (0.0f, 1.0f / epsilon), k1) / static_cast<float> (order);
        const cf j (0.0f, 1.0f);
        for (int i = 1; i < order; i += 2)
        {
            const float u = static_cast<float> (i) / static_cast<float> (order);
            const cf zero = j / (k * jacobiCd (cf (u, 0.0f), k));
            const cf pole = leftHalfPlane (j * jacobiCd (cf (u, 0.0f) - j * v0, k));
            set.zeros[static_cast<std::size_t> (set.count)] = zero;
            set.poles[static_cast<std::size_t> (set.count)] = pole;
            ++set.count;
            set.zeros[static_cast<std::size_t> (set.count)] = std::conj (zero);
            set.poles[static_cast<std::size_t> (set.count)] = leftHalfPlane (std::conj (pole));
            ++set.count;
        }
        return set;
    }

    float smallestMagnitude (const EllipticRootSet& set) noexcept
    {
        float smallest = INFINITY;
        for (int i = 0; i < set.count; ++i)
            smallest = std::min (smallest, std::abs (set.zeros[static_cast<std::size_t> (i)]));
        return smallest;
    }
} // namespace

EllipticIntegrals ellipticIntegralK (const float k) noexcept
{
    return { completeIntegral (k), completeIntegral (complementaryModulus (k)) };
}

cf jacobiCd (const cf u, const float k) noexcept
{
    const auto v = landenSequence (k);
    cf w = complexCos (u * halfPi);
    for (std::size_t n = 4; n >= 1; --n)
        w = (1.0f + v[n]) / (1.0f / w + v[n] * w);
    return w;
}

cf jacobiComplexInverse (cf w, const float k) noexcept
{
    const auto v = landenSequence (k);
    const cf one (1.0f, 0.0f);
    for (std::size_t n = 1; n <= 4; ++n)
    {
        const cf scaled = v[n - 1] * w;
        w = 2.0f * w / ((1.0f + v[n]) * (one + std::sqrt (one - scaled * scaled)));
    }
    return twoOverPi * complexAcos (w);
}

cf jacobiComplexInverseSn (const cf w, const float k) noexcept
{
    return cf (1.0f, 0.0f) - jacobiComplexInverse (w, k);
}

float ellipticDegreeModulus (const int order, const float k) noexcept
{
    const auto integrals = ellipticIntegralK (k);
    const float target = static_cast<float> (order) * integrals.kPrime / integrals.k;
    float lo = 1.0e-9f, hi = 1.0f;
    for (int i = 0; i < 64; ++i)
    {
        const float mid = 0.5f * (lo + hi);
        const auto candidate = ellipticIntegralK (mid);
        if (candidate.kPrime / candidate.k > target)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5f * (lo + hi);
}

float ellipticRippleFactor (const float rippleDb) noexcept
{
    // 1 / Gp^2 - 1 = 10^(r/10) - 1, through expm1 so that small ripples stay accurate.
    if (rippleDb >= 0.001f)
        return std::sqrt (std::expm1 (rippleDb * 0.23025851f));
    constexpr double gp = 0.9998849;
    return static_cast<float> (std::sqrt (1.0 / (gp * gp) - 1.0));
}

PrototypeRoots ellipticSecondOrderRoots (const float k, const float epsilon) noexcept
{
    const auto set = ellipticRoots (2, k, epsilon);
    PrototypeRoots roots;
    roots.zeros = { set.zeros[0], set.zeros[1] };
    roots.poles = { set.poles[0], set.poles[1] };
    roots.zeroCount = 2;
    roots.poleCount = 2;
    return roots;
}

float designEllipticPrototype (int order, const float rippleDb, const float selectivity) noexcept
{
    order = std::clamp (order + (order & 1), 2, maximumOrder);
    const float s = limited (selectivity, 1.05f, 32.0f);
    const float epsilon = ellipticRippleFactor (rippleDb);

    float lo = 0.0001f, hi = 0.999f;
    for (int step = 0; step < 56; ++step)
    {
        const float mid = 0.5f * (lo + hi);
        const auto set = ellipticRoots (order, mid, epsilon);
        const std::span<const cf> zeros (set.zeros.data(), static_cast<std::size_t> (set.count));
        const std::span<const cf> poles (set.poles.data(), static_cast<std::size_t> (set.count));

        const float smallestZero = smallestMagnitude (set);
        float a = 1.0e-6f, b = std::max (0.001f, smallestZero);
        for (int i = 0; i < 72; ++i)
        {
            const float m = std::sqrt (a * b);
            if (prototypeMagnitude (zeros, poles, m) > 0.70710677f)
                a = m;
            else
                b = m;
        }
        const float f3 = std::sqrt (a * b);

        if (smallestZero / f3 > s)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5f * (lo + hi);
}
} // namespace core::dsp::modern_filter_detail
