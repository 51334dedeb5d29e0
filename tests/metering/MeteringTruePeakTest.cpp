// The meter's true peak against figures that do not come from our own code: the sine cases of
// EBU Tech 3341's true-peak table, whose true peak follows from their formula, and libebur128's
// true-peak meter on the same material. Both within EBU Tech 3341's tolerance, +0.2 / -0.4 dB.

#include "metering/Metering.h"

#include "dsp/dynamics/limiter/correctTruePeakMeter.h"

#include "dsp/filters/SpecWrapper.h"
#include "tests/metering/LoudnessTestSupport.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace metering_true_peak_test
{

using Tessel2::Metering;
using namespace t2test::loudness;

namespace
{
constexpr double upperTolerance = 0.2;
constexpr double lowerTolerance = -0.4;

/** Stereo sine of the given true peak (its amplitude) in dBTP, frequency as a fraction of the
    rate, starting at the given phase in degrees. */
Signal sine (double rate, double fractionOfRate, double phaseDegrees, double truePeakDb, double seconds)
{
    Signal s;
    s.sampleRate = rate;
    const auto n = static_cast<std::size_t> (seconds * rate);
    const double amplitude = std::pow (10.0, truePeakDb / 20.0);
    const double phase = phaseDegrees * std::numbers::pi / 180.0;
    // A 20 ms raised-cosine fade-in: a sine switched on at full level would ring above its
    // amplitude in any band-limited interpolation.
    const auto fade = static_cast<std::size_t> (0.02 * rate);
    std::vector<float> x (n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double gain = i < fade ? 0.5 - 0.5 * std::cos (std::numbers::pi * static_cast<double> (i) / static_cast<double> (fade)) : 1.0;
        x[i] = static_cast<float> (gain * amplitude * std::sin (2.0 * std::numbers::pi * fractionOfRate * static_cast<double> (i) + phase));
    }
    s.channels = { x, x };
    return s;
}

/** Our reading of the whole signal's true peak per channel, in dBTP, fed in host-like blocks. */
std::array<double, 2> ourTruePeakDb (Signal& signal, int blockSize)
{
    Metering meter (std::make_shared<core::SpecWrapper> (blockSize, signal.numChannels(), signal.sampleRate));
    double left = -100.0, right = -100.0;
    feed (signal, 0, signal.numSamples(), blockSize, [&] (const auto& block) {
        meter.processBlock (block, true, true);
        left = std::max (left, static_cast<double> (meter.getReadouts().channelTruePeakDb[0]));
        right = std::max (right, static_cast<double> (meter.getReadouts().channelTruePeakDb[1]));
    });
    EXPECT_NEAR (meter.getReadouts().truePeakHoldDb, std::max (left, right), 1.0e-6);
    return { left, right };
}

std::array<double, 2> libebur128TruePeakDb (const Signal& signal)
{
    auto* state = ebur128_init (2, static_cast<unsigned long> (signal.sampleRate), EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved (2 * signal.numSamples());
    for (std::size_t i = 0; i < signal.numSamples(); ++i)
    {
        interleaved[2 * i] = signal.channels[0][i];
        interleaved[2 * i + 1] = signal.channels[1][i];
    }
    (void) ebur128_add_frames_float (state, interleaved.data(), signal.numSamples());
    std::array<double, 2> result {};
    for (unsigned ch = 0; ch < 2; ++ch)
    {
        double peak = 0.0;
        (void) ebur128_true_peak (state, ch, &peak);
        result[ch] = 20.0 * std::log10 (std::max (peak, 1.0e-5));
    }
    ebur128_destroy (&state);
    return result;
}

/** Bursts of square waves at an eighth and a twentieth of the rate, switched on and off
    abruptly, so that the band-limited signal overshoots the samples by up to 2.2 dB. */
Signal squareBursts (double rate)
{
    Signal square;
    square.sampleRate = rate;
    std::vector<float> sq (4800, 0.0f);
    for (std::size_t i = 1000; i < 1032; ++i)
        sq[i] = (i / 4) % 2 == 0 ? 0.7f : -0.7f;
    for (std::size_t i = 3000; i < 3040; ++i)
        sq[i] = (i / 10) % 2 == 0 ? 0.9f : -0.9f;
    square.channels = { sq, sq };
    square.channels[1][3015] = 0.0f;
    return square;
}

/** The peak of the ideal band-limited reconstruction (a sum of sincs, exact for a signal of
    finite support) on a grid of 1/32 sample, in dB. */
double idealPeakDb (const std::vector<float>& x)
{
    std::vector<std::size_t> support;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f)
            support.push_back (i);
    double peak = 0.0;
    for (auto k = 32 * (support.front() - 16); k <= 32 * (support.back() + 16); ++k)
    {
        const double t = static_cast<double> (k) / 32.0;
        double v = 0.0;
        for (const auto n : support)
        {
            const double d = t - static_cast<double> (n);
            v += x[n] * (d == 0.0 ? 1.0 : std::sin (std::numbers::pi * d) / (std::numbers::pi * d));
        }
        peak = std::max (peak, std::abs (v));
    }
    return 20.0 * std::log10 (peak);
}

/** Material for the comparison: sines across the band at odd phases, an isolated full-scale
    sample and saturated programme-like audio. */
std::vector<std::pair<std::string, Signal>> comparisonMaterial (double rate)
{
    std::vector<std::pair<std::string, Signal>> material;
    for (const double frequency : { 997.0, 4000.0, 9000.0, 12345.0, 15000.0 })
        material.push_back ({ "sine " + std::to_string (frequency), sine (rate, frequency / rate, 37.0, -1.0, 0.5) });

    Signal impulse;
    impulse.sampleRate = rate;
    std::vector<float> x (4800, 0.0f);
    x[2400] = 1.0f;
    impulse.channels = { x, x };
    impulse.channels[1][2400] = -0.5f;
    material.push_back ({ "impulse", impulse });

    auto music = musicLike (rate, 3.0, 21);
    for (auto& channel : music.channels)
        for (auto& v : channel)
            v = std::tanh (v * 4.0f); // driven into saturation, so inter-sample peaks abound
    material.push_back ({ "saturated programme", music });
    return material;
}
} // namespace

TEST (MeteringTruePeak, Tech3341SineCasesReadWithinTolerance)
{
    struct Case
    {
        double fractionOfRate, phaseDegrees, truePeakDb;
    };
    // Sines at a quarter, a sixth and an eighth of the rate whose phases put the samples as far
    // from the crests as they get; the sample peaks sit up to 3 dB below the true peak.
    const std::vector<Case> cases {
        { 0.25, 0.0, -6.0 }, { 0.25, 45.0, -6.0 }, { 1.0 / 6.0, 60.0, -6.0 }, { 0.125, 67.5, -6.0 }, { 0.25, 45.0, 3.0 },
    };
    for (const auto& c : cases)
        for (const int blockSize : { 64, 441, 512 })
        {
            auto signal = sine (48000.0, c.fractionOfRate, c.phaseDegrees, c.truePeakDb, 1.0);
            const auto measured = ourTruePeakDb (signal, blockSize);
            for (const double m : measured)
            {
                EXPECT_LE (m - c.truePeakDb, upperTolerance) << c.fractionOfRate << " " << c.phaseDegrees;
                EXPECT_GE (m - c.truePeakDb, lowerTolerance) << c.fractionOfRate << " " << c.phaseDegrees;
            }
        }
}

TEST (MeteringTruePeak, AgreesWithLibebur128At44100And48000)
{
    for (const double rate : { 44100.0, 48000.0 })
        for (auto& [name, signal] : comparisonMaterial (rate))
        {
            const auto reference = libebur128TruePeakDb (signal);
            const auto measured = ourTruePeakDb (signal, 512);
            for (int ch = 0; ch < 2; ++ch)
            {
                const double difference = measured[static_cast<std::size_t> (ch)] - reference[static_cast<std::size_t> (ch)];
                EXPECT_LE (difference, upperTolerance) << name << " at " << rate << " channel " << ch;
                EXPECT_GE (difference, lowerTolerance) << name << " at " << rate << " channel " << ch;
            }
        }
}

// Square-wave bursts, against the ideal reconstruction. (libebur128's interpolator under-reads
// the slower burst by about 0.27 dB, beyond the tolerance, so it is no reference here.)
TEST (MeteringTruePeak, SquareBurstsReadLikeTheIdealReconstruction)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        auto signal = squareBursts (rate);
        const auto measured = ourTruePeakDb (signal, 480);
        for (int ch = 0; ch < 2; ++ch)
        {
            const double ideal = idealPeakDb (signal.channels[static_cast<std::size_t> (ch)]);
            EXPECT_GT (ideal, 1.0); // well above the 0.9 samples (-0.92 dB)
            EXPECT_LE (measured[static_cast<std::size_t> (ch)] - ideal, upperTolerance) << ch;
            EXPECT_GE (measured[static_cast<std::size_t> (ch)] - ideal, lowerTolerance) << ch;
        }
    }
}

