#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>

namespace core::dsp::modern_filter_detail
{
/** The zeros and poles of an analog lowpass prototype of up to eighth order (double precision). */
struct PrecisePrototypeRoots
{
    static constexpr std::size_t capacity = 8;

    std::array<std::complex<double>, capacity> zeros {};
    std::array<std::complex<double>, capacity> poles {};
    std::size_t zeroCount = 0;
    std::size_t poleCount = 0;

    [[nodiscard]] std::span<const std::complex<double>> zeroSpan() const noexcept { return { zeros.data(), zeroCount }; }
    [[nodiscard]] std::span<const std::complex<double>> poleSpan() const noexcept { return { poles.data(), poleCount }; }

    void addZero (std::complex<double> z) noexcept
    {
        if (zeroCount < capacity)
            zeros[zeroCount++] = z;
    }

    void addPole (std::complex<double> p) noexcept
    {
        if (poleCount < capacity)
            poles[poleCount++] = p;
    }
};

/** K (k) and K' = K (sqrt (1 - k^2)). */
struct PreciseEllipticIntegrals
{
    double k = 0.0;
    double kPrime = 0.0;
};

/** The double-precision instances of the elliptic routines (the same code as the
    single-precision ones, dsp/filters/design/EllipticCore.h): complete integrals by four
    descending Landen steps, the Jacobi cd function and its inverse in units of the quarter
    period (after Orfanidis, "Lecture notes on elliptic filter design", 2006). A modulus beyond 1
    gives NaN. None allocates or throws; they run on whichever thread designs. */
[[nodiscard]] PreciseEllipticIntegrals ellipticIntegralKDouble (double k) noexcept;
[[nodiscard]] std::complex<double> jacobiCdDouble (std::complex<double> u, double k) noexcept;
[[nodiscard]] std::complex<double> jacobiComplexInverseDouble (std::complex<double> w, double k) noexcept;

/** The modulus k1 of the degree equation K'(k1) / K(k1) = N K'(k) / K(k), by 64 halvings on
    [1e-9, 0.999999999]. */
[[nodiscard]] double ellipticDegreeModulusDouble (int order, double k) noexcept;

/** sqrt (1 / Gp^2 - 1) with Gp = 10^(-rippleDb / 20), or Gp = 0.9998848773724686 below 0.001 dB. */
[[nodiscard]] double ellipticRippleFactorDouble (double rippleDb) noexcept;

/** The elliptic lowpass prototype of order 1 .. 8 for one modulus: zeros j / (k cd (u_i K)) with
    their conjugates and left-half-plane poles j cd ((u_i - j v0) K), u_i = i / N for odd i, and
    for odd orders the real pole at u = 1. Pass band ending at 1 rad/s, not normalised. */
[[nodiscard]] PrecisePrototypeRoots designEllipticPrototypeDouble (int order, double modulus, double rippleDb) noexcept;
} // namespace core::dsp::modern_filter_detail
