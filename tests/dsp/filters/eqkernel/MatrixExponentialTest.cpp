#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"
#include "tests/dsp/filters/eqkernel/EqKernelTestHelpers.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

#include <algorithm>
#include <array>

namespace matrix_exponential_test
{

using namespace core::dsp::modern_filter_detail;
using t2test::eqkernel::bellDesign;
using t2test::eqkernel::familyDesign;

namespace
{
struct DesignCase
{
    const char* name;
    SarkkaEqDesign design;
};

std::vector<DesignCase> designCases()
{
    auto shelf = familyDesign (1, 7, 4, 1000.0f);
    shelf.gainDb = 6.0f;
    auto ellipticBand = familyDesign (5, 2, 4, 1000.0f);
    ellipticBand.q = 2.0f;
    return {
        { "bell +9 dB Q 2", bellDesign (1000.0f, 2.0f, 9.0f) },
        { "Butterworth lowpass order 8", familyDesign (1, 0, 8, 1000.0f) },
        { "Butterworth highpass order 5", familyDesign (1, 1, 5, 1000.0f) },
        { "Chebyshev I lowpass order 6", familyDesign (3, 0, 6, 1000.0f) },
        { "elliptic band-pass order 4", ellipticBand },
        { "Butterworth high shelf order 4", shelf },
    };
}

/** Powers of two d_i such that D^-1 M D is balanced (Parlett and Reinsch, 1969): an exact
    similarity, since scaling by powers of two does not round. */
Eigen::VectorXd balancingScales (Eigen::MatrixXd m)
{
    const auto n = m.rows();
    Eigen::VectorXd d = Eigen::VectorXd::Ones (n);
    for (bool done = false; ! done;)
    {
        done = true;
        for (Eigen::Index i = 0; i < n; ++i)
        {
            double c = 0.0, r = 0.0;
            for (Eigen::Index j = 0; j < n; ++j)
                if (j != i)
                {
                    c += std::fabs (m (j, i));
                    r += std::fabs (m (i, j));
                }
            if (c == 0.0 || r == 0.0)
                continue;
            const double sum = c + r;
            double f = 1.0;
            while (c < r / 2.0)
            {
                f *= 2.0;
                c *= 4.0;
            }
            while (c >= r * 2.0)
            {
                f /= 2.0;
                c /= 4.0;
            }
            if ((c + r) / f < 0.95 * sum)
            {
                done = false;
                d (i) *= f;
                m.row (i) /= f;
                m.col (i) *= f;
            }
        }
    }
    return d;
}
} // namespace

// e^(A t) of the cascades' continuous systems against Eigen's matrix exponential, for the
// transition (t = T) and two quadrature nodes, over 1 kHz to 20 kHz designs at 44.1 to 192 kHz.
//
// The observable form of a section at 20 kHz couples its states by about 1e5 one way and 1e-5
// the other. Eigen's Pade approximant, squared back on such an unbalanced matrix, is itself
// only good to about 1e-6 there, so the reference is Eigen's exponential of the balanced
// similar matrix D^-1 A t D, moved back exactly. The comparison is made in the balanced
// coordinates too, where every entry counts alike.
TEST (MatrixExponential, MatchesEigenOnDesignedSectionMatrices)
{
    for (const auto& designCase : designCases())
        for (const double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
            for (const float f : { 1000.0f, 3000.0f, 8000.0f, 14000.0f, 20000.0f })
            {
                auto design = designCase.design;
                design.frequencyHz = f;
                EllipticPrototypeCacheDouble cache;
                std::array<PreciseAnalogSection, maximumEqSections> sections {};
                const int count = designEqSectionsDouble (design, cache, sections, fs);
                ASSERT_GT (count, 0) << designCase.name;
                const auto system = buildContinuousStateSpace (std::span (sections.data(), static_cast<std::size_t> (count)), fs);
                ASSERT_TRUE (system.realisable) << designCase.name;
                const int n = system.order;

                Eigen::MatrixXd a (n, n);
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j)
                        a (i, j) = system.a[static_cast<std::size_t> (i * 8 + j)];

                for (const double fraction : { 1.0, 0.7, 0.1 })
                {
                    const double t = fraction / fs;
                    const Eigen::VectorXd d = balancingScales (a * t);
                    const Eigen::MatrixXd balanced = d.asDiagonal().inverse() * (a * t) * d.asDiagonal();
                    const Eigen::MatrixXd reference = balanced.exp();
                    std::array<double, 64> ours {};
                    matrixExponential (system.a, n, t, ours);

                    double largest = 0.0, error = 0.0;
                    for (int i = 0; i < n; ++i)
                        for (int j = 0; j < n; ++j)
                        {
                            const double mine = ours[static_cast<std::size_t> (i * 8 + j)] * d (j) / d (i);
                            largest = std::max (largest, std::fabs (reference (i, j)));
                            error = std::max (error, std::fabs (mine - reference (i, j)));
                        }
                    EXPECT_LE (error, 1.0e-8 * largest)
                        << designCase.name << " at " << f << " Hz, fs " << fs << ", t = " << fraction << " T";
                    // Nothing outside the n x n block.
                    for (int i = 0; i < 8; ++i)
                        for (int j = 0; j < 8; ++j)
                        {
                            if (i >= n || j >= n)
                            {
                                ASSERT_EQ (ours[static_cast<std::size_t> (i * 8 + j)], 0.0);
                            }
                        }
                }
            }
}

TEST (MatrixExponential, ScalesLargeNormsAndHandlesTrivialMatrices)
{
    // A rotation generator of large norm needs squaring; its exponential is known. For a normal
    // matrix like this one the series' 1e-7 stopping rule leaves a few 1e-8 after the squarings.
    std::array<double, 64> a {};
    a[1] = 5000.0;
    a[8] = -5000.0;
    std::array<double, 64> result {};
    matrixExponential (a, 2, 1.0e-3, result);
    EXPECT_NEAR (result[0], std::cos (5.0), 1.0e-7);
    EXPECT_NEAR (result[1], std::sin (5.0), 1.0e-7);
    EXPECT_NEAR (result[8], -std::sin (5.0), 1.0e-7);

    // The zero matrix gives the identity; no states give nothing.
    matrixExponential (std::array<double, 64> {}, 3, 1.0, result);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ (result[static_cast<std::size_t> (i * 8 + j)], i == j ? 1.0 : 0.0);
    matrixExponential (a, 0, 1.0, result);
    EXPECT_TRUE (std::all_of (result.begin(), result.end(), [] (double v) { return v == 0.0; }));
}

} // namespace matrix_exponential_test