// The block step measures the true peak in stretches of several pieces; the readings must be
// exactly those of the meter fed the cleaned pieces of 64 one by one, for blocks of any length
// (not multiples of 8 or 64, longer than a stretch) and with samples that are not finite.
TEST (MeteringTruePeak, ReadsExactlyWhatTheMeterReadsPieceByPiece)
{
    auto spec = std::make_shared<core::SpecWrapper> (1500, 2, 48000.0);
    Metering meter (spec);
    Tessel2::correctTruePeakMeter reference (spec);
    std::mt19937 generator (4);
    std::normal_distribution<float> gauss (0.0f, 0.25f);
    const auto decibels = [] (float linear) { return 20.0f * std::log10 (std::max (1.0e-5f, std::abs (linear))); };
    std::array<float, 2> channelPeak {};
    float hold = 0.0f;
    core::dsp::DspBuffer block, piece;
    piece.setSize (2, 64);
    for (const int n : { 64, 1500, 37, 256, 300, 8, 513, 1000, 1 })
    {
        block.setSize (2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                block.getWritePointer (c)[i] = i % 131 == 7 ? std::numeric_limits<float>::quiet_NaN() : gauss (generator) * (i % 53 == 3 ? 5.0f : 1.0f);
        meter.processBlock (block, true, true);

        for (int start = 0; start < n; start += 64)
        {
            const int m = std::min (64, n - start);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < m; ++i)
                {
                    const float x = block.getReadPointer (c)[start + i];
                    piece.getWritePointer (c)[i] = std::isfinite (x) ? x : 0.0f;
                }
            reference.process (piece.getSubRange (0, m));
            for (int c = 0; c < 2; ++c)
            {
                channelPeak[static_cast<std::size_t> (c)] = std::max (channelPeak[static_cast<std::size_t> (c)], reference.getTruePeak (c));
                hold = std::max (hold, reference.getTruePeak (c));
            }
            reference.resetPeaks();
        }
        const auto& readouts = meter.getReadouts();
        EXPECT_EQ (readouts.truePeakHoldDb, decibels (hold)) << "block of " << n;
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_EQ (readouts.channelTruePeakDb[c], decibels (channelPeak[c])) << "block of " << n << ", channel " << c;
        channelPeak = {};
    }
}

} // namespace metering_true_peak_test
