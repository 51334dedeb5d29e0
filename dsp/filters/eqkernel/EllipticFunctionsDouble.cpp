/*
 * Supplies the double-precision forms of the shared elliptic routines and builds an analog lowpass
 * prototype from them. The ripple fixes epsilon, the degree equation turns order and modulus into
 * k1, and the inverse cd of j / epsilon under k1 gives the pole shift v0. The design then walks
 * the odd steps u = i / N, evaluating cd at u for the zeros and at u - j v0 for the poles. No
 * state is kept between calls.
 */
#include "dsp/filters/eqkernel/EllipticFunctionsDouble.h"

#include "dsp/filters/design/EllipticCore.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using cd = std::complex<double>;

    using elliptic_core::leftHalfPlane;
} // namespace

PreciseEllipticIntegrals ellipticIntegralKDouble (const double k) noexcept
{
    return { elliptic_core::completeIntegral (k), elliptic_core::completeIntegral (elliptic_core::complementaryModulus (k)) };
}

cd jacobiCdDouble (const cd u, const double k) noexcept
{
    return elliptic_core::jacobiCd (u, k, [] (const cd z) { return std::cos (z); });
}

cd jacobiComplexInverseDouble (const cd w, const double k) noexcept
{
    return elliptic_core::jacobiCdInverse (w, k);
}

double ellipticDegreeModulusDouble (const int order, const double k) noexcept
{
    return elliptic_core::degreeModulus (order, k);
}

double ellipticRippleFactorDouble (const double rippleDb) noexcept
{
    // A NaN ripple also fails this test and takes the fixed Gp, which corresponds to 0.001 dB, so
    // epsilon stays at or above about 0.0152 and j / epsilon cannot blow up.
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
    // Order 5 runs i = 1 and 3, storing four zeros and four poles; the odd-order branch below then
    // adds the fifth pole.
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
