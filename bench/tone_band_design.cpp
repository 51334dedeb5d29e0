// Cost of one mode-1 settings apply of a tone band (the stage design, as the audio thread runs it
// for owners that apply settings per block): an order-8 elliptic cascade when its prototype comes
// from the band's cache and when it must be solved again, and an order-8 Butterworth cascade.

#include "dsp/tone/ToneBand.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;

Tessel2::ToneBandSettings modeOneSnapshot (const int prototype, const int method)
{
    Tessel2::ToneBandSettings s;
    s.type = 1;
    s.designA.responseType = 0;
    s.designA.prototype = prototype;
    s.designA.method = method;
    s.designA.order = 8;
    s.designA.rippleDb = 0.5f;
    s.designA.stopbandDb = 60.0f;
    s.designA.selectivity = 1.5f;
    return s;
}

/** Applies the snapshot with a new frequency every iteration; with `missCache` the ripple moves
    by one step of its last bit as well, so that the elliptic prototype is solved every time. */
void applyModeOne (benchmark::State& state, const int prototype, const int method, const bool missCache)
{
    juce::ScopedNoDenormals noDenormals;
    Tessel2::ToneBand band (std::make_shared<core::SpecWrapper> (512, 2, sampleRate));
    band.sampleRate = sampleRate;
    auto s = modeOneSnapshot (prototype, method);
    const float ripples[2] { 0.5f, std::nextafter (0.5f, 1.0f) };
    int i = 0;
    for (auto _ : state)
    {
        i = (i + 1) & 63;
        s.designA.frequencyHz = 200.0f + 150.0f * static_cast<float> (i);
        if (missCache)
            s.designA.rippleDb = ripples[i & 1];
        band.applySettings (s);
        benchmark::DoNotOptimize (band.stages[0].current.g);
    }
}

void ellipticOrder8CacheHit (benchmark::State& state) { applyModeOne (state, 5, 2, false); }
void ellipticOrder8CacheMiss (benchmark::State& state) { applyModeOne (state, 5, 2, true); }
void ellipticOrder8MatchedCacheHit (benchmark::State& state) { applyModeOne (state, 5, 3, false); }
void butterworthOrder8 (benchmark::State& state) { applyModeOne (state, 1, 2, false); }
void butterworthOrder8Matched (benchmark::State& state) { applyModeOne (state, 1, 3, false); }

BENCHMARK (ellipticOrder8CacheHit);
BENCHMARK (ellipticOrder8CacheMiss);
BENCHMARK (ellipticOrder8MatchedCacheHit);
BENCHMARK (butterworthOrder8);
BENCHMARK (butterworthOrder8Matched);
} // namespace
