// Cost of the saturation curves per second of stereo audio at 48 kHz, run the way the chain runs
// them (one advance and one evaluation per sample and channel): each iteration saturates one
// second, so the time per iteration is the processing time per second of audio and "realtime"
// is how many seconds of audio one second of processing handles. The chain runs them oversampled;
// multiply by the factor for its cost there.

#include "dsp/dynamics/saturation/JuiceSoftClipSaturator.h"
#include "dsp/dynamics/saturation/LangevinTable.h"
#include "dsp/dynamics/saturation/ZCurveSaturator.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int second = 48000;
constexpr int block = 64;

/** Two channels of loud material that crosses every part of the curves. */
std::vector<std::vector<float>> material()
{
    std::mt19937 generator (1);
    std::normal_distribution<float> gauss (0.0f, 0.3f);
    std::vector<std::vector<float>> x (2, std::vector<float> (second));
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (int i = 0; i < second; ++i)
            x[ch][static_cast<std::size_t> (i)]
                = 1.6f * static_cast<float> (std::sin (2.0 * std::numbers::pi * (110.0 + 20.0 * static_cast<double> (ch)) * i / rate))
                  + gauss (generator);
    return x;
}

void setRealtimeCounter (benchmark::State& state)
{
    state.counters["realtime"] = benchmark::Counter (static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: 0 for a steady amount, 1 for an amount that moves every block (the ramp and the
// constants' refresh run at every sample).
void BM_ZCurveSaturator (benchmark::State& state)
{
    const auto spec = std::make_shared<core::SpecWrapper> (block, 2, rate);
    core::dsp::ZCurveSaturator left (spec), right (spec);
    const bool moving = state.range (0) != 0;
    const auto source = material();
    auto work = source;
    int blockIndex = 0;
    for (auto _ : state)
    {
        for (int start = 0; start < second; start += block)
        {
            if (moving)
            {
                const float amount = 0.5f + 0.5f * std::sin (0.01f * static_cast<float> (blockIndex++));
                left.setAmount (amount);
                right.setAmount (amount);
            }
            left.process (work[0].data() + start, block);
            right.process (work[1].data() + start, block);
        }
        benchmark::DoNotOptimize (work[0].data());
        benchmark::DoNotOptimize (work[1].data());
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
    }
    setRealtimeCounter (state);
}
BENCHMARK (BM_ZCurveSaturator)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);

// Arguments: 0 for a steady drive (constants refreshed once per block after markStale), 1 for a
// drive that moves every block.
void BM_JuiceSoftClipSaturator (benchmark::State& state)
{
    const auto spec = std::make_shared<core::SpecWrapper> (block, 2, rate);
    core::dsp::JuiceSoftClipSaturator saturator (spec);
    saturator.setKnee (0.60255957f);
    saturator.setDrive (2.0f);
    const bool moving = state.range (0) != 0;
    const auto source = material();
    auto work = source;
    int blockIndex = 0;
    for (auto _ : state)
    {
        for (int start = 0; start < second; start += block)
        {
            if (moving)
                saturator.setDrive (2.0f + std::sin (0.01f * static_cast<float> (blockIndex++)));
            saturator.markStale();
            saturator.process (0, work[0].data() + start, block);
            saturator.process (1, work[1].data() + start, block);
        }
        benchmark::DoNotOptimize (work[0].data());
        benchmark::DoNotOptimize (work[1].data());
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
    }
    setRealtimeCounter (state);
}
BENCHMARK (BM_JuiceSoftClipSaturator)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);

// One interpolated read of L and L' per sample and channel.
void BM_LangevinInterpolation (benchmark::State& state)
{
    const core::dsp::LangevinTable& table = core::dsp::langevinTable();
    const auto source = material();
    for (auto _ : state)
    {
        double sum = 0.0;
        for (const auto& channel : source)
            for (const float x : channel)
            {
                const auto v = core::dsp::interpolateLangevin (table, 4.0 * std::abs (static_cast<double> (x)));
                sum += v.value + v.derivative;
            }
        benchmark::DoNotOptimize (sum);
    }
    setRealtimeCounter (state);
}
BENCHMARK (BM_LangevinInterpolation)->Unit (benchmark::kMillisecond);

void BM_BuildLangevinTable (benchmark::State& state)
{
    core::dsp::LangevinTable table {};
    for (auto _ : state)
    {
        core::dsp::buildLangevinTable (table);
        benchmark::DoNotOptimize (table.data());
    }
}
BENCHMARK (BM_BuildLangevinTable)->Unit (benchmark::kMicrosecond);
} // namespace
