/*
 * Turns an eighth-order denominator into single-precision lattice coefficients, rejects those that
 * rounding spoils, and solves output taps for numerators over the accepted poles. build runs the
 * step-down recursion in double precision, rounds k and m to float, derives realised, inverseBasis
 * and tapScale from the rounded values, and finally compares frequency responses. design must
 * succeed before solveTaps yields anything, because solveTaps reads those stored tables and is
 * gated by valid. stagePolynomials is the shared forward recursion: it checks the step-down,
 * describes the rounded lattice and supplies the reference for the response check.
 */
#include "dsp/filters/crossover/FixedPoleLattice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp
{
namespace
{
    constexpr int order = FixedPoleLattice::order;
    using Polynomial = FixedPoleLattice::Polynomial;
    using cd = std::complex<double>;

    /** The polynomials of the stage recursion for given k and m: D_{i+1} = D_i + k_i N_i and
        N_{i+1} = z^-1 (k_i D_i + (k_i^2 + m_i^2) N_i) from D_0 = 1 and N_0 = z^-1. Path i's
        response is (prod_{j >= i} m_j) N_i / D_8. */
    struct StagePolynomials
    {
        std::array<Polynomial, order> paths {}; ///< N_0 .. N_7
        Polynomial denominator {};              ///< D_8
    };

    // Real is double for the exact coefficients and float for the rounded ones. The arithmetic is
    // double in both cases, so the float call shows what the rounded values realise without adding
    // single-precision error of its own.
    template <typename Real>
    StagePolynomials stagePolynomials (const std::array<Real, order>& k, const std::array<Real, order>& m) noexcept
    {
        StagePolynomials out;
        Polynomial d {}, n {};
        d[0] = 1.0;
        n[1] = 1.0;
        for (int i = 0; i < order; ++i)
        {
            const auto s = static_cast<std::size_t> (i);
            out.paths[s] = n;
            const double ki = k[s], mi = m[s];
            Polynomial nextD {}, nextN {};
            for (std::size_t j = 0; j <= static_cast<std::size_t> (order); ++j)
                nextD[j] = d[j] + ki * n[j];
            // For exact coefficients k^2 + m^2 is 1, but rounded ones miss it slightly, so the sum
            // is computed rather than assumed. N_8 would reach z^-9; the last pass drops that
            // term, and no result uses N_8.
            for (std::size_t j = 0; j < static_cast<std::size_t> (order); ++j)
                nextN[j + 1] = ki * d[j] + (ki * ki + mi * mi) * n[j];
            d = nextD;
            n = nextN;
        }
        out.denominator = d;
        return out;
    }

    cd evaluate (const Polynomial& p, const cd zInverse) noexcept
    {
        cd sum = 0.0;
        // Horner's scheme from the z^-8 coefficient down, which needs no separate powers of
        // zInverse.
        for (int j = order; j >= 0; --j)
            sum = sum * zInverse + p[static_cast<std::size_t> (j)];
        return sum;
    }

    bool allFinite (const Polynomial& p) noexcept
    {
        return std::all_of (p.begin(), p.end(), [] (const double v) { return std::isfinite (v); });
    }

    /** Solves M x = b (n = 8, complex) by Gaussian elimination with partial pivoting; false for
        a pivot below 1e-14 in magnitude. */
    bool solveComplex (std::array<std::array<cd, order>, order>& a, std::array<cd, order>& b) noexcept
    {
        // Works in place: a is reduced to its upper triangle and b ends up holding x, so a caller
        // must fill both again for each solve.
        for (int col = 0; col < order; ++col)
        {
            int pivot = col;
            for (int r = col + 1; r < order; ++r)
                if (std::abs (a[static_cast<std::size_t> (r)][static_cast<std::size_t> (col)])
                    > std::abs (a[static_cast<std::size_t> (pivot)][static_cast<std::size_t> (col)]))
                    pivot = r;
            const auto c = static_cast<std::size_t> (col);
            const auto p = static_cast<std::size_t> (pivot);
            // The negated comparison also rejects a NaN pivot, for which a plain "less than" test
            // would be false.
            if (! (std::abs (a[p][c]) >= 1.0e-14))
                return false;
            std::swap (a[p], a[c]);
            std::swap (b[p], b[c]);
            for (std::size_t r = c + 1; r < static_cast<std::size_t> (order); ++r)
            {
                const cd f = a[r][c] / a[c][c];
                for (std::size_t j = c; j < static_cast<std::size_t> (order); ++j)
                    a[r][j] -= f * a[c][j];
                b[r] -= f * b[c];
            }
        }
        for (int row = order - 1; row >= 0; --row)
        {
            const auto r = static_cast<std::size_t> (row);
            cd sum = b[r];
            for (std::size_t j = r + 1; j < static_cast<std::size_t> (order); ++j)
                sum -= a[r][j] * b[j];
            b[r] = sum / a[r][r];
        }
        return true;
    }
} // namespace

bool FixedPoleLattice::design (const Polynomial& a) noexcept
{
    // build writes the members as it goes, so a failed design can leave a mix of old and new
    // values; valid is what keeps solveTaps from using them.
    valid = build (a);
    return valid;
}

bool FixedPoleLattice::build (const Polynomial& a) noexcept
{
    denominator = a;
    // The steps below take the leading 1 for granted, and nothing here normalises it: coefficients
    // starting 2, 1 are rejected, not divided by 2.
    if (! allFinite (a) || a[0] != 1.0)
        return false;

    // Step-down recursion: the reflection coefficient of order n is its last coefficient.
    std::array<double, order> exactK {};
    Polynomial current = a;
    for (int n = order; n >= 1; --n)
    {
        const auto s = static_cast<std::size_t> (n);
        const double kn = current[s];
        const double rest = 1.0 - kn * kn;
        // All |kn| below 1 is the step-down test for poles inside the unit circle. The floor on
        // rest also keeps the division below, and later m = sqrt (1 - k^2), away from zero.
        if (! (std::isfinite (kn) && std::fabs (kn) < 1.0 && rest > 1.0e-14))
            return false;
        exactK[s - 1] = kn;
        Polynomial lower {};
        lower[0] = 1.0;
        // Removes the highest order. At n = 2 with coefficients 1, 0.5, 0.25: kn = 0.25, rest =
        // 0.9375 and lower[1] = (0.5 - 0.25 * 0.5) / 0.9375 = 0.4, which is the reflection
        // coefficient of the next pass.
        for (std::size_t i = 1; i < s; ++i)
            lower[i] = (current[i] - kn * current[s - i]) / rest;
        if (! allFinite (lower))
            return false;
        current = lower;
    }

    std::array<double, order> exactM {};
    for (std::size_t i = 0; i < exactK.size(); ++i)
        exactM[i] = std::sqrt (1.0 - exactK[i] * exactK[i]);

    // The step-down must rebuild the denominator it came from.
    double residual = 0.0;
    double size = 1.0;
    {
        const auto rebuilt = stagePolynomials (exactK, exactM).denominator;
        for (std::size_t j = 0; j < a.size(); ++j)
        {
            residual = std::max (residual, std::fabs (rebuilt[j] - a[j]));
            size = std::max (size, std::fabs (a[j]));
        }
    }
    // Makes the error relative to the largest coefficient: 2e-12 against a coefficient of 50
    // counts as 4e-14.
    residual /= size;

    // From here on the rounded k and m define the filter; exactK serves only as the reference for
    // the final response check.
    for (std::size_t i = 0; i < exactK.size(); ++i)
    {
        k[i] = static_cast<float> (exactK[i]);
        m[i] = static_cast<float> (exactM[i]);
    }

    // What the rounded coefficients realise: its denominator and the paths' numerators, from
    // which the taps of any remainder polynomial are solved (triangular: path i reaches z^-(i+1)).
    const auto stages = stagePolynomials (k, m);
    realised = stages.denominator;
    if (! allFinite (realised))
        return false;

    std::array<std::array<double, order>, order> basis {}; // basis[d][i]: z^-(d+1) coefficient of N_i
    for (std::size_t i = 0; i < static_cast<std::size_t> (order); ++i)
    {
        if (! allFinite (stages.paths[i]))
            return false;
        // Each N_i starts at z^-1, so the z^0 coefficient is left out, and column i is filled only
        // down to row i. N_1 = k_0 z^-1 + (k_0^2 + m_0^2) z^-2, for example, fills rows 0 and 1 of
        // column 1.
        for (std::size_t d = 0; d < static_cast<std::size_t> (order); ++d)
            basis[d][i] = stages.paths[i][d + 1];
    }

    // Gathers the greatest magnitude among the basis, its inverse and the tap scales for one limit
    // test at the end.
    double largest = 0.0;
    for (std::size_t e = 0; e < static_cast<std::size_t> (order); ++e)
    {
        // Column e of the inverse: back substitution of the unit vector e.
        std::array<double, order> x {};
        for (int row = order - 1; row >= 0; --row)
        {
            const auto r = static_cast<std::size_t> (row);
            double sum = r == e ? 1.0 : 0.0;
            for (std::size_t j = r + 1; j < static_cast<std::size_t> (order); ++j)
                sum -= basis[r][j] * x[j];
            // The diagonal entry is the product of k_j^2 + m_j^2 over the stages below r, hence
            // close to 1.
            if (! (std::fabs (basis[r][r]) > 1.0e-14))
                return false;
            x[r] = sum / basis[r][r];
        }
        for (std::size_t i = 0; i < static_cast<std::size_t> (order); ++i)
        {
            inverseBasis[i][e] = x[i];
            largest = std::max (largest, std::fabs (x[i]));
        }
    }

    // Residual of the inverse: basis x inverse = identity.
    for (std::size_t r = 0; r < static_cast<std::size_t> (order); ++r)
        for (std::size_t c = 0; c < static_cast<std::size_t> (order); ++c)
        {
            double sum = 0.0;
            for (std::size_t j = 0; j < static_cast<std::size_t> (order); ++j)
                sum += basis[r][j] * inverseBasis[j][c];
            // Continues from the rebuild error above, so a single limit covers both tests.
            residual = std::max (residual, std::fabs (sum - (r == c ? 1.0 : 0.0)));
            largest = std::max (largest, std::fabs (basis[r][c]));
        }

    double product = 1.0;
    for (int i = order - 1; i >= 0; --i)
    {
        const auto s = static_cast<std::size_t> (i);
        // Path i carries the factors m_7 down to m_i, which its tap has to undo. With every m at
        // 0.8, tapScale[7] is 1.25 and tapScale[6] is 1 / 0.64 = 1.5625.
        product *= m[s];
        tapScale[s] = 1.0 / product;
        largest = std::max (largest, std::fabs (tapScale[s]));
    }

    if (! (std::isfinite (residual) && residual <= largestResidual))
        return false;
    if (! (std::isfinite (largest) && largest > 0.0 && largest <= largestInternalValue))
        return false;
    return verifyFixedPoleResponse (exactK);
}

// Solves (zI - F) w = G at seven frequencies, which gives the response of each state to the input,
// and compares it with the exact path. F and G mirror process, so a change to that recursion must
// be repeated here.
bool FixedPoleLattice::verifyFixedPoleResponse (const std::array<double, order>& exactK) const noexcept
{
    // The rounded lattice as a state-space system w' = F w + G x (the per-sample recursion of
    // process), against the exact design's path responses P_i(z) / A(z).
    std::array<std::array<double, order>, order> f {};
    std::array<double, order> g {};
    {
        // Writes v_s as alpha[s] x plus the sum of beta[s][j] w_j, starting from v_8 = x and
        // descending as process does.
        std::array<double, order + 1> alpha {};
        std::array<std::array<double, order>, order + 1> beta {};
        alpha[order] = 1.0;
        for (int i = order - 1; i >= 0; --i)
        {
            const auto s = static_cast<std::size_t> (i);
            alpha[s] = m[s] * alpha[s + 1];
            for (std::size_t j = 0; j < static_cast<std::size_t> (order); ++j)
                beta[s][j] = m[s] * beta[s + 1][j];
            beta[s][s] -= k[s];
        }
        f[0] = beta[0];
        g[0] = alpha[0];
        for (std::size_t i = 0; i + 1 < static_cast<std::size_t> (order); ++i)
        {
            for (std::size_t j = 0; j < static_cast<std::size_t> (order); ++j)
                f[i + 1][j] = k[i] * beta[i + 1][j];
            // v_{i+1} depends only on states i + 1 and above, so this entry is still zero when the
            // direct term m_i w_i is added.
            f[i + 1][i] += m[i];
            g[i + 1] = k[i] * alpha[i + 1];
        }
    }

    std::array<double, order> exactM {};
    for (std::size_t i = 0; i < exactK.size(); ++i)
        exactM[i] = std::sqrt (1.0 - exactK[i] * exactK[i]);
    const auto exact = stagePolynomials (exactK, exactM);
    std::array<double, order> pathScale {};
    double product = 1.0;
    for (int i = order - 1; i >= 0; --i)
    {
        // stagePolynomials leaves the m factors out of its paths, so they are multiplied in from
        // the top stage down.
        product *= exactM[static_cast<std::size_t> (i)];
        pathScale[static_cast<std::size_t> (i)] = product;
    }

    // The grid takes in zero frequency, Nyquist and a point close to each, where poles near z = 1
    // or z = -1 show most.
    for (const double fraction : { 0.0, 0.01, 0.25, 0.5, 0.75, 0.99, 1.0 })
    {
        const double omega = std::numbers::pi * fraction;
        const cd z = std::polar (1.0, omega);
        // On the unit circle the conjugate is the inverse.
        const cd zInverse = std::conj (z);

        std::array<std::array<cd, order>, order> system {};
        std::array<cd, order> paths {};
        for (std::size_t r = 0; r < static_cast<std::size_t> (order); ++r)
        {
            for (std::size_t c = 0; c < static_cast<std::size_t> (order); ++c)
                system[r][c] = -f[r][c];
            system[r][r] += z;
            paths[r] = g[r];
        }
        if (! solveComplex (system, paths))
            return false;

        const cd a = evaluate (denominator, zInverse);
        if (! (std::abs (a) >= 1.0e-14))
            return false;
        for (std::size_t i = 0; i < static_cast<std::size_t> (order); ++i)
        {
            const cd reference = pathScale[i] * evaluate (exact.paths[i], zInverse) / a;
            const cd difference = paths[i] - reference;
            if (! (std::isfinite (difference.real()) && std::isfinite (difference.imag())))
                return false;
            // The bound is nearly absolute for small responses and relative for large ones: 3e-4
            // around a reference of 0, 3e-3 around one of magnitude 9.
            if (! (std::abs (difference) <= 3.0e-4 * (1.0 + std::abs (reference))))
                return false;
        }
    }
    return true;
}

// Uses directGain N / A = directGain + directGain (N - A) / A: the direct path supplies the first
// term and the taps the second. A numerator equal to realised therefore gives zero taps.
bool FixedPoleLattice::solveTaps (const Polynomial& numerator, const double directGain, FixedPoleTaps& out) const noexcept
{
    if (! valid || ! std::isfinite (directGain))
        return false;
    std::array<double, order> remainder {};
    // Both polynomials are taken to lead with 1, so the z^0 terms cancel and numerator[0] is never
    // read.
    for (std::size_t d = 0; d < static_cast<std::size_t> (order); ++d)
        remainder[d] = directGain * (numerator[d + 1] - realised[d + 1]);

    // Filled separately so that a failure at a late tap leaves out unchanged.
    FixedPoleTaps taps;
    for (std::size_t i = 0; i < static_cast<std::size_t> (order); ++i)
    {
        double sum = 0.0;
        // Starts at d = i because the inverse is zero to the left of its diagonal.
        for (std::size_t d = i; d < static_cast<std::size_t> (order); ++d)
            sum += inverseBasis[i][d] * remainder[d];
        const double tap = sum * tapScale[i];
        if (! (std::isfinite (tap) && std::fabs (tap) <= largestTap))
            return false;
        taps.taps[i] = static_cast<float> (tap);
    }
    taps.directGain = static_cast<float> (directGain);
    out = taps;
    return true;
}

std::complex<double> FixedPoleLattice::response (const FixedPoleTaps& taps, const double omega) const noexcept
{
    const cd zInverse = std::polar (1.0, -omega);
    std::array<cd, order> r {}, q {};
    // The first loop climbs from stage 0, since each Z_{i+1} needs the q_i below it. Before any
    // design k and m are zero, so every q is zero and the result is the direct gain alone.
    cd bigZ = zInverse;
    for (std::size_t i = 0; i < static_cast<std::size_t> (order); ++i)
    {
        const double ki = k[i], mi = m[i];
        r[i] = mi / (1.0 + ki * bigZ);
        q[i] = bigZ * r[i];
        bigZ = zInverse * (ki + mi * q[i]);
    }
    cd sum = static_cast<double> (taps.directGain);
    // Product of the r_j above stage i, hence the descent; it is updated only after stage i has
    // used it.
    cd above = 1.0;
    for (int i = order - 1; i >= 0; --i)
    {
        const auto s = static_cast<std::size_t> (i);
        sum += static_cast<double> (taps.taps[s]) * q[s] * above;
        above *= r[s];
    }
    return sum;
}
} // namespace core::dsp
