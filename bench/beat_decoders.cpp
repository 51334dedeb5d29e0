// The beat decoders and the secondary features: the DBN decoder on 30 minutes (90,000 frames)
// and 4 minutes (12,000 frames) of logits, the minimal decoder on 30 minutes, and the secondary
// features of four minutes of 22,050 Hz mono audio, in seconds of material per second.

#include "reference/analysis/BeatDecoders.h"
#include "reference/analysis/SecondaryFeatures.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace
{
/** Logits like the network's on a steady 4/4 track near 123 BPM: a smeared peak on every beat,
    a stronger downbeat peak on every fourth, a wandering tempo and noise. */
se::bar::Logits musicLogits (std::size_t frames)
{
    std::mt19937 random (116);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    se::bar::Logits logits;
    logits.beat.resize (frames);
    logits.downbeat.resize (frames);
    double phase = 0.0;
    for (std::size_t f = 0; f < frames; ++f)
    {
        const double period = 24.4 + 1.5 * std::sin (2.0 * std::numbers::pi * static_cast<double> (f) / 6000.0);
        phase += 1.0 / period;
        const double inBeat = phase - std::floor (phase);
        const double distance = std::min (inBeat, 1.0 - inBeat) * period; // frames from the nearest beat
        const bool barStart = static_cast<long> (std::floor (phase + 0.5)) % 4 == 0;
        const double peak = std::exp (-0.5 * distance * distance);
        logits.beat[f] = static_cast<float> (-6.0 + 11.0 * peak) + 0.8f * noise (random);
        logits.downbeat[f] = static_cast<float> (-7.0 + (barStart ? 11.0 * peak : 2.0 * peak)) + 0.8f * noise (random);
    }
    return logits;
}

void setMaterialRate (benchmark::State& state, double seconds)
{
    state.counters["material seconds per second"] =
        benchmark::Counter (seconds * static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
}

void dbn (benchmark::State& state, std::size_t frames)
{
    const auto logits = musicLogits (frames);
    std::size_t beats = 0;
    for (auto _ : state)
    {
        auto decoded = se::bar::dbnDecode (logits, {}, std::uint64_t { 1 } << 30);
        benchmark::DoNotOptimize (decoded.beats.data());
        beats = decoded.beats.size();
    }
    setMaterialRate (state, static_cast<double> (frames) / 50.0);
    state.counters["beats"] = static_cast<double> (beats); // about 2 a second on this material
}

void BM_DbnDecode30Min (benchmark::State& state) { dbn (state, 90000); }
BENCHMARK (BM_DbnDecode30Min)->Unit (benchmark::kMillisecond)->Iterations (3);

void BM_DbnDecode4Min (benchmark::State& state) { dbn (state, 12000); }
BENCHMARK (BM_DbnDecode4Min)->Unit (benchmark::kMillisecond);

void BM_MinimalDecode30Min (benchmark::State& state)
{
    const auto logits = musicLogits (90000);
    for (auto _ : state)
    {
        auto decoded = se::bar::minimalDecode (logits);
        benchmark::DoNotOptimize (decoded.beats.data());
    }
    setMaterialRate (state, 1800.0);
}
BENCHMARK (BM_MinimalDecode30Min)->Unit (benchmark::kMillisecond);

void BM_SecondaryFeatures4Min (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    constexpr double seconds = 240.0;
    std::vector<float> mono (static_cast<std::size_t> (22050.0 * seconds));
    std::mt19937 random (9);
    std::uniform_real_distribution<float> uniform (-0.05f, 0.05f);
    for (std::size_t i = 0; i < mono.size(); ++i)
    {
        const double t = static_cast<double> (i) / 22050.0;
        mono[i] = static_cast<float> (0.2 * std::sin (2.0 * std::numbers::pi * 110.0 * t)
                                      + 0.1 * std::sin (2.0 * std::numbers::pi * 1760.0 * t))
                + uniform (random);
    }
    for (auto _ : state)
    {
        auto features = se::bar::secondaryFeatures (mono, {});
        benchmark::DoNotOptimize (features.melDb.data.data());
    }
    setMaterialRate (state, seconds);
}
BENCHMARK (BM_SecondaryFeatures4Min)->Unit (benchmark::kMillisecond);
} // namespace
