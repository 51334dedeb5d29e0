// The saturation response analyser's two sides. Hand-off: the audio thread's acquireSlot and
// commitDelayedSlot around the saturation stage for one second of 48 kHz stereo, at the chain's
// fixed blocks of 16 and 64 samples oversampled 1, 2, 4 and 8 times (the analyser's return of
// each slot is included, as the audio side would otherwise run out of slots). Analysis: the
// analyser thread's own CPU time (from the kernel's per-thread run time) for one second of stereo
// audio at 48 and 192 kHz, handed over in 64-sample blocks at 1x and 4x.

#include "AnalyserThreadBench.h"
#include "ProgrammeMaterial.h"
#include "processor/Processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace Tessel2
{
/** The bench's way into the analyser's queues, to give slots back without its thread. */
struct SaturationTelemetryTestAccess
{
    static void releaseReady (Processor::SaturationTelemetryAnalyzer& a)
    {
        std::int32_t index = 0;
        while (a.readySlots->tryPop (index))
            a.releaseSlot (index);
    }
};
} // namespace Tessel2

namespace
{
std::unique_ptr<Tessel2::Processor> preparedProcessor (double rate, int block)
{
    auto processor = std::make_unique<Tessel2::Processor> (nullptr);
    processor->editorMeteringActive = true;
    processor->saturationSpectrumWanted = true;
    processor->prepareToPlay (rate, block);
    // The switch's reset is taken before any audio arrives.
    for (int wait = 0; processor->getSaturationAnalyser()->isRefreshPending() && wait < 2000; ++wait)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return processor;
}

void BM_SaturationHandOffSecond (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int block = static_cast<int> (state.range (0));
    const int exponent = static_cast<int> (state.range (1));
    constexpr int rate = 48000;
    auto processor = preparedProcessor (rate, 512);
    auto& sink = *processor->getSaturationAnalyser();
    sink.holdAnalysisThreadForTest();

    const int n = block << exponent;
    const auto samples = static_cast<std::size_t> (rate << exponent);
    auto input = t2bench::musicLikeNoise (samples, 1), output = t2bench::musicLikeNoise (samples, 2);
    std::int64_t taken = 0;
    for (auto _ : state)
    {
        for (std::size_t pos = 0; pos + static_cast<std::size_t> (n) <= samples; pos += static_cast<std::size_t> (n))
        {
            float* in[2] = { input.data() + pos, output.data() + pos };
            const core::dsp::DspBuffer view (in, 2, n);
            const int slot = sink.acquireSlot (view, exponent, &sink, false, true);
            sink.commitDelayedSlot (slot, view);
            taken += slot >= 0 ? 1 : 0;
            // What the analyser thread does with each slot, short of analysing it.
            Tessel2::SaturationTelemetryTestAccess::releaseReady (sink);
        }
    }
    state.counters["slots_per_second"] = benchmark::Counter (static_cast<double> (taken) / static_cast<double> (state.iterations()));
    state.SetLabel ("one iteration = one second of 48 kHz stereo at factor " + std::to_string (1 << exponent));
    processor->releaseResources();
}

void BM_SaturationAnalyserThreadSecond (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const double rate = static_cast<double> (state.range (0));
    const int exponent = static_cast<int> (state.range (1));
    constexpr int block = 64;
    auto processor = preparedProcessor (rate, 512);
    auto& sink = *processor->getSaturationAnalyser();
    const int n = block << exponent;
    const auto samples = static_cast<std::size_t> (rate) << exponent;
    auto input = t2bench::musicLikeNoise (samples, 3), output = t2bench::musicLikeNoise (samples, 4);

    std::uint64_t takenBefore = 0, committed = 0;
    t2bench::PacedSecond second;
    second.samples = samples;
    second.block = static_cast<std::size_t> (n);
    second.start = [&] {
        takenBefore = sink.getSlotsTaken();
        committed = 0;
    };
    second.feed = [&] (std::size_t pos) {
        float* in[2] = { input.data() + pos, output.data() + pos };
        const core::dsp::DspBuffer view (in, 2, n);
        const int slot = sink.acquireSlot (view, exponent, &sink, false, true);
        sink.commitDelayedSlot (slot, view);
        committed += slot >= 0 ? 1 : 0;
    };
    // Never more than half the slots waiting, so nothing is lost.
    second.backlogged = [&] { return takenBefore + committed > sink.getSlotsTaken() + 32; };
    second.caughtUp = [&] { return sink.getSlotsTaken() >= takenBefore + committed; };
    second.catchUpSteps = 4000;
    t2bench::measureAnalyserThread (state, "Tessel2 saturat", second);
    state.SetLabel ("one iteration = one second of stereo at factor " + std::to_string (1 << exponent) + "; wall time includes pacing");
    processor->releaseResources();
}
} // namespace

BENCHMARK (BM_SaturationHandOffSecond)->ArgsProduct ({ { 16, 64 }, { 0, 1, 2, 3 } })->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_SaturationAnalyserThreadSecond)->ArgsProduct ({ { 48000, 192000 }, { 0, 2 } })->Unit (benchmark::kMillisecond)->Iterations (3);
