// True peak through the loud path with true peak on, as a Fast chain runs it (the section at the
// base rate: only the strict limiter's detector stands between the material and the ceiling)
// and as a Normal chain runs it (the section at 4x), on hard material driven 12 dB into the
// ceiling before the section. Read three ways: the limiter's four-times detector (its 49-tap
// table applied here), an ideal band-limited reconstruction at sixteen times the rate
// (zero-padding the output's spectrum), and libebur128's true peak.

#include "LoudPathTestSupport.h"

#include "dsp/dynamics/limiter/TruePeakInterpolator.h"

#include "tests/support/IdealReconstruction.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace loud_true_peak_test
{

using namespace t2test::loud;

namespace
{
using t2test::fft;
using t2test::reconstructedPeak;
using Signal = std::vector<double>;

// Sanitizer builds run the materials at half the length: two notes, bursts and steps of each
// instead of five, through the same stages.
#ifdef T2_SANITIZED
constexpr int length = 1 << 13;
constexpr int materialLength = 6000;
#else
constexpr int length = 1 << 14;
constexpr int materialLength = 12000;
#endif
constexpr int materialStart = 1000;
constexpr double driveDb = 12.0;
// The detector's reading may exceed the ceiling by the limiter's search tolerance and the float
// rounding of the 49-tap sums.
constexpr double detectorTolerance = 1.000003;
// The detector's passband ripple under 20 kHz, which an ideal reading may add to the grid bound.
constexpr double rippleAllowanceDb = 0.13;

Signal bandLimit (const Signal& x, double rate, double cutoffHz)
{
    std::vector<std::complex<double>> spectrum (x.begin(), x.end());
    fft (spectrum, false);
    const std::size_t n = spectrum.size();
    for (std::size_t k = 0; k < n; ++k)
        if (static_cast<double> (std::min (k, n - k)) * rate / static_cast<double> (n) > cutoffHz)
            spectrum[k] = 0.0;
    fft (spectrum, true);
    Signal y (n);
    for (std::size_t k = 0; k < n; ++k)
        y[k] = spectrum[k].real() / static_cast<double> (n);
    return y;
}

void fadeEnds (Signal& x, int fadeLength)
{
    for (int i = 0; i < fadeLength; ++i)
    {
        const double g = 0.5 - 0.5 * std::cos (std::numbers::pi * (i + 0.5) / fadeLength);
        x[static_cast<std::size_t> (materialStart + i)] *= g;
        x[static_cast<std::size_t> (materialStart + materialLength - 1 - i)] *= g;
    }
}

Signal noise (double rate, unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<double> gauss;
    Signal x (length, 0.0);
    for (int i = 0; i < materialLength; ++i)
        x[static_cast<std::size_t> (materialStart + i)] = gauss (generator);
    fadeEnds (x, 480);
    return bandLimit (x, rate, 20000.0);
}

/** Chords of harmonic tones with plucked envelopes, a kick and hi-hat noise, to 20 kHz. */
Signal music (double rate, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<double> uniform (0.0, 1.0);
    std::normal_distribution<double> gauss;
    Signal x (length, 0.0);
    const int noteLength = 4000;
    for (int start = 0; start + noteLength <= materialLength; start += noteLength / 2)
    {
        for (int voice = 0; voice < 3; ++voice)
        {
            const double f0 = 110.0 * std::pow (2.0, std::floor (uniform (generator) * 36.0) / 12.0);
            const double phase = uniform (generator) * 2.0 * std::numbers::pi;
            for (int i = 0; i < noteLength; ++i)
            {
                const double t = i / rate;
                const double envelope = std::min (1.0, i / 96.0) * std::exp (-t * 6.0);
                double v = 0.0;
                for (int h = 1; h * f0 < 20000.0; ++h)
                    v += std::sin (2.0 * std::numbers::pi * h * f0 * t + h * phase) / h;
                x[static_cast<std::size_t> (materialStart + start + i)] += 0.3 * envelope * v;
            }
        }
        for (int i = 0; i < 3000; ++i)
        {
            const double t = i / rate;
            const double sweep = 2.0 * std::numbers::pi * (50.0 * t + 70.0 * (1.0 - std::exp (-t * 30.0)) / 30.0);
            x[static_cast<std::size_t> (materialStart + start + i)] += 1.2 * std::exp (-t * 12.0) * std::sin (sweep);
        }
        for (int i = 0; i < 800; ++i)
            x[static_cast<std::size_t> (materialStart + start + noteLength / 4 + i)] += 0.4 * std::exp (-i / 150.0) * gauss (generator);
    }
    fadeEnds (x, 480);
    return bandLimit (x, rate, 20000.0);
}

Signal squares (double, unsigned seed)
{
    const int periods[] = { 4, 7, 5, 6, 16, 48, 109, 3 };
    Signal x (length, 0.0);
    const int segment = materialLength / 8;
    for (int s = 0; s < 8; ++s)
    {
        const int period = periods[(static_cast<unsigned> (s) + seed) % 8];
        for (int i = 0; i < segment; ++i)
            x[static_cast<std::size_t> (materialStart + s * segment + i)] = (i % period) < (period + 1) / 2 ? 1.0 : -1.0;
    }
    return x;
}

Signal drums (double rate, unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<double> gauss;
    Signal x (length, 0.0);
    for (int start = 0; start + 3000 <= materialLength; start += 2400)
        for (int i = 0; i < 3000; ++i)
        {
            const double t = i / rate;
            const double v = std::exp (-t * 40.0) * (gauss (generator) + 2.0 * std::sin (2.0 * std::numbers::pi * 90.0 * t));
            x[static_cast<std::size_t> (materialStart + start + i)] = std::clamp (3.0 * v, -1.0, 1.0);
        }
    return x;
}

Signal dcSteps (double, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_int_distribution<int> hold (1, 1500);
    std::uniform_real_distribution<double> level (-1.0, 1.0);
    Signal x (length, 0.0);
    double value = 1.0;
    for (int i = 0, step = 0; i < materialLength; ++step)
    {
        const int n = std::min (hold (generator), materialLength - i);
        for (int k = 0; k < n; ++k)
            x[static_cast<std::size_t> (materialStart + i + k)] = value;
        i += n;
        value = step % 2 == 0 ? -std::copysign (1.0, value) : level (generator);
    }
    return x;
}

Signal quarterRateSine (double, unsigned seed)
{
    Signal x (length, 0.0);
    const double phase = std::numbers::pi / 4.0 + (seed % 2 == 0 ? 0.0 : std::numbers::pi);
    for (int i = 0; i < materialLength; ++i)
        x[static_cast<std::size_t> (materialStart + i)] = std::sin (std::numbers::pi / 2.0 * i + phase);
    fadeEnds (x, 480);
    return x;
}

/** Every four-times value of the output through the limiter's 49-tap table, and the samples. */
double detectorPeak (const std::vector<float>& y)
{
    const auto& table = Brontal::TruePeakInterpolator::coefficients();
    double peak = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
    {
        peak = std::max (peak, static_cast<double> (std::fabs (y[i])));
        for (std::size_t p = 0; p < 4; ++p)
        {
            double v = 0.0;
            for (std::size_t t = 0; t < 49; ++t)
                if (i + t >= 48)
                    v += static_cast<double> (y[i + t - 48]) * table[p][t];
            peak = std::max (peak, std::fabs (v));
        }
    }
    return peak;
}

double ebur128TruePeak (const std::vector<float>& y, double rate)
{
    ebur128_state* st = ebur128_init (1, static_cast<unsigned long> (rate), EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr)
        return -1.0;
    ebur128_add_frames_float (st, y.data(), y.size());
    double peak = -1.0;
    if (ebur128_true_peak (st, 0, &peak) != EBUR128_SUCCESS)
        peak = -1.0;
    ebur128_destroy (&st);
    return peak;
}

struct HardCase
{
    const char* name;
    Signal (*make) (double rate, unsigned seed);
    bool bandLimitTo20k;
    bool quarterRate;  // its peaks lie between samples; its own grid bound
    bool idealBounded; // band-limited: the ideal reading is held to the grid bound
};

const HardCase hardCases[] = {
    { "band-limited noise", noise, false, false, true },
    { "music-like material", music, false, false, true },
    { "square waves, 20 kHz", squares, true, false, true },
    { "clipped drum bursts, 20 kHz", drums, true, false, true },
    { "quarter-rate sine at 45 degrees", quarterRateSine, false, true, true },
    { "DC steps", dcSteps, false, false, false },
    { "naive square waves", squares, false, false, false },
    { "naive clipped drum bursts", drums, false, false, false },
};

/** Two channels of a material at `rate`, driven `driveDb` over `ceiling`. */
Stereo makeMaterial (const HardCase& c, double rate, double ceiling)
{
    Stereo s (length);
    for (unsigned ch = 0; ch < 2; ++ch)
    {
        Signal x = c.make (rate, 17u + ch);
        if (c.bandLimitTo20k)
            x = bandLimit (x, rate, 20000.0);
        double peak = 0.0;
        for (const double v : x)
            peak = std::max (peak, std::fabs (v));
        if (c.quarterRate)
            peak /= std::sin (std::numbers::pi / 4.0);
        const double gain = ceiling * std::pow (10.0, driveDb / 20.0) / peak;
        for (std::size_t i = 0; i < x.size(); ++i)
            s.ch[ch][i] = static_cast<float> (x[i] * gain);
    }
    return s;
}

bool sanitized()
{
#ifdef T2_SANITIZED
    return true;
#else
    return false;
#endif
}
} // namespace

TEST (LoudTruePeak, TheStrictLimiterHoldsTheCeilingAfterTheLoudPathInFastAndNormalChains)
{
    // Sanitizer builds keep one rate (the rates share every path) and run each material once, in
    // the four chain and loud_on combinations in turn: every combination meets two materials,
    // and with loud_off both chains meet band-limited ones held to the ideal bound.
    const std::vector<double> rates = sanitized() ? std::vector<double> { 48000.0 } : std::vector<double> { 44100.0, 48000.0 };
    for (const int choice : { 0, 1 })
        for (const double rate : rates)
            for (const bool loudOn : { false, true })
                for (std::size_t index = 0; index < std::size (hardCases); ++index)
                {
                    const auto& c = hardCases[index];
                    if (sanitized() && (static_cast<int> (index % 2) != choice || (index / 2 % 2 == 1) != loudOn))
                        continue;
                    const std::string label = std::string (choice == 0 ? "Fast" : "Normal") + " " + std::to_string (static_cast<int> (rate))
                                              + (loudOn ? " loud_on" : " loud_off") + ", " + c.name;
                    SCOPED_TRACE (label);
                    Tessel2::LoudParameters params;
                    params.loudOn = loudOn;
                    params.smoothOn = true;
                    auto chain = makeChain (choice, rate, 2, params, true);
                    ASSERT_EQ (chain->finalStageRecord.currentMode, Tessel2::finalStageTruePeak);
                    const double ceiling = chain->strictLimiter->getCeiling();
                    auto s = makeMaterial (c, rate, ceiling);
                    const int n = blockLengthFor (choice);
                    for (std::size_t start = 0; start + static_cast<std::size_t> (n) <= s.size(); start += static_cast<std::size_t> (n))
                        runLoudPathBlock (*chain, s.view (start, n), params, true);

                    const double highest = c.quarterRate ? rate / 4.0 : 20000.0;
                    const double boundDb = -20.0 * std::log10 (std::cos (std::numbers::pi * highest / (4.0 * rate))) + rippleAllowanceDb;
                    const bool bounded = c.idealBounded && ! loudOn;
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        const auto& y = s.ch[static_cast<std::size_t> (ch)];
                        const double detector = detectorPeak (y);
                        EXPECT_LE (detector, ceiling * detectorTolerance) << "channel " << ch;
                        EXPECT_GT (detector, ceiling * 0.9) << "channel " << ch; // limited, not muted
                        if (! bounded && sanitized())
                            continue;
                        const double idealDb = 20.0 * std::log10 (reconstructedPeak (y) / ceiling);
                        const double ebuDb = 20.0 * std::log10 (std::max (ebur128TruePeak (y, rate), 1.0e-30) / ceiling);
                        std::printf ("[ loud path ] %-44s ch %d: detector %+.6f dB, ideal %+.3f dB, libebur128 %+.3f dB (bound %s)\n",
                                     label.c_str(), ch, 20.0 * std::log10 (detector / ceiling), idealDb, ebuDb,
                                     bounded ? std::to_string (boundDb).c_str() : "none");
                        if (bounded)
                        {
                            EXPECT_LE (idealDb, boundDb) << "channel " << ch;
                            EXPECT_LE (ebuDb, boundDb) << "channel " << ch;
                        }
                    }
                }
}

