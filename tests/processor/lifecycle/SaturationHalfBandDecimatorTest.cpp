// The saturation analyser's half-band decimator: its 13 coefficients and its response against a
// double-precision evaluation in Python (scipy's freqz of the same two-branch structure), and its
// float path measured with sines after one, two and three passes.

#include "processor/Processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace saturation_half_band_decimator_test
{

namespace
{
using Tessel2::SaturationHalfBandDecimator;

// Reference data, from /usr/bin/python3 with numpy and scipy:
//   k = tan(0.7068583470577035)**2; kp = (1 - k*k)**0.25; q0 = 0.5*(1 - kp)/(1 + kp)
//   q = q0 + 2*q0**5 + 15*q0**9 + 150*q0**13
//   a_i: the elliptic half-band coefficient i of order 27 for (k, q), i = 0..12
//   H(f) = (prod_even A_i(f) + e^{-j 2 pi f} prod_odd A_i(f)) / 2 with each
//   A_i = freqz([a_i, 0, 1], [1, 0, a_i], worN = 2 pi f)
// evaluated with the coefficients in double and rounded to float32.
constexpr double referenceA0 = 0.014403471849146213;
constexpr double referenceA12 = 0.9628929271637159;

struct ResponsePoint
{
    double frequency; // fraction of the input rate
    double doubleDb;
    double floatDb;
};
constexpr ResponsePoint referenceResponse[] = {
    { 0.050, -0.000000, -0.000000 },     { 0.150, 0.000000, -0.000000 },      { 0.200, -0.000000, -0.000000 },
    { 0.224, -0.000000, -0.000000 },     { 0.275, -172.839019, -135.147295 }, { 0.300, -194.788982, -138.389526 },
    { 0.350, -175.928856, -142.235778 }, { 0.400, -179.038018, -146.451162 }, { 0.450, -173.957328, -153.891664 },
    { 0.490, -175.483747, -164.347648 },
};
// Over 20001 points of each band: the stop band 0.275..0.5 reaches at most -172.84 dB (double)
// and -135.03 dB (float32 coefficients); the pass band 0..0.225 stays within 2e-13 dB.

/** The structure's response in double precision, brute force. */
double responseDb (const SaturationHalfBandDecimator::Coefficients& a, double f, bool roundToFloat)
{
    const std::complex<double> z1 = std::polar (1.0, -2.0 * std::numbers::pi * f);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> even = 1.0, odd = 1.0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        const double c = roundToFloat ? static_cast<double> (static_cast<float> (a[i])) : a[i];
        const auto section = (c + z2) / (1.0 + c * z2);
        (i % 2 == 0 ? even : odd) *= section;
    }
    return 20.0 * std::log10 (std::abs (0.5 * (even + z1 * odd)));
}

/** The amplitude of the tone at `frequency` (cycles per sample) in x, by least squares. */
double toneAmplitude (const std::vector<float>& x, std::size_t from, double frequency)
{
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t n = from; n < x.size(); ++n)
    {
        const double c = std::cos (2.0 * std::numbers::pi * frequency * static_cast<double> (n));
        const double s = std::sin (2.0 * std::numbers::pi * frequency * static_cast<double> (n));
        cc += c * c;
        ss += s * s;
        cs += c * s;
        xc += x[n] * c;
        xs += x[n] * s;
    }
    const double det = cc * ss - cs * cs;
    const double p = (xc * ss - xs * cs) / det;
    const double q = (xs * cc - xc * cs) / det;
    return std::hypot (p, q);
}

/** Where a tone at f (cycles per input sample) lands after halving the rate. */
double aliasOf (double f)
{
    const double g = std::fmod (2.0 * f, 1.0);
    return g > 0.5 ? 1.0 - g : g;
}
} // namespace

TEST (SaturationHalfBandDecimator, CoefficientsMatchTheDoublePrecisionDesign)
{
    const auto a = SaturationHalfBandDecimator::designCoefficients();
    EXPECT_NEAR (a[0], referenceA0, 1e-9);
    EXPECT_NEAR (a[12], referenceA12, 1e-9);
    for (std::size_t i = 1; i < a.size(); ++i)
        EXPECT_GT (a[i], a[i - 1]) << i;
}

