// The first edition's telemetry sink as an engine block calls it: a stage's gains written, the
// 4x oversampled stage's gains decimated into the combined trace, and output-rate gains, at
// host blocks of 64 and 512 samples (48 kHz stereo). One iteration is one block.

#include "metering/LegacyTelemetry.h"

#include "StereoBlockBench.h"
#include "dsp/filters/SpecWrapper.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace
{
core::dsp::DspBuffer gains (int channels, int samples, unsigned seed)
{
    core::dsp::DspBuffer b;
    b.setSize (channels, samples);
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (0.3f, 1.0f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.getWritePointer (c)[i] = u (rng);
    return b;
}

void BM_LegacySinkBlock (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int block = static_cast<int> (state.range (0));
    constexpr double rate = 48000.0;
    Tessel2::LegacyTelemetry sink (std::make_shared<core::SpecWrapper> (block, 2, rate));
    sink.prepare();
    const auto stage = gains (1, block, 1);
    const auto oversampled = gains (2, 4 * block, 2);
    const auto output = gains (2, block, 3);
    for (auto _ : state)
    {
        sink.history.start (true, block);
        sink.writeStageGain (stage, 12);
        sink.recordDecimatedGain (oversampled, 4, 1.5f);
        sink.recordGain (output);
        sink.history.advance (false);
        benchmark::DoNotOptimize (sink.history.blockGains[0].data());
    }
    t2bench::countStereoFrames (state, block, rate);
}
} // namespace

BENCHMARK (BM_LegacySinkBlock)->Arg (64)->Arg (512);
