// Cost of the Calm stage's transient protection (detector low-pass, two transient detectors,
// clamping and the alignment delay) per second of stereo audio, in the chain's 64-sample blocks:
// each iteration processes one second, so "realtime" is how many seconds of audio one second of
// processing handles.

#include "dsp/dynamics/transient/CalmTransientProtection.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace
{
constexpr int block = 64;

void BM_CalmTransientProtection (benchmark::State& state)
{
    const double rate = static_cast<double> (state.range (0));
    const int second = static_cast<int> (rate);
    const auto spec = std::make_shared<core::SpecWrapper> (block, 2, rate);
    Tessel2::CalmTransientProtection protection (spec);
    protection.setAlignmentDelay (static_cast<int> (state.range (1)));

    core::dsp::DspBuffer signal;
    signal.setSize (2, second);
    std::mt19937 generator (2);
    std::normal_distribution<float> gauss (0.0f, 0.1f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < second; ++i)
            signal.getWritePointer (ch)[i] = i % 4000 == 0 ? 1.0f : gauss (generator);

    for (auto _ : state)
        for (int start = 0; start + block <= second; start += block)
        {
            const core::dsp::DspBuffer amounts = protection.processBlock (signal.getSubRange (start, block), 1.0f);
            benchmark::DoNotOptimize (amounts.getReadPointer (0));
        }
    state.counters["realtime"] = benchmark::Counter (static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_CalmTransientProtection)->Args ({ 48000, 0 })->Args ({ 48000, 256 })->Args ({ 96000, 0 })->Unit (benchmark::kMillisecond);
} // namespace
