// The monitor stage per block of 48 kHz stereo: the band mode and the two convolution modes
// (near-field monitor, phone) with their responses loaded, and the reference playback while
// comparing, steady and during a loop switch's crossfade. Both work in place, so every iteration
// starts from a fresh copy of the same input block (a copy of 2 x block floats, timed with the
// stage), and denormals are flushed as on the audio thread.

#include "StereoBlockBench.h"

#include "processor/Processor.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace
{
constexpr double rate = 48000.0;

/** Copies the pristine input into the block the stage processes in place. */
void refill (const core::dsp::DspBuffer& block, const core::dsp::DspBuffer& input) noexcept
{
    for (int c = 0; c < block.getNumChannels(); ++c)
        std::memcpy (block.getWritePointer (c), input.getReadPointer (c), sizeof (float) * static_cast<std::size_t> (block.getNumSamples()));
}

void selectMode (Tessel2::Processor& processor, int index)
{
    for (auto* p : processor.getParameters())
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p); choice != nullptr && choice->paramID == "monitor_mode")
            *choice = index;
}

void BM_MonitorStage (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (1));
    auto processor = std::make_unique<Tessel2::Processor> (nullptr);
    processor->prepareToPlay (rate, blockSize);
    selectMode (*processor, static_cast<int> (state.range (0)));

    const auto input = t2bench::makeStereoTestBlock (blockSize);
    const auto block = t2bench::makeStereoTestBlock (blockSize);
    processor->processMonitorStage (block, false);
    if (state.range (0) >= 4)
    {
        // Wait for the loader, then let the response's crossfade finish.
        auto& convolution = processor->getMonitorStage().stereoConvolver.convolution;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (! convolution.getConvolver().hasPending() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        if (! convolution.getConvolver().hasPending())
            state.SkipWithError ("the monitor response did not load");
        for (int i = 0; i < static_cast<int> (rate) / blockSize; ++i)
        {
            refill (block, input);
            processor->processMonitorStage (block, false);
        }
    }

    for (auto _ : state)
    {
        refill (block, input);
        processor->processMonitorStage (block, false);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
// Modes: 3 band, 4 near-field monitor, 5 phone.
BENCHMARK (BM_MonitorStage)->ArgsProduct ({ { 3, 4, 5 }, { 64, 512 } })->ArgNames ({ "mode", "block" });

/** The reference step while comparing (mix 1): the loop is read, gained, measured (meter, look-back
    levels, both rolling loudnesses, the telemetry record with the meter's readouts) and blended
    into the output. With `crossfading`, every block runs inside a loop switch's crossfade, the
    step's most costly state (two loops read per frame): the fade is set back to its start before
    each block, which keeps the previous loop playing. */
void runReferencePlayback (benchmark::State& state, bool crossfading)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    auto processor = std::make_unique<Tessel2::Processor> (nullptr);
    processor->prepareToPlay (rate, blockSize);
    auto& reference = processor->getReferenceAudio();
    const auto makeLoop = [] (int seconds, std::uint64_t id) {
        auto loop = std::make_shared<Tessel2::ReferenceAudio::Loop>();
        loop->samples = t2bench::makeStereoTestBlock (static_cast<int> (rate) * seconds);
        loop->sampleRate = rate;
        loop->id = id;
        return loop;
    };
    reference.publishLoop (makeLoop (4, 1));
    reference.comparing = true;

    const auto input = t2bench::makeStereoTestBlock (blockSize);
    const auto block = t2bench::makeStereoTestBlock (blockSize);
    // Past the 15 ms mix ramp, so that the reference is fully audible.
    for (int i = 0; i < static_cast<int> (rate) / blockSize; ++i)
    {
        refill (block, input);
        processor->processReferenceComparison (block, false, false, -3.0f);
    }
    if (crossfading)
    {
        reference.publishLoop (makeLoop (3, 2));
        refill (block, input);
        processor->processReferenceComparison (block, false, false, -3.0f);
        if (reference.previousLoop == nullptr)
            state.SkipWithError ("the loop switch did not crossfade");
    }

    for (auto _ : state)
    {
        if (crossfading)
            reference.switchFade = 0.0f;
        refill (block, input);
        processor->processReferenceComparison (block, false, false, -3.0f);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    if (crossfading && reference.previousLoop == nullptr)
        state.SkipWithError ("the crossfade ended during the run");
    t2bench::countStereoFrames (state, blockSize, rate);
}

void BM_ReferencePlayback (benchmark::State& state) { runReferencePlayback (state, false); }
BENCHMARK (BM_ReferencePlayback)->Arg (64)->Arg (512)->ArgName ("block");

void BM_ReferencePlaybackCrossfade (benchmark::State& state) { runReferencePlayback (state, true); }
BENCHMARK (BM_ReferencePlaybackCrossfade)->Arg (64)->Arg (512)->ArgName ("block");
} // namespace
