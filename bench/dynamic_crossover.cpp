// Cost of the dynamic minimum-phase three-way crossover per second of stereo audio at 48 kHz:
// the counter "cpu_per_audio_second" is the processing time one second of stereo input takes.
// The gains are per-sample signals, held constant or gliding (a new band shape every sample, the
// worst case), through the fixed-pole lattice or the four shaping sections.
// The chain's own use at its fixed blocks (16 samples at the base rate, 64 oversampled) is timed
// too: the detector split, and applying three gliding per-channel gain signals to a block through
// the interpolating lattice path or the per-sample path.

#include "bench/StereoBlockBench.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 64;

// Arguments: lattice (1) or sections (0); gains gliding every sample (1) or constant (0);
// equal gains (1: the flat shortcut) or a shaped response (0).
void dynamicCrossoverStereo (benchmark::State& state)
{
    const bool lattice = state.range (0) != 0;
    const bool gliding = state.range (1) != 0;
    const bool flat = state.range (2) != 0;
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2> crossover (spec, 225.0f, 2500.0f);
    crossover.setSharedGains (true);
    crossover.setFixedPoleAllowed (lattice);
    crossover.updateCoefficients();
    if (lattice && ! crossover.isFixedPoleValid())
        state.SkipWithError ("the lattice is not valid at these edges");

    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto block = t2bench::makeStereoTestBlock (blockSize);
    core::dsp::DspBuffer gains;
    gains.setSize (3, blockSize);
    long long sample = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < blockSize; ++i, ++sample)
        {
            const float t = gliding ? static_cast<float> (sample % 48000) / 48000.0f : 0.3f;
            const float low = flat ? 0.8f : 0.6f + t;
            gains.getWritePointer (0)[i] = low;
            gains.getWritePointer (1)[i] = flat ? low : 1.5f - t;
            gains.getWritePointer (2)[i] = flat ? low : 0.9f + 0.5f * t;
        }
        for (int c = 0; c < 2; ++c)
            std::copy_n (source.getReadPointer (c), blockSize, block.getWritePointer (c));
        crossover.process (block, gains);
        benchmark::DoNotOptimize (block.getReadPointer (1));
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
}

// A redesign as the chain does it when its edges change (both edges, the lattice and its checks).
void dynamicCrossoverRedesign (benchmark::State& state)
{
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2> crossover (spec, 225.0f, 2500.0f);
    int round = 0;
    for (auto _ : state)
    {
        const bool second = (++round % 2) != 0;
        crossover.setEdges (second ? 1163.6364f : 225.0f, second ? 8800.0f : 2500.0f);
        crossover.updateCoefficients();
        benchmark::DoNotOptimize (crossover.isFixedPoleValid());
    }
}
} // namespace

// The detector split of one fixed block into low, mid and high bands (argument: block length).
void dynamicCrossoverSplitBands (benchmark::State& state)
{
    const int n = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (n, 2, sampleRate);
    core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2> crossover (spec, 225.0f, 2500.0f);
    const auto source = t2bench::makeStereoTestBlock (n);
    auto block = t2bench::makeStereoTestBlock (n);
    const juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (source.getReadPointer (c), n, block.getWritePointer (c));
        const auto bands = crossover.splitBands (block);
        benchmark::DoNotOptimize (bands.high.getReadPointer (1));
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

/** Gain signals as band compressors make them: each band and channel glides on its own slow
    curve (a few hertz, within +-3 dB), so every sample's three gains differ. One second of them,
    computed before timing; each block copies its stretch into the gain views. */
struct GlidingGains
{
    static constexpr int length = 48000;
    std::array<std::array<std::vector<float>, 2>, 3> rows;

    GlidingGains()
    {
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 2; ++c)
            {
                auto& g = rows[static_cast<std::size_t> (b)][static_cast<std::size_t> (c)];
                g.resize (length);
                const double rate = 2.0 * 3.14159265358979 * (1.0 + b + c) / length; // whole cycles per second
                for (int i = 0; i < length; ++i)
                    g[static_cast<std::size_t> (i)] = static_cast<float> ((0.75 + 0.25 * b) * std::pow (10.0, 0.15 * std::sin (rate * i + b)));
            }
    }

    void fill (const core::dsp::ThreeBandViews& gains, const int start) const noexcept
    {
        const core::dsp::DspBuffer* views[3] = { &gains.low, &gains.mid, &gains.high };
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < views[b]->getNumChannels(); ++c)
                std::copy_n (rows[static_cast<std::size_t> (b)][static_cast<std::size_t> (c)].data() + start, views[b]->getNumSamples(),
                             views[b]->getWritePointer (c));
    }
};

template <int N>
void dynamicCrossoverApplyBandGains (benchmark::State& state)
{
    const bool interpolated = state.range (0) != 0;
    auto spec = std::make_shared<core::SpecWrapper> (N, 2, sampleRate);
    core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2> crossover (spec, 225.0f, 2500.0f);
    crossover.setFastPathEnabled (interpolated);
    const auto source = t2bench::makeStereoTestBlock (N);
    auto block = t2bench::makeStereoTestBlock (N);
    const auto gains = crossover.gainViews (2, N);
    const GlidingGains glide;
    int sample = 0;
    const juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
    {
        glide.fill (gains, sample);
        sample = (sample + N) % GlidingGains::length;
        for (int c = 0; c < 2; ++c)
            std::copy_n (source.getReadPointer (c), N, block.getWritePointer (c));
        crossover.template applyBandGains<N> (block, block, gains.low, gains.mid, gains.high);
        benchmark::DoNotOptimize (block.getReadPointer (1));
        benchmark::ClobberMemory();
    }
    const auto counts = crossover.getPathCounts();
    if (interpolated && counts.perSample != 0)
        state.SkipWithError ("the gliding gains left the interpolating path");
    t2bench::countStereoFrames (state, N, sampleRate);
}

BENCHMARK (dynamicCrossoverSplitBands)->ArgName ("block")->Arg (16)->Arg (64);
BENCHMARK_TEMPLATE (dynamicCrossoverApplyBandGains, 64)->ArgName ("interpolated")->Arg (1)->Arg (0);
BENCHMARK_TEMPLATE (dynamicCrossoverApplyBandGains, 16)->ArgName ("interpolated")->Arg (1)->Arg (0);

BENCHMARK (dynamicCrossoverStereo)
    ->ArgNames ({ "lattice", "gliding", "flat" })
    ->Args ({ 1, 0, 0 })
    ->Args ({ 1, 1, 0 })
    ->Args ({ 0, 0, 0 })
    ->Args ({ 0, 1, 0 })
    ->Args ({ 1, 0, 1 });
BENCHMARK (dynamicCrossoverRedesign);
