#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"
#include "tests/dsp/filters/eqkernel/EqKernelTestHelpers.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

#include <array>
#include <cmath>
#include <vector>

namespace wide_state_space_test
{

using namespace core::dsp::modern_filter_detail;
using t2test::eqkernel::bellDesign;
using t2test::eqkernel::familyDesign;

namespace
{
/** Six classic second-order sections spread over the audio band, as a tone curve with every
    control active gives them: a 150 Hz low shelf, bells at 207 Hz, 800 Hz, 3 kHz and the top of
    the band, and a high shelf at 0.45 fs. */
std::vector<PreciseAnalogSection> sixSections (const double fs, const float gainDb)
{
    struct Row { int type; float hz, q, gain; };
    const Row rows[] {
        { 6, 150.0f, 0.3f, gainDb },
        { 5, 800.0f, 0.4838f, gainDb },
        { 5, 207.33f, 0.525f, -0.5f },
        { 5, 3035.8f, 0.107f, 0.5f },
        { 5, static_cast<float> (std::min (20000.0 * fs / 44100.0, 0.455 * fs)), 0.247f, gainDb },
        { 7, static_cast<float> (std::clamp (0.45 * fs, 20.0, 20000.0)), 1.5f, -0.54f },
    };
    std::vector<PreciseAnalogSection> out;
    for (const auto& r : rows)
    {
        SarkkaEqDesign d;
        d.responseType = r.type;
        d.family = 0;
        d.order = 2;
        d.frequencyHz = r.hz;
        d.q = r.q;
        d.gainDb = r.gain;
        EllipticPrototypeCacheDouble cache;
        std::array<PreciseAnalogSection, maximumEqSections> s {};
        const int n = designEqSectionsDouble (d, cache, s, fs);
        out.insert (out.end(), s.begin(), s.begin() + n);
    }
    return out;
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

// The twelve-state exponential against Eigen's on the tone curve's cascades. The observable
// form couples the states very unevenly, so the reference is Eigen's exponential of the balanced
// similar matrix, and the comparison is made in the balanced coordinates. The tolerance is
// relative to the largest entry: rounding in up to 24 squarings alone moves entries by about
// 1e-9 of it at 22.05 kHz and 1e-8 at 192 kHz, and Eigen's Pade scaling is of the same order.
TEST (WideStateSpace, TwelveStateExponentialMatchesEigen)
{
    for (const double fs : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const float gain : { -6.0f, 6.0f })
        {
            const auto sections = sixSections (fs, gain);
            ASSERT_EQ (sections.size(), 6u);
            const auto system = buildCascadeStateSpace<maximumWideStates> (sections, fs);
            ASSERT_TRUE (system.realisable);
            ASSERT_EQ (system.order, 12);
            Eigen::MatrixXd a (12, 12);
            for (int i = 0; i < 12; ++i)
                for (int j = 0; j < 12; ++j)
                    a (i, j) = system.a[static_cast<std::size_t> (i * 12 + j)];
            for (const double fraction : { 1.0, 0.5, 0.1 })
            {
                const double t = fraction / fs;
                const Eigen::VectorXd d = balancingScales (a * t);
                const Eigen::MatrixXd reference = (d.asDiagonal().inverse() * (a * t) * d.asDiagonal()).exp();
                std::array<double, 144> ours {};
                matrixExponential (system.a, 12, t, ours);
                double largest = 0.0, error = 0.0;
                for (int i = 0; i < 12; ++i)
                    for (int j = 0; j < 12; ++j)
                    {
                        largest = std::max (largest, std::fabs (reference (i, j)));
                        error = std::max (error, std::fabs (ours[static_cast<std::size_t> (i * 12 + j)] * d (j) / d (i) - reference (i, j)));
                    }
                EXPECT_LE (error, 1.0e-7 * largest) << "fs " << fs << ", gain " << gain << ", t = " << fraction << " T";
            }
        }
}

// A cascade of up to eight states built and discretised in twelve-state storage gives the
// eight-state path's transition and taps bit for bit; stepped, it follows the eight-state step
// to the last few bits (the compiler may fuse the two widths' multiply-adds differently).
TEST (WideStateSpace, TwelveStateStorageReproducesTheEightStatePath)
{
    auto shelf = familyDesign (1, 7, 4, 2000.0f);
    shelf.gainDb = 6.0f;
    const std::vector<SarkkaEqDesign> designs { bellDesign (1000.0f, 2.0f, 9.0f), familyDesign (1, 0, 8, 5000.0f),
                                                familyDesign (3, 1, 5, 300.0f), shelf };
    for (const auto& design : designs)
        for (const double fs : { 44100.0, 96000.0 })
        {
            EllipticPrototypeCacheDouble cache;
            std::array<PreciseAnalogSection, maximumEqSections> sections {};
            const int count = designEqSectionsDouble (design, cache, sections, fs);
            ASSERT_GT (count, 0);
            const std::span<const PreciseAnalogSection> used (sections.data(), static_cast<std::size_t> (count));
            const auto narrow = buildSectionStateSpace (used, 12, 10, fs);
            ASSERT_EQ (narrow.valid, 1);

            const auto wide = buildCascadeStateSpace<maximumWideStates> (used, fs);
            ASSERT_TRUE (wide.realisable);
            ASSERT_EQ (wide.order, narrow.order);
            std::array<double, 144> phi {};
            std::array<double, maximumSarkkaTaps * 12> gamma {};
            ASSERT_TRUE (discretiseStateSpace<maximumWideStates> (wide, 12, 10, fs, phi, gamma));
            const int n = narrow.order;
            for (int i = 0; i < 12; ++i)
                for (int j = 0; j < 12; ++j)
                {
                    const double expected = i < n && j < n ? narrow.phi[static_cast<std::size_t> (i * 8 + j)] : 0.0;
                    ASSERT_EQ (phi[static_cast<std::size_t> (i * 12 + j)], expected) << i << ", " << j;
                }
            for (int k = 0; k < maximumSarkkaTaps; ++k)
                for (int i = 0; i < 12; ++i)
                {
                    const double expected = i < n ? narrow.gamma[static_cast<std::size_t> (k * 8 + i)] : 0.0;
                    ASSERT_EQ (gamma[static_cast<std::size_t> (k * 12 + i)], expected) << k << ", " << i;
                }

            std::array<double, 12> c {};
            std::copy (wide.c.begin(), wide.c.end(), c.begin());
            const StateSpaceStepView<maximumWideStates> view { phi.data(), gamma.data(), c.data(), wide.d, 12, wide.order };
            StateSpaceChannelState a, b, l, r;
            std::array<double, 12> xw {}, xl {}, xr {};
            std::array<double, 128> ringW {}, ringL {}, ringR {};
            std::int64_t iw = 0, il = 0, ir = 0;
            for (int s = 0; s < 400; ++s)
            {
                const double x = std::sin (0.07 * s) + (s == 5 ? 1.0 : 0.0);
                const double y8 = stepStateSpaceSet (a, narrow, x);
                const double y12 = stepStateSpace<maximumWideStates> ({ xw.data(), ringW.data(), &iw }, view, x);
                ASSERT_NEAR (y8, y12, 1.0e-13 * (1.0 + std::fabs (y8))) << s;
                const auto p8 = stepStateSpaceSetStereo (l, r, narrow, x, -0.5 * x);
                const auto p12 = stepStateSpaceStereo<maximumWideStates> ({ xl.data(), ringL.data(), &il }, { xr.data(), ringR.data(), &ir },
                                                                          view, x, -0.5 * x);
                ASSERT_NEAR (p8.first, p12.first, 1.0e-13 * (1.0 + std::fabs (p8.first))) << s;
                ASSERT_NEAR (p8.second, p12.second, 1.0e-13 * (1.0 + std::fabs (p8.second))) << s;
                (void) b;
            }
        }
}

} // namespace wide_state_space_test
