// The limiter's promise on hard material driven 12 dB into the ceiling, read twice: by the
// limiter's own four-times detector, and by an ideal band-limited reconstruction at sixteen
// times the rate (zero-padding the output's spectrum), which is the independent reference.

#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"
#include "dsp/dynamics/limiter/TruePeakInterpolator.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/IdealReconstruction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace strict_true_peak_limiter_hard_signal_test
{

namespace
{
using t2test::fft;
using t2test::reconstructedPeak;
using Limiter = Brontal::StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2>;
using Signal = std::vector<double>;

constexpr double rate = 48000.0;
constexpr int length = 1 << 15;
// Where the material sits in the run: silence before it, and after it enough silence to flush
// the look-ahead, so the periodic reconstruction sees quiet ends.
constexpr int materialStart = 1000;
constexpr int materialLength = 26000;
constexpr double driveDb = 12.0;

/** Removes every component above the cutoff (the signal is treated as periodic). */
Signal bandLimit (const Signal& x, double cutoffHz)
{
    std::vector<std::complex<double>> spectrum (x.begin(), x.end());
    fft (spectrum, false);
    const std::size_t n = spectrum.size();
    for (std::size_t k = 0; k < n; ++k)
    {
        const std::size_t bin = std::min (k, n - k);
        if (static_cast<double> (bin) * rate / static_cast<double> (n) > cutoffHz)
            spectrum[k] = 0.0;
    }
    fft (spectrum, true);
    Signal y (n);
    for (std::size_t k = 0; k < n; ++k)
        y[k] = spectrum[k].real() / static_cast<double> (n);
    return y;
}

/** Raised-cosine fades over the ends of the material. */
void fadeEnds (Signal& x, int fadeLength)
{
    for (int i = 0; i < fadeLength; ++i)
    {
        const double g = 0.5 - 0.5 * std::cos (std::numbers::pi * (i + 0.5) / fadeLength);
        x[static_cast<std::size_t> (materialStart + i)] *= g;
        x[static_cast<std::size_t> (materialStart + materialLength - 1 - i)] *= g;
    }
}

Signal silence()
{
    return Signal (length, 0.0);
}

Signal noise (unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<double> gauss;
    Signal x = silence();
    for (int i = 0; i < materialLength; ++i)
        x[static_cast<std::size_t> (materialStart + i)] = gauss (generator);
    fadeEnds (x, 480);
    return bandLimit (x, 20000.0);
}

/** Chords of rich harmonic tones with plucked envelopes, a kick drum and hi-hat noise. */
Signal music (unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<double> uniform (0.0, 1.0);
    std::normal_distribution<double> gauss;
    Signal x = silence();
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
        // Kick: a falling sine with a fast decay.
        for (int i = 0; i < 3000; ++i)
        {
            const double t = i / rate;
            const double sweep = 2.0 * std::numbers::pi * (50.0 * t + 70.0 * (1.0 - std::exp (-t * 30.0)) / 30.0);
            x[static_cast<std::size_t> (materialStart + start + i)] += 1.2 * std::exp (-t * 12.0) * std::sin (sweep);
        }
        // Hi-hat: a short noise burst.
        for (int i = 0; i < 800; ++i)
            x[static_cast<std::size_t> (materialStart + start + noteLength / 4 + i)]
                += 0.4 * std::exp (-i / 150.0) * gauss (generator);
    }
    fadeEnds (x, 480);
    return bandLimit (x, 20000.0);
}

/** Naive (not band-limited) square waves of several periods, odd ones included. */
Signal squares (unsigned seed)
{
    const int periods[] = { 4, 7, 5, 6, 16, 48, 109, 3 };
    Signal x = silence();
    const int segment = materialLength / 8;
    for (int s = 0; s < 8; ++s)
    {
        const int period = periods[(static_cast<unsigned> (s) + seed) % 8];
        for (int i = 0; i < segment; ++i)
            x[static_cast<std::size_t> (materialStart + s * segment + i)] = (i % period) < (period + 1) / 2 ? 1.0 : -1.0;
    }
    return x;
}

/** Drum-like bursts (noise and a thump with sharp attacks) overdriven into a hard clip. */
Signal drums (unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<double> gauss;
    Signal x = silence();
    for (int start = 0; start + 3000 <= materialLength; start += 2400)
        for (int i = 0; i < 3000; ++i)
        {
            const double t = i / rate;
            const double v = std::exp (-t * 40.0) * (gauss (generator) + 2.0 * std::sin (2.0 * std::numbers::pi * 90.0 * t));
            x[static_cast<std::size_t> (materialStart + start + i)] = std::clamp (3.0 * v, -1.0, 1.0);
        }
    return x;
}

/** Constant levels held for random lengths, with full-scale swings between them. */
Signal dcSteps (unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_int_distribution<int> hold (1, 1500);
    std::uniform_real_distribution<double> level (-1.0, 1.0);
    Signal x = silence();
    double value = 1.0;
    for (int i = 0, step = 0; i < materialLength; ++step)
    {
        const int n = std::min (hold (generator), materialLength - i);
        for (int k = 0; k < n; ++k)
            x[static_cast<std::size_t> (materialStart + i + k)] = value;
        i += n;
        // Every other step swings across the whole range.
        value = step % 2 == 0 ? -std::copysign (1.0, value) : level (generator);
    }
    return x;
}

/** The quarter-rate sine at 45 degrees: every sample is 3 dB below the peaks between them. */
Signal quarterRateSine (unsigned seed)
{
    Signal x = silence();
    const double phase = std::numbers::pi / 4.0 + (seed % 2 == 0 ? 0.0 : std::numbers::pi);
    for (int i = 0; i < materialLength; ++i)
        x[static_cast<std::size_t> (materialStart + i)] = std::sin (std::numbers::pi / 2.0 * i + phase);
    fadeEnds (x, 480);
    return x;
}

/** The limiter's own detector written out in double: every four-times value of the output. */
double detectorPeak (const std::vector<float>& y)
{
    const auto& table = Brontal::TruePeakInterpolator::coefficients();
    double peak = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
        for (std::size_t p = 0; p < 4; ++p)
        {
            double v = 0.0;
            for (std::size_t t = 0; t < 49; ++t)
                if (i + t >= 48)
                    v += static_cast<double> (y[i + t - 48]) * table[p][t];
            peak = std::max (peak, std::fabs (v));
        }
    for (const float s : y)
        peak = std::max (peak, static_cast<double> (std::fabs (s)));
    return peak;
}

struct HardCase
{
    const char* name;
    Signal (*make) (unsigned seed);
    bool bandLimitTo20k;     // brick-wall the material at 20 kHz (noise and music come so already)
    double highestFrequency; // Hz
    bool peakBetweenSamples; // the material's peaks lie between samples (driven by its true peak)
    bool idealBounded;       // whether the grid bound for the ideal reconstruction applies
};

// Naive squares and clipped bursts reach up to the Nyquist rate, where the detector cannot
// follow: its phases at +-3/8 sample roll off above about 0.48 fs (to -8 dB at fs/2), and a
// component at fs/2 that stops abruptly builds an overshoot from samples further away than
// its 49 taps reach: the ideal value just past the end of an alternating run of n samples grows
// like ln (n) / pi, without bound, so no fixed-length detector can bound it. Measured on this
// set, the ideal reconstruction read at the detector's own instants is already 0.7 to 3.0 dB
// above the ceiling where the detector reads the ceiling; the grid between those instants adds
// only 0.15 to 0.36 dB, within the fs/2 grid bound (0.69 dB). On those the limiter is held to
// its detector only.
const HardCase hardCases[] = {
    { "band-limited noise", noise, false, 20000.0, false, true },
    { "music-like material", music, false, 20000.0, false, true },
    { "square waves, 20 kHz", squares, true, 20000.0, false, true },
    { "clipped drum bursts, 20 kHz", drums, true, 20000.0, false, true },
    { "DC steps", dcSteps, false, rate / 2.0, false, true },
    { "quarter-rate sine at 45 degrees", quarterRateSine, false, rate / 4.0, true, true },
    { "naive square waves", squares, false, rate / 2.0, false, false },
    { "naive clipped drum bursts", drums, false, rate / 2.0, false, false },
};

// The ideal reconstruction may exceed the ceiling by what the four-times grid can miss of a
// component at the highest frequency f (its values lie at most 1/8 sample from any peak):
// -20 log10 (cos (pi f / (4 fs))), plus this allowance for the interpolator's own ripple.
constexpr double rippleAllowanceDb = 0.02;
// The detector's own reading may exceed the ceiling by the search's convergence tolerance
// (a factor 1.000002) and float rounding of the 49-tap sums (about 1e-7 relative).
constexpr double detectorTolerance = 1.000003;
} // namespace

