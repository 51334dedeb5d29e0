// The beat analysis's input stages on four minutes of stereo 44.1 kHz material: mono resampling
// to 22,050 Hz (from 44.1 kHz through the fixed-latency cascade, from 48 kHz through libsoxr),
// the log-mel features of the network and the chunked inference's own work (chunking, padding,
// stitching) around a stub model that costs nothing, in seconds of audio per second.

#include "reference/analysis/MonoResampling.h"
#include "reference/analysis/NeuralFeatures.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace
{
constexpr double seconds = 240.0;

/** Music-like stereo material: a few tones over noise, different in each channel. */
std::vector<float> material (double rate)
{
    const auto frames = static_cast<std::size_t> (rate * seconds);
    std::vector<float> pcm (2 * frames);
    std::mt19937 noise (9);
    std::uniform_real_distribution<float> uniform (-0.05f, 0.05f);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < 2; ++c)
        {
            const double t = static_cast<double> (f) / rate;
            const double tones = 0.2 * std::sin (2.0 * std::numbers::pi * (110.0 + 55.0 * static_cast<double> (c)) * t)
                               + 0.1 * std::sin (2.0 * std::numbers::pi * 1760.0 * t)
                               + 0.05 * std::sin (2.0 * std::numbers::pi * 7040.0 * t);
            pcm[2 * f + c] = static_cast<float> (tones) + uniform (noise);
        }
    return pcm;
}

void setAudioRate (benchmark::State& state)
{
    state.counters["audio seconds per second"] = benchmark::Counter (seconds * static_cast<double> (state.iterations()),
                                                                     benchmark::Counter::kIsRate);
}

void monoResampling (benchmark::State& state, double rate)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto pcm = material (rate);
    for (auto _ : state)
    {
        auto mono = se::bar::mono22050 (pcm.data(), pcm.size() / 2, 2, rate, {});
        benchmark::DoNotOptimize (mono.data());
    }
    setAudioRate (state);
}

void BM_BeatInputMono4MinStereo_44k1Cascade (benchmark::State& state) { monoResampling (state, 44100.0); }
BENCHMARK (BM_BeatInputMono4MinStereo_44k1Cascade)->Unit (benchmark::kMillisecond);

void BM_BeatInputMono4MinStereo_48kSoxr (benchmark::State& state) { monoResampling (state, 48000.0); }
BENCHMARK (BM_BeatInputMono4MinStereo_48kSoxr)->Unit (benchmark::kMillisecond);

void BM_BeatInputNeuralFeatures4Min (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto pcm = material (44100.0);
    const auto mono = se::bar::mono22050 (pcm.data(), pcm.size() / 2, 2, 44100.0, {});
    for (auto _ : state)
    {
        auto features = se::bar::neuralFeatures (mono, {});
        benchmark::DoNotOptimize (features.data.data());
    }
    setAudioRate (state);
}
BENCHMARK (BM_BeatInputNeuralFeatures4Min)->Unit (benchmark::kMillisecond);

/** Returns zero logits at once: what remains is inferTrack's own work. */
class FreeModel : public se::bar::IBeatLogitModel
{
public:
    [[nodiscard]] const char* identity() const override { return "free"; }
    [[nodiscard]] std::uint64_t workingMemoryBytes (std::uint64_t) const override { return 0; }
    [[nodiscard]] se::bar::Logits infer (const float* features, std::uint64_t frames,
                                         const se::bar::ProgressCallback&) const override
    {
        se::bar::Logits logits;
        logits.beat.assign (static_cast<std::size_t> (frames), features[0]);
        logits.downbeat.assign (static_cast<std::size_t> (frames), 0.0f);
        return logits;
    }
};

void BM_BeatInputInferTrackStub4Min (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto pcm = material (44100.0);
    const auto features = se::bar::neuralFeatures (se::bar::mono22050 (pcm.data(), pcm.size() / 2, 2, 44100.0, {}), {});
    const FreeModel model;
    for (auto _ : state)
    {
        auto logits = se::bar::inferTrack (model, features, {});
        benchmark::DoNotOptimize (logits.beat.data());
    }
    setAudioRate (state);
}
BENCHMARK (BM_BeatInputInferTrackStub4Min)->Unit (benchmark::kMillisecond);
} // namespace
