#include "dsp/filters/design/EllipticFunctions.h"
#include "dsp/filters/design/SectionDesigner.h"

#include "tests/dsp/filters/design/DesignTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace elliptic_functions_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::design;

TEST (EllipticFunctions, IntegralOfZeroModulusIsHalfPi)
{
    EXPECT_FLOAT_EQ (ellipticIntegralK (0.0f).k, float (std::numbers::pi / 2));
    // K (1/sqrt 2) = K' (1/sqrt 2) = Gamma(1/4)^2 / (4 sqrt pi).
    const double lemniscatic = std::pow (std::tgamma (0.25), 2) / (4.0 * std::sqrt (std::numbers::pi));
    const auto symmetric = ellipticIntegralK (float (std::numbers::sqrt2 / 2));
    EXPECT_NEAR (symmetric.k, lemniscatic, 2e-6 * lemniscatic);
    EXPECT_NEAR (symmetric.kPrime, lemniscatic, 2e-6 * lemniscatic);
    EXPECT_TRUE (std::isnan (ellipticIntegralK (1.1f).k));
}

TEST (EllipticFunctions, CdLandmarksAndInverses)
{
    for (const float k : { 0.05f, 0.5f, 0.9f })
    {
        // cd (0) = 1, cd (K) = 0, cd (K / 2) = 1 / sqrt (1 + k').
        EXPECT_NEAR (std::abs (jacobiCd ({ 0.0f, 0.0f }, k) - 1.0f), 0.0f, 1e-6);
        EXPECT_NEAR (std::abs (jacobiCd ({ 1.0f, 0.0f }, k)), 0.0f, 1e-6);
        const float kPrime = std::sqrt (1.0f - k * k);
        EXPECT_NEAR (jacobiCd ({ 0.5f, 0.0f }, k).real(), 1.0f / std::sqrt (1.0f + kPrime), 1e-6);

        // Points inside the fundamental rectangle 0 < Re u < 1, |Im u| < K'/K (0.71 for k = 0.9).
        for (const std::complex<float> u : { std::complex<float> (0.3f, 0.2f), std::complex<float> (0.7f, -0.4f), std::complex<float> (0.1f, 0.6f) })
        {
            const auto w = jacobiCd (u, k);
            EXPECT_LT (std::abs (jacobiComplexInverse (w, k) - u), 2e-5f) << "k " << k;
            // sn (u K) = cd ((1 - u) K)
            EXPECT_LT (std::abs (jacobiComplexInverseSn (jacobiCd (1.0f - u, k), k) - u), 2e-5f) << "k " << k;
        }
    }
}

// The poles come from v0 = asn (j / eps, k1) / N. With the inverse cd in its place they land on
// the j omega axis (for k = 0.5 and 1 dB ripple at +-1.214j) and the section cannot be realised.
TEST (EllipticFunctions, PolesLieInTheLeftHalfPlaneNotOnTheAxis)
{
    const float epsilon = ellipticRippleFactor (1.0f);
    EXPECT_NEAR (epsilon, std::sqrt (std::pow (10.0, 0.1) - 1.0), 1e-6);
    const auto roots = ellipticSecondOrderRoots (0.5f, epsilon);
    ASSERT_EQ (roots.poleCount, 2u);
    ASSERT_EQ (roots.zeroCount, 2u);
    for (const auto& p : roots.poleSpan())
    {
        EXPECT_NEAR (p.real(), -0.49947, 2e-5);
        EXPECT_NEAR (std::abs (p.imag()), 0.95948, 2e-5);
    }
    EXPECT_NEAR (roots.poles[0].imag(), -roots.poles[1].imag(), 1e-6);
    // Zeros at +-j / (k cd (K/2)) = +-j sqrt (1 + k') / k: for k = 0.5, +-j (1 + sqrt 3).
    for (const auto& z : roots.zeroSpan())
    {
        EXPECT_NEAR (z.real(), 0.0f, 1e-6);
        EXPECT_NEAR (std::abs (z.imag()), 1.0 + std::sqrt (3.0), 1e-5);
    }
}

