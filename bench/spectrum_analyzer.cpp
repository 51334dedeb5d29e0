// Cost of the three-resolution spectrum analyser for one second of stereo music-like noise at
// 48 and 192 kHz, fed in the hand-off's slot lengths (512 and 2048 samples). One iteration is
// one second of audio.

#include "metering/MultiResolutionSpectrumAnalyzer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
void BM_MultiResolutionSpectrumSecond (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const double rate = static_cast<double> (state.range (0));
    const int block = rate > 100000.0 ? 2048 : 512;
    const auto samples = static_cast<std::size_t> (rate);
    std::vector<float> left (samples), right (samples);
    std::mt19937 rng (1);
    std::normal_distribution<float> n (0.0f, 0.1f);
    float l = 0.0f, r = 0.0f;
    for (std::size_t i = 0; i < samples; ++i)
    {
        l = 0.97f * l + n (rng); // a pink-ish tilt, as music has
        r = 0.97f * r + n (rng);
        left[i] = l;
        right[i] = r;
    }
    auto analyser = Tessel2::MultiResolutionSpectrumAnalyzer::build (rate, block);
    int outputs = 0;
    for (auto _ : state)
    {
        for (std::size_t pos = 0; pos + static_cast<std::size_t> (block) <= samples; pos += static_cast<std::size_t> (block))
        {
            std::array<float*, 2> table { left.data() + pos, right.data() + pos };
            outputs += analyser->process (core::dsp::DspBuffer (table.data(), 2, block)) ? 1 : 0;
        }
        benchmark::DoNotOptimize (analyser->getOutputDb());
    }
    state.counters["outputs_per_second"] = static_cast<double> (outputs) / static_cast<double> (state.iterations());
}
} // namespace

BENCHMARK (BM_MultiResolutionSpectrumSecond)->Arg (48000)->Arg (192000)->Unit (benchmark::kMillisecond);
