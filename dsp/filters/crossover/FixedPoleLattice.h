#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>

namespace core::dsp
{
/** The output taps of a FixedPoleLattice for one response: y = directGain x + sum tap_i w_i. */
struct FixedPoleTaps
{
    std::array<float, 8> taps {};
    float directGain = 0.0f;
};

/** An eighth-order IIR filter with fixed poles and a variable numerator: a normalised lattice
    (A. H. Gray and J. D. Markel, "A normalized digital filter structure", IEEE Trans. Acoust.,
    Speech, Signal Process. 23, 1975) whose eight states feed output taps. With reflection coefficients k_i
    and normalisations m_i = sqrt(1 - k_i^2), stage i turns the forward signal v_{i+1} and its
    backward state w_i into v_i = m_i v_{i+1} - k_i w_i and the next backward state
    w_{i+1} <- k_i v_{i+1} + m_i w_i (w_0 <- v_0), with v_8 the input. In z-domain terms, with
    Z_0 = z^-1, r_i = m_i / (1 + k_i Z_i), q_i = Z_i r_i and Z_{i+1} = z^-1 (k_i + m_i q_i), state
    w_i is the input through q_i times every r_j above it, so each path shares the denominator
    A(z) and any numerator is reached by eight taps and a direct gain.

    The poles come from design(), which rejects a denominator that the single-precision lattice
    cannot realise faithfully; the taps for a numerator come from solveTaps(). The coefficients
    run in single precision, and the taps are solved against the denominator that those rounded
    coefficients realise, so the numerator is met exactly whatever the rounding did to the poles.

    design runs on its owner's configuration path, the rest on the audio thread; nothing
    allocates. */
class FixedPoleLattice
{
public:
    static constexpr int order = 8;
    /** Coefficients of z^0 .. z^-8. */
    using Polynomial = std::array<double, order + 1>;

    struct State
    {
        std::array<float, order> w {};
        void clear() noexcept { w.fill (0.0f); }
    };

    /** Derives the lattice for the denominator (leading coefficient 1) and checks it. Returns
        (and keeps) whether the realisation is valid; an invalid lattice realises nothing. */
    bool design (const Polynomial& denominator) noexcept;

    [[nodiscard]] bool isValid() const noexcept { return valid; }

    /** Taps realising directGain N(z) / A(z) for a numerator with leading coefficient 1. False,
        with `out` untouched, when the lattice is not valid or a tap would exceed 1e8 in magnitude
        or not be finite. */
    [[nodiscard]] bool solveTaps (const Polynomial& numerator, double directGain, FixedPoleTaps& out) const noexcept;

    /** One sample: the output from the old states, then the lattice step from the top stage
        down. Every sum of two products is one fused multiply-add (the first product unrounded),
        so the result does not depend on how the including file lets the compiler contract. */
    [[nodiscard]] float process (State& state, const FixedPoleTaps& taps, const float x) const noexcept
    {
        float y = taps.directGain * x;
        for (std::size_t i = 0; i < static_cast<std::size_t> (order); ++i)
            y = std::fma (taps.taps[i], state.w[i], y);

        std::array<float, order + 1> v;
        v[order] = x;
        for (int i = order - 1; i >= 0; --i)
        {
            const auto s = static_cast<std::size_t> (i);
            v[s] = std::fma (m[s], v[s + 1], -(k[s] * state.w[s]));
        }
        for (int i = order - 2; i >= 0; --i)
        {
            const auto s = static_cast<std::size_t> (i);
            state.w[s + 1] = std::fma (k[s], v[s + 1], m[s] * state.w[s]);
        }
        state.w[0] = v[0];
        return y;
    }

    /** The realisation's response at omega (radians per sample), evaluated through the stage
        recursion with the rounded coefficients in double precision. */
    [[nodiscard]] std::complex<double> response (const FixedPoleTaps& taps, double omega) const noexcept;

    [[nodiscard]] const std::array<float, order>& getReflectionCoefficients() const noexcept { return k; }
    [[nodiscard]] const std::array<float, order>& getNormalisations() const noexcept { return m; }
    [[nodiscard]] const Polynomial& getDenominator() const noexcept { return denominator; }
    /** The denominator the rounded coefficients realise. */
    [[nodiscard]] const Polynomial& getRealisedDenominator() const noexcept { return realised; }
    [[nodiscard]] const std::array<double, order>& getTapScales() const noexcept { return tapScale; }

    /** Bounds of the acceptance tests. */
    static constexpr double largestInternalValue = 1.0e8;
    static constexpr double largestResidual = 1.0e-12;
    static constexpr double largestTap = 1.0e8;

private:
    bool build (const Polynomial& denominator) noexcept;
    [[nodiscard]] bool verifyFixedPoleResponse (const std::array<double, order>& exactK) const noexcept;

    Polynomial denominator {};
    Polynomial realised {};
    std::array<float, order> k {};
    std::array<float, order> m {};
    /** inverseBasis[i][d]: the factor of the z^-(d+1) coefficient of a remainder in the solution
        for path i, before its tap scale. Upper triangular (zero for d < i). */
    std::array<std::array<double, order>, order> inverseBasis {};
    std::array<double, order> tapScale {};
    bool valid = false;
};
} // namespace core::dsp
