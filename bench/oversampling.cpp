// Cost of the oversampling engine's round trip (up, then down) per second of stereo audio at
// 48 kHz, in host blocks of 512 samples: each iteration carries one second, so the time per
// iteration is the processing time per second of audio and "realtime" is how many seconds of
// audio one second of processing handles. The chain runs the resampler mode at 4x (quality 1)
// and 8x (quality 0); the half-band modes are measured beside them. A second benchmark measures
// building an engine from scratch (filter designs included), which the loader thread does.

#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/oversampling/OversamplingEngine.h"
#include "dsp/resampling/resampler/FirFilterCache.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace
{
using core::oversamplerLoader::OversamplingEngine;

constexpr double rate = 48000.0;
constexpr int second = 48000;
constexpr int block = 512;

OversamplingEngine::Options optionsFor (const std::shared_ptr<core::SpecWrapper>& spec, const benchmark::State& state)
{
    OversamplingEngine::Options options;
    options.spec = spec;
    options.factorLog2 = state.range (0);
    options.mode = static_cast<std::int32_t> (state.range (1));
    options.quality = static_cast<std::int32_t> (state.range (2));
    return options;
}

void OversamplingRoundTripPerSecond (benchmark::State& state)
{
    const auto spec = std::make_shared<core::SpecWrapper> (block, 2, rate);
    OversamplingEngine engine (optionsFor (spec, state));

    std::vector<float> left (second), right (second);
    for (int i = 0; i < second; ++i)
    {
        left[static_cast<std::size_t> (i)] = static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * 997.0 * i / rate));
        right[static_cast<std::size_t> (i)] = static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * 6007.0 * i / rate));
    }

    for (auto _ : state)
    {
        for (int start = 0; start + block <= second; start += block)
        {
            float* channels[] = { left.data() + start, right.data() + start };
            const core::dsp::DspBuffer io (channels, 2, block);
            auto view = engine.processSamplesUp (io);
            benchmark::DoNotOptimize (view.getWritePointer (0));
            engine.processSamplesDown (io);
        }
        benchmark::ClobberMemory();
    }
    state.counters["realtime"] = benchmark::Counter (static_cast<double> (second - second % block) / second,
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.counters["latency"] = engine.getLatencyInSamples();
}

void OversamplingEngineBuild (benchmark::State& state)
{
    const auto spec = std::make_shared<core::SpecWrapper> (block, 2, rate);
    for (auto _ : state)
    {
        core::dsp::resampling::FirFilterCache::clear();
        OversamplingEngine engine (optionsFor (spec, state));
        benchmark::DoNotOptimize (engine.getLatencyInSamples());
    }
}
} // namespace

// Arguments: factorLog2, mode (0 FIR half-band, 1 IIR half-band, 2 resamplers), quality.
BENCHMARK (OversamplingRoundTripPerSecond)
    ->ArgNames ({ "log2", "mode", "quality" })
    ->Args ({ 2, 2, 1 })
    ->Args ({ 3, 2, 0 })
    ->Args ({ 1, 2, 1 })
    ->Args ({ 2, 0, 1 })
    ->Args ({ 2, 1, 1 })
    ->Args ({ 3, 1, 1 })
    ->Unit (benchmark::kMillisecond);

BENCHMARK (OversamplingEngineBuild)
    ->ArgNames ({ "log2", "mode", "quality" })
    ->Args ({ 2, 2, 1 })
    ->Args ({ 3, 2, 0 })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (3);
