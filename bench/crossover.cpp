// Cost of the three-way crossovers per second of stereo audio at 48 kHz: the counter
// "cpu_per_audio_second" is the processing time one second of stereo input takes.

#include "bench/StereoBlockBench.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/ModernSVFilterThreeWayCrossover.h"
#include "dsp/filters/crossover/ModernSimpleAllpassThreeWayCrossover.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;

// Split and recombine of a stereo block through the two-lane (vector) path.
void svfThreeWayStereo (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::dsp::ModernSVFilterThreeWayCrossover<2> crossover (spec, 225.0, 2500.0);
    const auto input = t2bench::makeStereoTestBlock (blockSize);
    core::dsp::DspBuffer output;
    output.setSize (2, blockSize);
    for (auto _ : state)
    {
        const auto bands = crossover.process (input);
        benchmark::DoNotOptimize (bands.mid.getReadPointer (1));
        crossover.recombine (output);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
}

// The same work through the scalar per-channel path: each channel of the block on its own.
void svfThreeWayPerChannel (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 1, sampleRate);
    core::dsp::ModernSVFilterThreeWayCrossover<1> left (spec, 225.0, 2500.0), right (spec, 225.0, 2500.0);
    const auto input = t2bench::makeStereoTestBlock (blockSize);
    core::dsp::DspBuffer output;
    output.setSize (2, blockSize);
    for (auto _ : state)
    {
        (void) left.process (input.getChannelRange (0, 1));
        left.recombine (output.getChannelRange (0, 1));
        (void) right.process (input.getChannelRange (1, 1));
        right.recombine (output.getChannelRange (1, 1));
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
}

// The saturation section's focus filter: retuned (unchanged) and split every 32 samples,
// blending the input halfway toward its mid band.
void allpassThreeWayStereo (benchmark::State& state)
{
    constexpr int blockSize = 32;
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    core::dsp::ModernSimpleAllpassThreeWayCrossover<2> crossover (spec);
    auto block = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        (void) crossover.split (block, 300.0, 6000.0, 0.5);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
}
} // namespace

BENCHMARK (svfThreeWayStereo)->Arg (16)->Arg (64)->Arg (512);
BENCHMARK (svfThreeWayPerChannel)->Arg (64);
BENCHMARK (allpassThreeWayStereo);
