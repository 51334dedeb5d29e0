#pragma once

#include "dsp/filters/design/AnalogEvaluation.h"

#include <complex>

namespace core::dsp::modern_filter_detail
{
/** The complete elliptic integrals K (k) and K' = K (sqrt (1 - k^2)) of a modulus k. */
struct EllipticIntegrals
{
    float k = 0.0f;
    float kPrime = 0.0f;
};

/** Complete elliptic integrals by four descending Landen steps
    v_0 = k, v_n = (v_{n-1} / (1 + sqrt (1 - v_{n-1}^2)))^2, K = pi/2 prod (1 + v_n).
    A modulus beyond 1 (a radicand below -1e-6) gives NaN. */
[[nodiscard]] EllipticIntegrals ellipticIntegralK (float k) noexcept;

/** The Jacobi elliptic function cd (u K, k) for complex u (u in units of the quarter period K),
    by descending Landen transformations of cos (u pi / 2). After Orfanidis, "Lecture notes on
    elliptic filter design" (2006). */
[[nodiscard]] std::complex<float> jacobiCd (std::complex<float> u, float k) noexcept;

/** The inverse of jacobiCd(): the u (in units of K) with cd (u K, k) = w, by ascending Landen
    transformations and the complex arc cosine. */
[[nodiscard]] std::complex<float> jacobiComplexInverse (std::complex<float> w, float k) noexcept;

/** The inverse Jacobi sn in units of K: sn (u K, k) = w for u = 1 - jacobiComplexInverse (w, k),
    since sn (u K) = cd ((1 - u) K). */
[[nodiscard]] std::complex<float> jacobiComplexInverseSn (std::complex<float> w, float k) noexcept;

/** The modulus k1 = eps / sqrt (10^(A/10) - 1) that the degree equation
    K'(k1) / K(k1) = N K'(k) / K(k) gives for a modulus k and an even order N (64 halvings). */
[[nodiscard]] float ellipticDegreeModulus (int order, float k) noexcept;

/** The ripple factor eps = sqrt (1 / Gp^2 - 1) of a pass-band ripple in dB, with
    Gp = 10^(-rippleDb / 20) (0.9998849 for ripples below 0.001 dB). */
[[nodiscard]] float ellipticRippleFactor (float rippleDb) noexcept;

/** The zeros and the left-half-plane poles of the second-order elliptic lowpass prototype
    with modulus k and ripple factor eps, pass band ending at 1 rad/s (not normalised). */
[[nodiscard]] PrototypeRoots ellipticSecondOrderRoots (float k, float epsilon) noexcept;

/** The modulus k of an elliptic lowpass of even order N (2 to 16) whose smallest stop-band zero
    lies at `selectivity` times its -3 dB frequency (selectivity limited to [1.05, 32]), by 56
    bisection steps over [0.0001, 0.999]. */
[[nodiscard]] float designEllipticPrototype (int order, float rippleDb, float selectivity) noexcept;
} // namespace core::dsp::modern_filter_detail
