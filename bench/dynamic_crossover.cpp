// Cost of the dynamic minimum-phase three-way crossover per second of stereo audio at 48 kHz:
// the counter "cpu_per_audio_second" is the processing time one second of stereo input takes.
// The gains are per-sample signals, held constant or gliding (a new band shape every sample, the
// worst case), through the fixed-pole lattice or the four shaping sections.

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 64;

core::dsp::DspBuffer makeInput()
{
    core::dsp::DspBuffer block;
    block.setSize (2, blockSize);
    std::mt19937 rng (1);
    std::uniform_real_distribution<float> u (-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < blockSize; ++i)
            block.getWritePointer (c)[i] = u (rng) + std::sin (0.01f * static_cast<float> (i + 7 * c));
    return block;
}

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

    const auto source = makeInput();
    auto block = makeInput();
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
    state.SetItemsProcessed (state.iterations() * blockSize);
    state.counters["cpu_per_audio_second"] =
        benchmark::Counter (blockSize / sampleRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel ("items = stereo sample frames");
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

BENCHMARK (dynamicCrossoverStereo)
    ->ArgNames ({ "lattice", "gliding", "flat" })
    ->Args ({ 1, 0, 0 })
    ->Args ({ 1, 1, 0 })
    ->Args ({ 0, 0, 0 })
    ->Args ({ 0, 1, 0 })
    ->Args ({ 1, 0, 1 });
BENCHMARK (dynamicCrossoverRedesign);