TEST (LoudTruePeak, WithTruePeakOffTheLoudPathNeverExceedsFullScale)
{
    // Sanitizer builds run each material once, in the Fast and the Normal chain in turn (each
    // chain still meets band-limited and naive material, with the clipper's kernel on and off).
    for (const int choice : { 0, 1 })
        for (std::size_t index = 0; index < std::size (hardCases); ++index)
        {
            const auto& c = hardCases[index];
            if (sanitized() && static_cast<int> (index % 2) != choice)
                continue;
            SCOPED_TRACE (std::string (choice == 0 ? "Fast, " : "Normal, ") + c.name);
            Tessel2::LoudParameters params;
            params.loudOn = true;
            params.limitDb = 6.0f;
            params.smoothOn = c.bandLimitTo20k; // the clipper's kernel both ways
            auto chain = makeChain (choice, 48000.0, 2, params, false);
            ASSERT_EQ (chain->finalStageRecord.currentMode, Tessel2::finalStageClipper);
            auto s = makeMaterial (c, 48000.0, 1.0);
            const int n = blockLengthFor (choice);
            for (std::size_t start = 0; start + static_cast<std::size_t> (n) <= s.size(); start += static_cast<std::size_t> (n))
                runLoudPathBlock (*chain, s.view (start, n), params, false);
            float peak = 0.0f;
            for (const auto& ch : s.ch)
                for (const float v : ch)
                    peak = std::max (peak, std::abs (v));
            EXPECT_LE (peak, 1.0f);
            EXPECT_GT (peak, 0.9f);
        }
}

} // namespace loud_true_peak_test
