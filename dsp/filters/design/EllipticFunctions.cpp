/*
 * Evaluates elliptic integrals and Jacobi functions in single precision and builds elliptic
 * lowpass prototypes from them. The integral and Jacobi entry points forward to the templates of
 * elliptic_core, while ellipticRoots() combines them with the degree equation into conjugate pairs
 * of zeros and poles. designEllipticPrototype() calls ellipticRoots() once per bisection step to
 * find a modulus; ellipticSecondOrderRoots() turns a modulus and a ripple factor into roots. No
 * state is kept between calls.
 */
#include "dsp/filters/design/EllipticFunctions.h"

#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/EllipticCore.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using cf = std::complex<float>;
    constexpr int maximumOrder = 16;

    cf complexCos (const cf z) noexcept
    {
        return { std::cos (z.real()) * std::cosh (z.imag()), -std::sin (z.real()) * std::sinh (z.imag()) };
    }

    /** Zeros and poles of an even-order elliptic prototype for one modulus. */
    struct EllipticRootSet
    {
        std::array<cf, maximumOrder> zeros {};
        std::array<cf, maximumOrder> poles {};
        int count = 0;
    };

    using elliptic_core::leftHalfPlane;

    // The order must be even and at most maximumOrder, which both callers ensure: the loop visits
    // u = 1/N, 3/N and so on and writes two entries per turn, so count ends equal to the order.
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
            // Zeros lie on the j omega axis beyond the pass band: for order 2 and k = 0.5, u is
            // 0.5, cd is about 0.732 and the zero about 2.73j.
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
        // std::min keeps its first argument when the second is NaN, so NaN magnitudes are skipped;
        // with no usable zero the result is infinity.
        float smallest = INFINITY;
        for (int i = 0; i < set.count; ++i)
            smallest = std::min (smallest, std::abs (set.zeros[static_cast<std::size_t> (i)]));
        return smallest;
    }
} // namespace

EllipticIntegrals ellipticIntegralK (const float k) noexcept
{
    return { elliptic_core::completeIntegral (k), elliptic_core::completeIntegral (elliptic_core::complementaryModulus (k)) };
}

cf jacobiCd (const cf u, const float k) noexcept
{
    return elliptic_core::jacobiCd (u, k, complexCos);
}

cf jacobiComplexInverse (const cf w, const float k) noexcept
{
    return elliptic_core::jacobiCdInverse (w, k);
}

cf jacobiComplexInverseSn (const cf w, const float k) noexcept
{
    return cf (1.0f, 0.0f) - jacobiComplexInverse (w, k);
}

float ellipticDegreeModulus (const int order, const float k) noexcept
{
    return elliptic_core::degreeModulus (order, k);
}

float ellipticRippleFactor (const float rippleDb) noexcept
{
    // 1 / Gp^2 - 1 = 10^(r/10) - 1, through expm1 so that small ripples stay accurate.
    if (rippleDb >= 0.001f)
        return std::sqrt (std::expm1 (rippleDb * 0.23025851f));
    // Ripples below 0.001 dB, zero and NaN included, share one gain, which gives an epsilon of
    // about 0.0152 and keeps 1 / epsilon in ellipticRoots() finite.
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
    // Odd orders go up to the next even one before the clamp: 3 becomes 4, and 17 becomes 18 and
    // then 16.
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
        // The magnitude is zero at the smallest transmission zero, so the half-power crossing lies
        // below it and that zero can close the bracket.
        const float f3 = section_core::halfPowerBisection (zeros, poles, 1.0e-6f, std::max (0.001f, smallestZero), 72);

        // A larger modulus pulls the zeros towards the pass band and lowers the ratio, so a ratio
        // still above s moves lo up.
        if (smallestZero / f3 > s)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5f * (lo + hi);
}
} // namespace core::dsp::modern_filter_detail