namespace
{
/** Largest and smallest gain in dB over the pass band of a zero/pole set normalised to DC: from 0 up
    to where the response falls back through 0 dB after its ripple peak. */
struct Ripple
{
    double highest = -1e9, lowest = 1e9, edge = 0.0;
};

template <typename Gain>
Ripple passBandRipple (Gain&& gainDb, const double upper)
{
    Ripple r;
    bool risen = false;
    constexpr int steps = 40000;
    for (int i = 0; i <= steps; ++i)
    {
        const double w = upper * i / steps;
        const double g = gainDb (w);
        if (risen && g < 0.0)
        {
            r.edge = w;
            break;
        }
        risen = risen || g > 0.5;
        r.highest = std::max (r.highest, g);
        r.lowest = std::min (r.lowest, g);
    }
    return r;
}
} // namespace

TEST (EllipticFunctions, OneDecibelDesignIsEquiripple)
{
    for (const float selectivity : { 1.05f, 1.5f, 2.0f, 4.0f, 12.0f })
    {
        FilterDesignSpec spec;
        spec.family = 5;
        spec.passbandRippleDb = 1.0f;
        spec.selectivity = selectivity;
        const auto roots = designLowpassPrototype (spec, 2, nullptr);
        const auto analog = passBandRipple ([&] (double w) { return decibels (prototypeMagnitude (roots.zeroSpan(), roots.poleSpan(), float (w))); }, 1.0);
        EXPECT_NEAR (analog.highest, 1.0, 0.01) << "selectivity " << selectivity;
        EXPECT_NEAR (analog.lowest, 0.0, 0.01) << "selectivity " << selectivity;
        EXPECT_GT (analog.edge, 0.0) << "selectivity " << selectivity;

        // The digital section keeps the ripple (the bilinear transform only moves frequencies).
        spec.method = 2;
        spec.frequencyHz = 2000.0f;
        const auto section = designSections (spec, nullptr, 48000.0);
        const auto digital = passBandRipple ([&] (double w) { return decibels (std::abs (svfResponse (section, w))); }, angleOf (2000.0, 48000.0));
        EXPECT_NEAR (digital.highest, 1.0, 0.01) << "selectivity " << selectivity;
        EXPECT_NEAR (digital.lowest, 0.0, 0.01) << "selectivity " << selectivity;
    }
}

TEST (EllipticFunctions, ModulusSearchMeetsTheSelectivity)
{
    for (const float ripple : { 0.1f, 1.0f, 3.0f })
    {
        for (const float selectivity : { 1.05f, 2.0f, 6.0f, 32.0f })
        {
            FilterDesignSpec spec;
            spec.family = 5;
            spec.passbandRippleDb = ripple;
            spec.selectivity = selectivity;
            const auto roots = designLowpassPrototype (spec, 2, nullptr);
            // -3 dB at 1 and the smallest zero at the selectivity.
            EXPECT_NEAR (prototypeMagnitude (roots.zeroSpan(), roots.poleSpan(), 1.0f), std::sqrt (0.5), 1e-5) << ripple << " " << selectivity;
            EXPECT_NEAR (std::abs (roots.zeros[0]), selectivity, 2e-5 * selectivity) << ripple << " " << selectivity;
        }
    }
    // Out-of-range selectivities are limited to [1.05, 32].
    EXPECT_EQ (designEllipticPrototype (2, 1.0f, 0.5f), designEllipticPrototype (2, 1.0f, 1.05f));
    EXPECT_EQ (designEllipticPrototype (2, 1.0f, 100.0f), designEllipticPrototype (2, 1.0f, 32.0f));
    EXPECT_EQ (designEllipticPrototype (2, 1.0f, std::numeric_limits<float>::quiet_NaN()), designEllipticPrototype (2, 1.0f, 1.05f));
}

} // namespace elliptic_functions_test
