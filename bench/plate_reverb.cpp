// Cost of the plate reverb at a 48 kHz stereo host rate: the whole reverb with the glow stage's
// internal rate (20 kHz) and the default one (10 kHz) on noise, the same on silence after a
// burst (a denormal slow-down would show there), and its two main parts alone.
//
// The counter "audio_s" is seconds of stereo audio processed per second of run time; its
// inverse is the cost of one second of audio.

#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/reverb/DattorroVerb5.h"
#include "dsp/resampling/reverb/DattorroVerb5Tank.h"
#include "dsp/resampling/reverb/EllipticReducer.h"

#include <benchmark/benchmark.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace
{
constexpr double hostRate = 48000.0;

using core::dsp::DspBuffer;
using core::dsp::reverb::DattorroVerb5;

float nextNoise (std::uint32_t& state) noexcept
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float> (state) * 0x1.0p-31f - 1.0f;
}

void fillNoise (const DspBuffer& block, std::uint32_t& state)
{
    for (int c = 0; c < block.getNumChannels(); ++c)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.getWritePointer (c)[i] = 0.25f * nextNoise (state);
}

void finish (benchmark::State& state, int blockSize, double rate = hostRate)
{
    const auto frames = static_cast<double> (state.iterations()) * blockSize;
    state.SetItemsProcessed (static_cast<std::int64_t> (frames));
    state.counters["audio_s"] = benchmark::Counter (frames / rate, benchmark::Counter::kIsRate);
}

/** A reverb set up like the glow stage: one reflection tap, the plate at the fixed decay. */
std::unique_ptr<DattorroVerb5> makeReverb (int blockSize, double internalRate)
{
    auto reverb = std::make_unique<DattorroVerb5> (std::make_shared<core::SpecWrapper> (blockSize, 2, hostRate));
    reverb->specChanged();
    reverb->setInternalRate (internalRate);
    reverb->setPredelayMs (25.0f);
    core::dsp::reverb::EarlyReflectionTap tap;
    tap.enabled = true;
    tap.gain = 2.0f;
    reverb->setReflection (0, tap);
    reverb->setEarlyLevel (0.65f);
    reverb->setLateLevel (1.08f);
    reverb->setFixedDecay();
    reverb->reset();
    return reverb;
}

// args: block size, internal rate
void PlateReverbOnNoise (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    auto reverb = makeReverb (blockSize, static_cast<double> (state.range (1)));
    // One second of noise, fed block after block.
    DspBuffer noise, out;
    noise.setSize (2, static_cast<int> (hostRate));
    out.setSize (2, blockSize);
    std::uint32_t seed = 1;
    fillNoise (noise, seed);
    int position = 0;
    for (auto _ : state)
    {
        if (position + blockSize > noise.getNumSamples())
            position = 0;
        reverb->process (noise.getSubRange (position, blockSize), out);
        position += blockSize;
        benchmark::DoNotOptimize (out.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    finish (state, blockSize);
}
BENCHMARK (PlateReverbOnNoise)->Args ({ 64, 20000 })->Args ({ 16, 20000 })->Args ({ 64, 10000 });

// One second of noise, then silence for as long as the benchmark runs: the tail decays through
// the range where recursive filters would otherwise go subnormal, and ends in zeros.
void PlateReverbOnSilenceAfterBurst (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    auto reverb = makeReverb (blockSize, static_cast<double> (state.range (1)));
    DspBuffer in, out;
    in.setSize (2, blockSize);
    out.setSize (2, blockSize);
    std::uint32_t seed = 1;
    for (int b = 0; b < static_cast<int> (hostRate) / blockSize; ++b)
    {
        fillNoise (in, seed);
        reverb->process (in, out);
    }
    in.clear();
    for (auto _ : state)
    {
        reverb->process (in, out);
        benchmark::DoNotOptimize (out.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    finish (state, blockSize);
}
BENCHMARK (PlateReverbOnSilenceAfterBurst)->Args ({ 64, 20000 })->Args ({ 64, 10000 });

// The reducer's round trip, 48 kHz to 20 kHz and back, stereo.
void EllipticReducerRoundTrip (benchmark::State& state)
{
    constexpr int blockSize = 64;
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, hostRate);
    core::EllipticReducer reducer (spec);
    reducer.setTargetRate (20000.0);
    DspBuffer in, out;
    in.setSize (2, blockSize);
    out.setSize (2, blockSize);
    std::uint32_t seed = 1;
    fillNoise (in, seed);
    const float* inputs[] = { in.getReadPointer (0), in.getReadPointer (1) };
    float* outputs[] = { out.getWritePointer (0), out.getWritePointer (1) };
    const juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
    {
        (void) reducer.downsample (inputs, blockSize);
        reducer.upsample (outputs, blockSize);
        benchmark::DoNotOptimize (outputs[0]);
        benchmark::ClobberMemory();
    }
    finish (state, blockSize);
}
BENCHMARK (EllipticReducerRoundTrip);

// The tank alone at 20 kHz in blocks of the size a 64-sample host block gives.
void PlateTankAt20kHz (benchmark::State& state)
{
    constexpr int blockSize = 27;
    constexpr double rate = 20000.0;
    DattorroVerb5::Tank tank (std::make_shared<core::SpecWrapper> (blockSize + 2, 2, rate));
    tank.snapParameter (DattorroVerb5::PlateParameter::decay, DattorroVerb5::fixedDecay);
    DspBuffer in, early, out;
    in.setSize (2, blockSize);
    early.setSize (2, blockSize);
    out.setSize (2, blockSize);
    std::uint32_t seed = 1;
    fillNoise (in, seed);
    const juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
    {
        tank.process (in.getReadPointer (0), in.getReadPointer (1), early.getWritePointer (0), early.getWritePointer (1),
                      out.getWritePointer (0), out.getWritePointer (1), blockSize);
        benchmark::DoNotOptimize (out.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    finish (state, blockSize, rate);
}
BENCHMARK (PlateTankAt20kHz);
} // namespace
