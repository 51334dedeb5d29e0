// The spectrum telemetry analysers' two sides. Capture: the audio thread's staging and completing
// of one second of 48 kHz stereo at host sub-blocks of 64 and 512 samples (the reader's take and
// release of each full slot is included, as the analyser would otherwise run out of slots).
// Analysis: the analyser thread's own CPU time (from the kernel's per-thread run time) for one
// second of stereo audio at 48 and 192 kHz, fed through a prepared processor.

#include "AnalyserThreadBench.h"
#include "ProgrammeMaterial.h"
#include "metering/SpectrumSlotHandoff.h"
#include "processor/Processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
void BM_SpectrumCaptureSecond (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int block = static_cast<int> (state.range (0));
    constexpr int rate = 48000;
    std::atomic<std::uint64_t> generation { 0 };
    Tessel2::SpectrumSlotHandoff slots;
    slots.prepare (block, rate, &generation);
    const auto left = t2bench::musicLikeNoise (rate, 1), right = t2bench::musicLikeNoise (rate, 2);
    for (auto _ : state)
    {
        for (int pos = 0; pos + block <= rate; pos += block)
        {
            float* table[2] = { const_cast<float*> (left.data()) + pos, const_cast<float*> (right.data()) + pos };
            const core::dsp::DspBuffer view (table, 2, block);
            slots.stage (view, &slots, true);
            slots.complete (view, 128, true);
            for (int index = 0; slots.takeReady (index);)
                slots.release (index);
        }
        benchmark::DoNotOptimize (slots.getCapturedSamples());
    }
    state.SetLabel ("one iteration = one second of 48 kHz stereo");
}

void BM_SpectrumAnalyserThreadSecond (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const double rate = static_cast<double> (state.range (0));
    constexpr int block = 512;
    auto processor = std::make_unique<Tessel2::Processor> (nullptr);
    processor->editorMeteringActive = true;
    processor->ioSpectrumEnabled = true;
    processor->prepareToPlay (rate, block);
    auto& slots = processor->getIoSpectrumSlots();
    const auto samples = static_cast<std::size_t> (rate);
    const auto left = t2bench::musicLikeNoise (samples, 3), right = t2bench::musicLikeNoise (samples, 4);
    auto analysed = [&] {
        const auto* frame = processor->getIoSpectrumFrames().read();
        return frame != nullptr ? frame->lastCapturePosition : std::uint64_t { 0 };
    };

    t2bench::PacedSecond second;
    second.samples = samples;
    second.block = block;
    second.feed = [&] (std::size_t pos) {
        float* table[2] = { const_cast<float*> (left.data()) + pos, const_cast<float*> (right.data()) + pos };
        const core::dsp::DspBuffer view (table, 2, block);
        processor->stageIoSpectrum (view);
        processor->completeIoSpectrum (view, 0);
    };
    // Never more than half the slots waiting, so nothing is lost.
    second.backlogged = [&] {
        return slots.getCapturedSamples() > analysed() + 32u * static_cast<std::uint64_t> (slots.getSlotCapacity());
    };
    second.caughtUp = [&] {
        const auto capacity = static_cast<std::uint64_t> (slots.getSlotCapacity());
        return analysed() >= slots.getCapturedSamples() / capacity * capacity;
    };
    t2bench::measureAnalyserThread (state, "Tessel2 input/o", second);
    state.SetLabel ("one iteration = one second of stereo; wall time includes pacing");
    processor->releaseResources();
}
} // namespace

BENCHMARK (BM_SpectrumCaptureSecond)->Arg (64)->Arg (512)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_SpectrumAnalyserThreadSecond)->Arg (48000)->Arg (192000)->Unit (benchmark::kMillisecond)->Iterations (5);
