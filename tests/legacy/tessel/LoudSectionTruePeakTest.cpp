// The Loud section with `truePeak` on and Loud at its top drive (24 dB): the output's true peak,
// read by an ideal band-limited reconstruction at sixteen times the rate (zero-padding the
// spectrum) and by libebur128, stays within the strict limiter's bound for the material's highest
// frequency above its ceiling.

#include "tests/legacy/tessel/LoudSectionTestSupport.h"

#include "tests/support/IdealReconstruction.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace loud_section_true_peak_test
{

namespace
{
using t2test::fft;
using t2test::reconstructedPeak;
using namespace loudtest;

#if defined(T2_SANITIZED)
constexpr int length = 1 << 14;
constexpr int materialLength = 4000;
#else
constexpr int length = 1 << 15;
constexpr int materialLength = 14000;
#endif
constexpr int materialStart = 512;

/** The material: band-limited to 20 kHz noise, a band-limited square, or the fs/4 sine at 45°,
    at about full scale, in silence. Returns the highest frequency it holds. */
double material (int kind, double rate, std::vector<double>& x)
{
    x.assign (static_cast<std::size_t> (length), 0.0);
    std::mt19937 random (17);
    std::normal_distribution<double> noise (0.0, 0.3);
    double highest = 20000.0;
    for (int i = 0; i < materialLength; ++i)
    {
        const double t = i / rate;
        double v = 0.0;
        if (kind == 0)
            v = noise (random);
        else if (kind == 1)
            for (int h = 1; h * 997.0 < 20000.0; h += 2)
                v += 4.0 / (std::numbers::pi * h) * std::sin (2.0 * std::numbers::pi * 997.0 * h * t) * 0.8;
        else
            v = std::sin (std::numbers::pi / 2.0 * i + std::numbers::pi / 4.0);
        x[static_cast<std::size_t> (materialStart + i)] = v;
    }
    if (kind == 2)
        highest = rate / 4.0;
    if (kind == 0)
    {
        // Band-limit the noise (periodically) and fade its ends.
        std::vector<std::complex<double>> s (x.begin(), x.end());
        fft (s, false);
        for (std::size_t k = 0; k < s.size(); ++k)
            if (static_cast<double> (std::min (k, s.size() - k)) * rate / static_cast<double> (s.size()) > 20000.0)
                s[k] = 0.0;
        fft (s, true);
        for (std::size_t k = 0; k < s.size(); ++k)
            x[k] = s[k].real() / static_cast<double> (s.size());
    }
    for (int i = 0; i < 256; ++i)
    {
        const double fade = 0.5 - 0.5 * std::cos (std::numbers::pi * i / 256.0);
        x[static_cast<std::size_t> (materialStart + i)] *= fade;
        x[static_cast<std::size_t> (materialStart + materialLength - 1 - i)] *= fade;
    }
    return highest;
}

double ebur128TruePeak (const std::vector<float>& left, const std::vector<float>& right, double rate)
{
    auto* state = ebur128_init (2, static_cast<unsigned long> (rate), EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        interleaved.push_back (left[i]);
        interleaved.push_back (right[i]);
    }
    ebur128_add_frames_float (state, interleaved.data(), left.size());
    double peak = 0.0;
    for (unsigned int ch = 0; ch < 2; ++ch)
    {
        double p = 0.0;
        ebur128_true_peak (state, ch, &p);
        peak = std::max (peak, p);
    }
    ebur128_destroy (&state);
    return peak;
}

TEST (LegacyLoudSectionTruePeak, AtFullDriveTheOutputsTruePeakStaysWithinTheLimitersBound)
{
    for (const double rate : { 44100.0, 48000.0 })
        for (int kind = 0; kind < 3; ++kind)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, material " << kind);
            Engine e (2, rate, 512);
            setPlain (*e.parameters.peakLevel, 24.0f);
            e->reset();
            std::vector<double> x;
            const double highest = material (kind, rate, x);
            std::vector<float> left, right;
            auto main = DspBuffer();
            main.setSize (2, 512);
            for (int start = 0; start < length; start += 512)
            {
                for (int i = 0; i < 512; ++i)
                {
                    main.getWritePointer (0)[i] = static_cast<float> (x[static_cast<std::size_t> (start + i)]);
                    main.getWritePointer (1)[i] = static_cast<float> (-0.9 * x[static_cast<std::size_t> (start + i)]);
                }
                e.runSection (main, LoudBlock { nullptr, false, true, true });
                left.insert (left.end(), main.getReadPointer (0), main.getReadPointer (0) + 512);
                right.insert (right.end(), main.getReadPointer (1), main.getReadPointer (1) + 512);
            }
            // The material came through, driven hard (the fs/4 sine's samples sit 3 dB under its
            // true peak).
            EXPECT_GT (*std::max_element (left.begin(), left.end()), kind == 2 ? 0.65f : 0.9f);
            const double bound = -20.0 * std::log10 (std::cos (std::numbers::pi * highest / (4.0 * rate)));
            const double limitDb = -0.03 + bound + 0.02;
            const double ideal = 20.0 * std::log10 (std::max (reconstructedPeak (left), reconstructedPeak (right)));
            EXPECT_LE (ideal, limitDb);
            const double ebu = 20.0 * std::log10 (ebur128TruePeak (left, right, rate));
            EXPECT_LE (ebu, limitDb);
        }
}
} // namespace

} // namespace loud_section_true_peak_test
