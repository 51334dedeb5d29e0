#pragma once

#include <array>
#include <cstddef>

namespace core::dsp
{
/** The Langevin function L(z) = coth z - 1/z and its derivative L'(z) = 1/z^2 - 1/sinh^2 z on
    256 grid points z_k = k x 5/128 (0 to 9.9609375), each with cubic Hermite coefficients for
    the interval [z_k, z_k + 5/128), for the tape hysteresis model (Jiles-Atherton anhysteretic
    magnetisation, whose shape function is L).

    Both functions come from one rational form that needs no special case at z = 0: with
    d = z^2 and a polynomial P(d) such that sinh(z)/z ~ 1 + d P(d), q = 1 / (1 + d P(d)) ~ z / sinh z,
    L' = (d P + 2) P q^2 (= (1 - q^2) / d) and L = (1 - L') z / (sqrt (q^2 + d) + 1)
    (= (z coth z - 1) / z, since sqrt (q^2 + d) ~ z coth z). L is within 2e-7 of the exact
    function over the grid, L' within 1e-6 (its value at 0 is 2 x 0.16666715932).

    The table is filled once and then only read: `langevinTable` builds it under the guarded
    static initialisation of its first call (a prepare path), after which any thread reads it. */
struct LangevinRecord
{
    double value = 0.0;           ///< L (z_k)
    double slope = 0.0;           ///< L' (z_k) x step, by central difference
    double quadratic = 0.0;       ///< 3 D - 2 s_k - s_k+1, D = L (z_k + step) - L (z_k)
    double cubic = 0.0;           ///< s_k + s_k+1 - 2 D
    double derivative = 0.0;      ///< L' (z_k)
    double derivativeSlope = 0.0; ///< the same three coefficients for L'
    double derivativeQuadratic = 0.0;
    double derivativeCubic = 0.0;
};

static constexpr std::size_t langevinTableSize = 256;
static constexpr double langevinStep = 5.0 / 128.0;
static constexpr double langevinRange = langevinStep * static_cast<double> (langevinTableSize); ///< 10

using LangevinTable = std::array<LangevinRecord, langevinTableSize>;

/** L (z) and L' (z) as the table's rational form computes them, for any finite z. */
struct LangevinValue
{
    double value = 0.0;
    double derivative = 0.0;
};
[[nodiscard]] LangevinValue evaluateLangevinForm (double z) noexcept;

/** Fills every record. */
void buildLangevinTable (LangevinTable& table) noexcept;

/** The process-wide table, built on first use. */
[[nodiscard]] const LangevinTable& langevinTable();

/** Reads L and L' at z by Hermite interpolation in record k for z in [z_k, z_k + 5/128); the
    last record reaches z = 10. Arguments outside [0, 10] are held at the nearer end (NaN at 0),
    so that a read never leaves the table. */
[[nodiscard]] LangevinValue interpolateLangevin (const LangevinTable& table, double z) noexcept;
} // namespace core::dsp
