// Cost of the strict true-peak limiter per second of stereo audio at 48 kHz: each iteration
// limits one second, so the time per iteration is the processing time per second of audio and
// "realtime" is how many seconds of audio one second of processing handles.

#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace
{
using Limiter = Brontal::StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2>;

constexpr double rate = 48000.0;
constexpr int second = 48000;

enum Material { quietMusic, loudMusic, loudNoise, loudSquares };

/** Music-like material: plucked harmonic tones, a kick and noise bursts, one channel each. */
std::vector<float> music (unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<double> uniform (0.0, 1.0);
    std::vector<float> x (second, 0.0f);
    for (int start = 0; start + 6000 <= second; start += 3000)
    {
        const double f0 = 110.0 * std::pow (2.0, std::floor (uniform (generator) * 36.0) / 12.0);
        for (int i = 0; i < 6000; ++i)
        {
            const double t = i / rate;
            double v = 0.0;
            for (int h = 1; h * f0 < 18000.0; h += 1)
                v += std::sin (2.0 * std::numbers::pi * h * f0 * t) / h;
            v = v * std::exp (-t * 5.0) + std::exp (-t * 15.0) * std::sin (2.0 * std::numbers::pi * 55.0 * t) * 2.0;
            if (i < 600)
                v += (uniform (generator) - 0.5) * std::exp (-i / 100.0);
            x[static_cast<std::size_t> (start + i)] += static_cast<float> (v);
        }
    }
    return x;
}

std::vector<float> noise (unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<float> gauss;
    std::vector<float> x (second);
    float previous = 0.0f;
    for (auto& s : x)
    {
        const float v = gauss (generator);
        s = 0.5f * (v + previous); // a gentle low-pass: most energy below 20 kHz
        previous = v;
    }
    return x;
}

std::vector<float> squares (unsigned seed)
{
    std::vector<float> x (second);
    const int period = seed % 2 == 0 ? 7 : 48;
    for (int i = 0; i < second; ++i)
        x[static_cast<std::size_t> (i)] = (i % period) < period / 2 ? 1.0f : -1.0f;
    return x;
}

/** The material scaled so that its sample peak lies the given level above the ceiling. */
std::vector<float> material (Material m, unsigned seed, float ceiling)
{
    auto x = m == loudNoise ? noise (seed) : m == loudSquares ? squares (seed) : music (seed);
    float peak = 0.0f;
    for (const float s : x)
        peak = std::max (peak, std::fabs (s));
    const float levelDb = m == quietMusic ? -20.0f : 12.0f;
    const float gain = ceiling * std::pow (10.0f, levelDb / 20.0f) / peak;
    for (auto& s : x)
        s *= gain;
    return x;
}

void TruePeakLimiterPerSecond (benchmark::State& state)
{
    const auto m = static_cast<Material> (state.range (0));
    const int blockSize = static_cast<int> (state.range (1));
    const bool linked = state.range (2) != 0;

    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, rate);
    Tessel2::correctTruePeakMeter meter (spec);
    Limiter limiter (spec, &meter);
    limiter.setLookAheadMs (3.0f);
    limiter.setStereoLinked (linked);
    const std::vector<float> input[2] = { material (m, 1, limiter.getCeiling()), material (m, 2, limiter.getCeiling()) };

    core::dsp::DspBuffer block;
    block.setSize (2, blockSize);
    for (auto _ : state)
    {
        for (int start = 0; start + blockSize <= second; start += blockSize)
        {
            for (int c = 0; c < 2; ++c)
                std::copy_n (input[c].begin() + start, blockSize, block.getWritePointer (c));
            limiter.process (block);
        }
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    state.counters["realtime"] = benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate);
    static const char* const names[] = { "quiet music (no limiting)", "music +12 dB", "noise +12 dB", "naive squares +12 dB" };
    state.SetLabel (std::string (names[m]) + (linked ? ", linked" : ", unlinked"));
}
} // namespace

BENCHMARK (TruePeakLimiterPerSecond)
    ->ArgsProduct ({ { quietMusic, loudMusic, loudNoise, loudSquares }, { 512, 16 }, { 1 } })
    ->Args ({ loudMusic, 512, 0 })
    ->Unit (benchmark::kMillisecond);
