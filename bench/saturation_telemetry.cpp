// The saturation response analyser's two sides. Hand-off: the audio thread's acquireSlot and
// commitDelayedSlot around the saturation stage for one second of 48 kHz stereo, at the chain's
// fixed blocks of 16 and 64 samples oversampled 1, 2, 4 and 8 times (the analyser's return of
// each slot is included, as the audio side would otherwise run out of slots). Analysis: the
// analyser thread's own CPU time (from the kernel's per-thread run time) for one second of stereo
// audio at 48 and 192 kHz, handed over in 64-sample blocks at 1x and 4x.

#include "processor/Processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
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
std::vector<float> musicLikeNoise (std::size_t n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> dist (0.0f, 0.1f);
    std::vector<float> x (n);
    float y = 0.0f;
    for (auto& v : x)
        v = y = 0.97f * y + dist (rng);
    return x;
}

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
    auto input = musicLikeNoise (samples, 1), output = musicLikeNoise (samples, 2);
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

/** The run time of the threads of this process with that name, in ns (/proc's schedstat). */
std::uint64_t threadRunTimeNs (const std::string& name)
{
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::ifstream comm (task.path() / "comm");
        std::string n;
        std::getline (comm, n);
        if (n != name)
            continue;
        std::ifstream stat (task.path() / "schedstat");
        std::uint64_t ns = 0;
        stat >> ns;
        total += ns;
    }
    return total;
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
    auto input = musicLikeNoise (samples, 3), output = musicLikeNoise (samples, 4);

    std::uint64_t cpu = 0;
    for (auto _ : state)
    {
        const auto before = threadRunTimeNs ("Tessel2 saturat");
        const auto takenBefore = sink.getSlotsTaken();
        std::uint64_t committed = 0;
        for (std::size_t pos = 0; pos + static_cast<std::size_t> (n) <= samples; pos += static_cast<std::size_t> (n))
        {
            float* in[2] = { input.data() + pos, output.data() + pos };
            const core::dsp::DspBuffer view (in, 2, n);
            // Never more than half the slots waiting, so nothing is lost.
            while (takenBefore + committed > sink.getSlotsTaken() + 32)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            const int slot = sink.acquireSlot (view, exponent, &sink, false, true);
            sink.commitDelayedSlot (slot, view);
            committed += slot >= 0 ? 1 : 0;
        }
        for (int wait = 0; sink.getSlotsTaken() < takenBefore + committed && wait < 4000; ++wait)
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        cpu += threadRunTimeNs ("Tessel2 saturat") - before;
    }
    state.counters["analyser_cpu_ms_per_audio_second"] = static_cast<double> (cpu) * 1.0e-6 / static_cast<double> (state.iterations());
    state.SetLabel ("one iteration = one second of stereo at factor " + std::to_string (1 << exponent) + "; wall time includes pacing");
    processor->releaseResources();
}
} // namespace

BENCHMARK (BM_SaturationHandOffSecond)->ArgsProduct ({ { 16, 64 }, { 0, 1, 2, 3 } })->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_SaturationAnalyserThreadSecond)->ArgsProduct ({ { 48000, 192000 }, { 0, 2 } })->Unit (benchmark::kMillisecond)->Iterations (3);
