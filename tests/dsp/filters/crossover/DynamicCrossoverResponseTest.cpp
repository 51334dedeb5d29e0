// The dynamic crossover's frequency response against its own processing, measured with sines.

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

namespace dynamic_crossover_response_test
{

namespace
{
using Crossover = core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2>;
using cd = std::complex<double>;
constexpr double pi = std::numbers::pi;

/** Steady-state gain and phase of channel 0 at f, by least squares over whole samples. */
cd measure (Crossover& crossover, double hz, double fs, float low, float mid, float high)
{
    const double w = 2.0 * pi * hz / fs;
    // The first 40000 samples are processed but kept out of the sums, so that the start-up
    // transient has died away before the fit; at 44.1 kHz that is about 0.9 s. The 16000 after
    // them need not hold whole periods, because the fit keeps the cross term sc.
    const int settle = 40000, length = 16000;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (int n = 0; n < settle + length; ++n)
    {
        const double s = std::sin (w * n), c = std::cos (w * n);
        const float y = crossover.processSample (0, static_cast<float> (0.25 * s), low, mid, high);
        if (n < settle)
            continue;
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    // Determinant of the two normal equations for y = A s + B c. It falls to zero when the sine
    // vanishes at each sample, as at 0 Hz or half the rate, so hz must lie strictly between those.
    const double det = ss * cc - sc * sc;
    // A sin(wn) + B cos(wn) is a sine of amplitude |A + iB| and phase arg(A + iB), so the pair
    // read as one complex number is the gain once the 0.25 drive level is divided out.
    return cd ((ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det) / 0.25;
}

TEST (DynamicCrossoverResponse, FrequencyResponseIsWhatTheCrossoverProcesses)
{
    struct Split { float lowMid, midHigh; };
    for (const double fs : { 44100.0, 48000.0 })
        for (const Split split : { Split { 225.0f, 2500.0f }, Split { 1163.6364f, 8800.0f } })
            for (const bool lattice : { true, false })
            {
                auto spec = std::make_shared<core::SpecWrapper> (64, 2, fs);
                Crossover crossover (spec, split.lowMid, split.midHigh);
                crossover.setFixedPoleAllowed (lattice);
                const float low = 0.5f, mid = 1.6f, high = 0.8f;
                for (const double hz : { 60.0, 225.0, 900.0, 2500.0, 7000.0, 15000.0 })
                {
                    crossover.reset();
                    const cd measured = measure (crossover, hz, fs, low, mid, high);
                    const cd expected = crossover.frequencyResponse (hz, low, mid, high);
                    const auto where = ::testing::Message() << fs << " Hz rate, split " << split.lowMid << "/" << split.midHigh
                                                            << (lattice ? " lattice " : " sections ") << hz << " Hz";
                    EXPECT_NEAR (20.0 * std::log10 (std::abs (measured)), 20.0 * std::log10 (std::abs (expected)), 0.05) << where;
                    // The angle of the quotient, unlike a difference of two angles, does not jump
                    // by 2 pi when both lie near pi.
                    EXPECT_LT (std::abs (std::arg (measured / expected)), 0.01) << where;
                }
            }
}

TEST (DynamicCrossoverResponse, FlatShapeGivesTheCommonGain)
{
    auto spec = std::make_shared<core::SpecWrapper> (64, 2, 48000.0);
    Crossover crossover (spec, 225.0f, 2500.0f);
    const cd h = crossover.frequencyResponse (1000.0, 0.7f, 0.7f, 0.7f);
    // Three equal gains reduce the response to a bare real factor, which is why the imaginary part
    // is compared exactly and not within a tolerance.
    EXPECT_NEAR (h.real(), crossover.computeBandShape (0.7f, 0.7f, 0.7f).outputGain, 1e-7);
    EXPECT_EQ (h.imag(), 0.0);
}
} // namespace

} // namespace dynamic_crossover_response_test
