// Cost of the chain's dynamics stages per block of 48 kHz stereo, at the 16- and 64-sample blocks
// of the fixed-block process: Glow with its gate open, Smooth, Calm on each quality row (Fast,
// Normal, Pristine) at amounts 0 and 3, Silk at "3x" and Multi with all three bands on.
// Every iteration refills the block from the same test signal, which the stages then process
// in place. "cpu_per_audio_second" is the time one second of audio costs.

#include "StereoBlockBench.h"

#include "chain/BandStages.h"
#include "chain/CalmStage.h"
#include "chain/ChainTelemetry.h"
#include "chain/GlowReverbStage.h"
#include "chain/SmoothStage.h"
#include "dsp/filters/SpecWrapper.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int signalBlocks = 64;

/** A long stereo signal that the iterations walk through block by block, so the stages see
    moving material rather than one repeated block. */
struct Feed
{
    explicit Feed (int blockSize)
        : n (blockSize), source (t2bench::makeStereoTestBlock (blockSize * signalBlocks))
    {
        work.setSize (2, blockSize);
    }
    const core::dsp::DspBuffer& next() noexcept
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::copy (work.getWritePointer (c), source.getReadPointer (c) + position * n, n);
        position = (position + 1) % signalBlocks;
        return work;
    }
    int n;
    int position = 0;
    core::dsp::DspBuffer source, work;
};

std::shared_ptr<core::SpecWrapper> makeSpec (int blockSize)
{
    return std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
}

void BM_GlowStage (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    Tessel2::GlowReverbStage stage (makeSpec (n));
    stage.prepareBuffers (2, n);
    stage.resetGlowStage();
    Feed feed (n);
    for (int i = 0; i < 4800 / n; ++i) // 100 ms: the gate opens after the reset
        stage.processGlow (feed.next(), 100.0f);
    for (auto _ : state)
    {
        stage.processGlow (feed.next(), 100.0f);
        benchmark::DoNotOptimize (feed.work.getWritePointer (0));
    }
    if (! stage.glowState.gateOpen)
        state.SkipWithError ("the gate closed");
    t2bench::countStereoFrames (state, n, sampleRate);
}

void BM_SmoothStage (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    core::dsp::Compressor<float> compressor (makeSpec (n));
    Tessel2::ChainTelemetry telemetry;
    telemetry.prepare (n, sampleRate);
    Feed feed (n);
    for (auto _ : state)
    {
        telemetry.grCapture.start (true, n);
        Tessel2::processSmooth (compressor, feed.next(), 1.0f, 1.0f, telemetry, true, 1024);
        telemetry.grCapture.advance (false);
        benchmark::DoNotOptimize (feed.work.getWritePointer (0));
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

/** Arguments: block size, row (0 Fast, 1 Normal, 2 Pristine), Calm amount. */
void BM_CalmStage (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    const auto row = state.range (1);
    const auto amount = static_cast<float> (state.range (2));
    Tessel2::CalmStage stage (makeSpec (n), row == 0, row == 2);
    stage.prepare (sampleRate, n);
    Feed feed (n);
    for (int i = 0; i < 8192 / n; ++i) // fill the analysis frame once
        stage.processCalm (feed.next(), amount);
    for (auto _ : state)
    {
        stage.processCalm (feed.next(), amount);
        benchmark::DoNotOptimize (feed.work.getWritePointer (0));
    }
    static constexpr const char* rows[] { "Fast", "Normal", "Pristine" };
    t2bench::countStereoFrames (state, n, sampleRate);
    state.SetLabel (std::string (rows[row]) + (amount > 0.0f ? ", amount 3" : ", amount 0") + "; items = stereo sample frames");
}

void BM_SilkStage3x (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    Tessel2::SilkStage stage (makeSpec (n));
    Tessel2::ChainTelemetry telemetry;
    Feed feed (n);
    for (auto _ : state)
    {
        stage.processSilk (feed.next(), 3.0f, telemetry, true);
        benchmark::DoNotOptimize (feed.work.getWritePointer (0));
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

void BM_MultiStageAllBands (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    auto spec = makeSpec (n);
    Tessel2::MultiStage stage (spec);
    core::dsp::Compressor<float> low (spec), mid (spec), high (spec);
    Tessel2::ChainTelemetry telemetry;
    Tessel2::MultiSettings settings;
    settings.thresholdsDb = { -18.0f, -20.0f, -30.0f };
    Feed feed (n);
    for (auto _ : state)
    {
        stage.processMulti (feed.next(), settings, { &low, &mid, &high }, telemetry, true);
        benchmark::DoNotOptimize (feed.work.getWritePointer (0));
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}
} // namespace

BENCHMARK (BM_GlowStage)->Arg (16)->Arg (64);
BENCHMARK (BM_SmoothStage)->Arg (16)->Arg (64);
BENCHMARK (BM_CalmStage)->ArgsProduct ({ { 16, 64 }, { 0, 1, 2 }, { 0, 3 } });
BENCHMARK (BM_SilkStage3x)->Arg (16)->Arg (64);
BENCHMARK (BM_MultiStageAllBands)->Arg (16)->Arg (64);