TEST (StrictTruePeakLimiterHardSignals, StaysUnderTheCeilingForTheDetectorAndWithinItsGridForAnIdealReconstruction)
{
    for (const bool linked : { true, false })
        for (const auto& c : hardCases)
        {
#ifdef T2_SANITIZED
            // The ideal reconstruction's long transforms are slow under the sanitizers: there
            // each signal runs once, linked and unlinked taking turns.
            if (linked != ((&c - hardCases) % 2 == 0))
                continue;
#endif
            SCOPED_TRACE (std::string (c.name) + (linked ? ", linked" : ", unlinked"));
            auto spec = std::make_shared<core::SpecWrapper> (512, 2, rate);
            Tessel2::correctTruePeakMeter meter (spec);
            Limiter limiter (spec, &meter);
            limiter.setLookAheadMs (3.0f);
            limiter.setStereoLinked (linked);
            const double ceiling = limiter.getCeiling();

            std::vector<std::vector<float>> channels;
            for (unsigned ch = 0; ch < 2; ++ch)
            {
                Signal x = c.make (17u + ch);
                if (c.bandLimitTo20k)
                    x = bandLimit (x, 20000.0);
                double peak = 0.0;
                for (const double v : x)
                    peak = std::max (peak, std::fabs (v));
                if (c.peakBetweenSamples)
                    peak /= std::sin (std::numbers::pi / 4.0);
                const double gain = ceiling * std::pow (10.0, driveDb / 20.0) / peak;
                std::vector<float> samples (x.size());
                for (std::size_t i = 0; i < x.size(); ++i)
                    samples[i] = static_cast<float> (x[i] * gain);
                channels.push_back (std::move (samples));
            }

            core::dsp::DspBuffer block;
            block.setSize (2, 512);
            for (int start = 0; start < length; start += 512)
            {
                for (int ch = 0; ch < 2; ++ch)
                    std::copy_n (channels[static_cast<std::size_t> (ch)].begin() + start, 512, block.getWritePointer (ch));
                limiter.process (block);
                for (int ch = 0; ch < 2; ++ch)
                    std::copy_n (block.getReadPointer (ch), 512, channels[static_cast<std::size_t> (ch)].begin() + start);
            }

            const double gridUnderReadDb = -20.0 * std::log10 (std::cos (std::numbers::pi * c.highestFrequency / (4.0 * rate)));
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto& y = channels[static_cast<std::size_t> (ch)];
                const double detector = detectorPeak (y);
                const double ideal = reconstructedPeak (y);
                const double excessDb = 20.0 * std::log10 (ideal / ceiling);
                std::printf ("[ hard set ] %-32s %-8s ch %d: detector %+.6f dB, ideal %+.4f dB over the ceiling (bound %s)\n",
                             c.name, linked ? "linked" : "unlinked", ch, 20.0 * std::log10 (detector / ceiling), excessDb,
                             c.idealBounded ? std::to_string (gridUnderReadDb + rippleAllowanceDb).c_str() : "none");
                EXPECT_LE (detector, ceiling * detectorTolerance) << "channel " << ch;
                if (c.idealBounded)
                {
                    EXPECT_LE (excessDb, gridUnderReadDb + rippleAllowanceDb) << "channel " << ch;
                }
                // Limited, not muted: the loud part comes out at the ceiling.
                EXPECT_GT (detector, ceiling * 0.99) << "channel " << ch;
            }
        }
}

} // namespace strict_true_peak_limiter_hard_signal_test