TEST (SaturationHalfBandDecimator, ResponseMatchesScipyForDoubleAndFloatCoefficients)
{
    const auto a = SaturationHalfBandDecimator::designCoefficients();
    for (const auto& point : referenceResponse)
    {
        SCOPED_TRACE (point.frequency);
        EXPECT_NEAR (responseDb (a, point.frequency, false), point.doubleDb, 0.01);
        EXPECT_NEAR (responseDb (a, point.frequency, true), point.floatDb, 0.01);
    }
    // And densely: the whole stop band of the float design at least 135 dB down.
    for (double f = 0.275; f <= 0.5; f += 0.0005)
        ASSERT_LT (responseDb (a, f, true), -135.0) << f;
}

TEST (SaturationHalfBandDecimator, FloatPathRejectsTheUpperBandAndPassesTheLowerAfterEachPass)
{
    const auto design = SaturationHalfBandDecimator::designCoefficients();
    constexpr std::size_t settle = 2000;
    constexpr std::size_t measured = 8192;
    for (int passes = 1; passes <= 3; ++passes)
        for (const double f : { 0.05, 0.15, 0.2, 0.224, 0.275, 0.3, 0.35, 0.4, 0.45, 0.49 })
        {
            // The tone sits at f of the last pass's input rate.
            SCOPED_TRACE (testing::Message() << passes << " passes, " << f);
            const double inputFrequency = f / static_cast<double> (1 << (passes - 1));
            const std::size_t n = (settle + measured) << passes;
            std::vector<float> x (n);
            for (std::size_t i = 0; i < n; ++i)
                x[i] = static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * inputFrequency * static_cast<double> (i) + 0.3));

            // Each pass in blocks of an odd length, so every block boundary carries a sample.
            std::vector<SaturationHalfBandDecimator> stages (static_cast<std::size_t> (passes));
            double expectedDb = 0.0;
            double frequency = inputFrequency;
            for (auto& stage : stages)
            {
                stage.setCoefficients (design);
                std::vector<float> y;
                std::vector<float> out (333);
                for (std::size_t pos = 0; pos < x.size(); pos += 333)
                {
                    const int count = static_cast<int> (std::min<std::size_t> (333, x.size() - pos));
                    const int m = stage.process (x.data() + pos, count, out.data());
                    y.insert (y.end(), out.begin(), out.begin() + m);
                }
                EXPECT_EQ (y.size(), x.size() / 2);
                expectedDb += responseDb (design, frequency, true);
                frequency = aliasOf (frequency);
                x = std::move (y);
            }
            const double gainDb = 20.0 * std::log10 (toneAmplitude (x, settle, frequency) / 0.5);
            if (f < 0.225)
            {
                EXPECT_NEAR (gainDb, 0.0, 0.01);
            }
            else
            {
                EXPECT_LT (gainDb, -120.0);
                EXPECT_LT (expectedDb, -130.0);
            }
        }
}

TEST (SaturationHalfBandDecimator, BlockLengthsDoNotChangeTheStream)
{
    const auto design = SaturationHalfBandDecimator::designCoefficients();
    std::vector<float> x (4001);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float> (std::sin (0.37 * static_cast<double> (i)) + 0.1 * std::cos (2.1 * static_cast<double> (i)));

    SaturationHalfBandDecimator whole, pieces;
    whole.setCoefficients (design);
    pieces.setCoefficients (design);
    std::vector<float> a (x.size()), b;
    const int m = whole.process (x.data(), static_cast<int> (x.size()), a.data());
    EXPECT_EQ (m, 2000);
    EXPECT_TRUE (whole.hasCarriedSample());
    a.resize (static_cast<std::size_t> (m));

    // Pieces of 1, 2, 3, ... samples, decimated in place.
    for (std::size_t pos = 0, len = 1; pos < x.size(); pos += len, ++len)
    {
        std::vector<float> piece (x.begin() + static_cast<std::ptrdiff_t> (pos),
                                  x.begin() + static_cast<std::ptrdiff_t> (std::min (x.size(), pos + len)));
        const int k = pieces.process (piece.data(), static_cast<int> (piece.size()), piece.data());
        b.insert (b.end(), piece.begin(), piece.begin() + k);
    }
    ASSERT_EQ (a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ (a[i], b[i]) << i;
}

} // namespace saturation_half_band_decimator_test
