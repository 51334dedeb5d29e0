// The audio thread's side of the tone system exchange: requestSettings once per 64-sample block,
// as the chains that run the state-space tone system call it, at 48 kHz.

#include "dsp/filters/eqkernel/SmoothedSarkkaSystem.h"

#include <benchmark/benchmark.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

using Tessel2::SarkkaToneFilters::SarkkaSystem;
using Tessel2::SarkkaToneFilters::SmoothedSarkkaSystem;
using Tessel2::SarkkaToneFilters::ToneSettings;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 64;
constexpr int blocksPerSecond = 750; // 48000 / 64

/** A fit that writes a whole record, as the real one does, without its cost. */
void copyingFit (SarkkaSystem& result, const ToneSettings& settings, std::int32_t, double) noexcept
{
    result = SarkkaSystem::invalid();
    result.stateCount = 12;
    result.direct = settings.low;
    result.valid = true;
}

std::unique_ptr<SmoothedSarkkaSystem> makeTone()
{
    auto tone = std::make_unique<SmoothedSarkkaSystem> (&copyingFit);
    tone->sampleRate = sampleRate;
    tone->crossfadeLength = SmoothedSarkkaSystem::crossfadeSamplesFor (sampleRate);
    tone->crossfadeCounter = tone->crossfadeLength;
    return tone;
}

/** The tone stage's part around the call: the crossfade advances by the block. */
void advance (SmoothedSarkkaSystem& tone)
{
    if (tone.isCrossfading())
    {
        tone.crossfadeCounter += blockSize;
        if (! tone.isCrossfading())
            tone.endCrossfade();
    }
}

void reportPerAudioSecond (benchmark::State& state)
{
    state.counters["cpu_per_audio_second"] =
        benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed (state.iterations() * blocksPerSecond);
    state.SetLabel ("iteration = 1 s of audio in 64-sample blocks; items = blocks");
}

/** Unchanged settings: one comparison with the applied system per block. */
void requestUnchanged (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    auto tone = makeTone();
    ToneSettings settings;
    settings.low = 2.0f;
    tone->requestSettings (settings);
    tone->runBackgroundUpdate();
    tone->requestSettings (settings);
    for (auto _ : state)
        for (int b = 0; b < blocksPerSecond; ++b)
        {
            tone->requestSettings (settings);
            advance (*tone);
            benchmark::ClobberMemory();
        }
    reportPerAudioSecond (state);
}
BENCHMARK (requestUnchanged)->Unit (benchmark::kMicrosecond);

/** A new system every 100 ms: the settings change, the worker's fit (not timed) arrives in the
    next block, which adopts it (clearing a running state) and starts a crossfade. */
void requestWithAdoptionEvery100ms (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    auto tone = makeTone();
    ToneSettings settings;
    int change = 0;
    for (auto _ : state)
        for (int b = 0; b < blocksPerSecond; ++b)
        {
            if (b % 75 == 0)
                settings.low = static_cast<float> (++change % 13) - 6.0f;
            tone->requestSettings (settings);
            advance (*tone);
            if (b % 75 == 0)
            {
                state.PauseTiming();
                tone->runBackgroundUpdate();
                state.ResumeTiming();
            }
            benchmark::ClobberMemory();
        }
    reportPerAudioSecond (state);
}
BENCHMARK (requestWithAdoptionEvery100ms)->Unit (benchmark::kMicrosecond);
} // namespace
