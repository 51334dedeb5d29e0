// Cost of the monitor convolution per second of stereo audio at 48 kHz in 64-sample blocks, with a
// one-second impulse response; and of one forward real FFT at the analysers' sizes.
//
// One iteration processes one second (750 blocks), so the time per iteration is the cost of a
// second of audio; the "cpu_per_second" counter gives the processor time it took (the wall time
// also holds whatever else the machine runs).

#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/convolution/CrossfadingConvolver.h"
#include "dsp/resampling/convolution/GainMatchingConvolver.h"
#include "dsp/resampling/fft/RealFFT.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

namespace
{
constexpr int blockSize = 64;
constexpr double sampleRate = 48000.0;
constexpr int blocksPerSecond = 750;

core::dsp::DspBuffer noise (int channels, int length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    core::dsp::DspBuffer buffer;
    buffer.setSize (channels, length);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            buffer.getWritePointer (c)[i] = uniform (random) * std::exp (-5.0f * static_cast<float> (i) / static_cast<float> (length));
    return buffer;
}

void reportPerSecond (benchmark::State& state)
{
    state.counters["cpu_per_second"] = benchmark::Counter (static_cast<double> (state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel ("one iteration = 1 s of stereo audio");
}

// The convolver alone, prepared for the host's 64-sample blocks (head engine with 64-sample blocks).
void CrossfadingConvolver64 (benchmark::State& state)
{
    CrossfadingConvolver convolver (sampleRate, blockSize, 2, 512);
    convolver.setImpulseResponse (noise (2, 48000, 1u), true);
    auto block = noise (2, blockSize, 2u);
    for (auto _ : state)
    {
        for (int b = 0; b < blocksPerSecond; ++b)
            convolver.process (block, block);
        benchmark::DoNotOptimize (block.getWritePointer (0)[0]);
    }
    reportPerSecond (state);
}
BENCHMARK (CrossfadingConvolver64)->Unit (benchmark::kMillisecond);

// The monitor stage as the system runs it: the convolution sized for at least 33 ms (head engine
// with 256-sample blocks), fed 64-sample blocks, mix 1.
void GainMatchingConvolver64 (benchmark::State& state)
{
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate);
    spec->bufferPools->addBlockPool();
    spec->update();
    core::dsp::GainMatchingConvolver convolver (spec, nullptr, 2);
    (void) convolver.convolution.loadImpulseResponse (noise (2, 48000, 3u), sampleRate);
    convolver.mix.setTargetValue (1.0f);
    convolver.matchGain = state.range (0) != 0;
    spec->update();
    auto block = noise (2, blockSize, 4u);
    for (auto _ : state)
    {
        for (int b = 0; b < blocksPerSecond; ++b)
            convolver.process (block);
        benchmark::DoNotOptimize (block.getWritePointer (0)[0]);
    }
    reportPerSecond (state);
}
BENCHMARK (GainMatchingConvolver64)->Arg (0)->Arg (1)->ArgName ("matchGain")->Unit (benchmark::kMillisecond);

void RealFFTForward (benchmark::State& state)
{
    const int order = static_cast<int> (state.range (0));
    auto fft = RealFFT::create (order);
    auto data = noise (1, 2 << order, 5u);
    for (auto _ : state)
    {
        fft->forwardTransform (data.getWritePointer (0), true);
        benchmark::DoNotOptimize (data.getWritePointer (0)[1]);
    }
}
BENCHMARK (RealFFTForward)->Arg (11)->Arg (14)->Unit (benchmark::kMicrosecond);
} // namespace
