// Cost of the tone bands' SemFilter and one-pole shelf per second of stereo audio at 48 kHz:
// the counter "cpu_per_audio_second" is the processing time one second of stereo input takes.
// Stereo here is two SemFilters (one per channel) side by side, and the shelf's two lanes.

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/ShelfDesigns.h"
#include "dsp/filters/sem/ModernOnePoleShelf.h"
#include "dsp/filters/sem/SpecWrappedSemFilter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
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

void finish (benchmark::State& state)
{
    state.SetItemsProcessed (state.iterations() * blockSize);
    state.counters["cpu_per_audio_second"] =
        benchmark::Counter (blockSize / sampleRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel ("items = stereo sample frames");
}

// state.range (0): 0 linear, 1 drive and character (the Newton solve); state.range (1): 1 keeps
// the cutoff and resonance ramps running all the time.
void semFilterStereo (benchmark::State& state)
{
    const bool driven = state.range (0) != 0;
    const bool ramping = state.range (1) != 0;
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    std::array<core::SpecWrappedSemFilter, 2> filters { core::SpecWrappedSemFilter (spec), core::SpecWrappedSemFilter (spec) };
    for (auto& f : filters)
    {
        f.setSmootherValue (core::SpecWrappedSemFilter::cutoffSmoother, 1200.0f);
        f.setSmootherValue (core::SpecWrappedSemFilter::resonanceSmoother, 2.0f);
        f.setMorph (0.3f);
        if (driven)
        {
            f.setDriveAmount (0.8f);
            f.setDriveGain (2.0f);
            f.setCharacter (0.5f);
        }
    }
    auto block = makeInput();
    const auto source = makeInput();
    int round = 0;
    for (auto _ : state)
    {
        if (ramping && ! filters[0].isSmoothing())
            for (auto& f : filters)
            {
                f.setSmootherValue (core::SpecWrappedSemFilter::cutoffSmoother, (++round % 2) != 0 ? 4000.0f : 300.0f);
                f.setSmootherValue (core::SpecWrappedSemFilter::resonanceSmoother, (round % 2) != 0 ? 6.0f : 0.8f);
            }
        for (int c = 0; c < 2; ++c)
        {
            auto& f = filters[static_cast<std::size_t> (c)];
            const float* in = source.getReadPointer (c);
            float* out = block.getWritePointer (c);
            for (int i = 0; i < blockSize; ++i)
            {
                (void) f.advanceSmoothers();
                out[i] = f.processSample (in[i]);
            }
        }
        benchmark::DoNotOptimize (block.getReadPointer (1));
        benchmark::ClobberMemory();
    }
    finish (state);
}

// state.range (0): 1 keeps a schedule of coefficient ramps running all the time.
void onePoleShelfStereo (benchmark::State& state)
{
    const bool ramping = state.range (0) != 0;
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::dsp::ModernOnePoleShelf<float> shelf (spec);
    shelf.setDesign ({ 0, 250.0f, 4.0f, 0.9f, 1 });
    using core::dsp::modern_filter_detail::designShelf;
    const std::array<core::dsp::modern_filter_detail::ShelfCoefficients, 2> schedule { designShelf ({ 0, 400.0f, -3.0f, 0.9f, 1 }, sampleRate),
                                                                                       designShelf ({ 0, 250.0f, 4.0f, 0.9f, 1 }, sampleRate) };
    auto block = makeInput();
    const auto source = makeInput();
    for (auto _ : state)
    {
        if (ramping && ! shelf.isRamping())
            shelf.setSchedule (schedule, 480);
        for (int c = 0; c < 2; ++c) // filter fresh input each time, so the level stays put
            std::copy_n (source.getReadPointer (c), blockSize, block.getWritePointer (c));
        shelf.process (block);
        benchmark::ClobberMemory();
    }
    finish (state);
}
} // namespace

BENCHMARK (semFilterStereo)->ArgNames ({ "driven", "ramping" })->Args ({ 0, 0 })->Args ({ 1, 0 })->Args ({ 0, 1 })->Args ({ 1, 1 });
BENCHMARK (onePoleShelfStereo)->ArgName ("ramping")->Arg (0)->Arg (1);
