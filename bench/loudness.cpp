// Cost of the loudness meters per second of stereo audio at 48 kHz, fed in 512-sample host
// blocks, beside libebur128 on the same signal. One iteration is one second of audio, so the
// reported time per iteration is the cost per second of audio.

#include "metering/MultichannelLoudness.h"
#include "metering/RollingLoudness.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{
constexpr int sampleRate = 48000;
constexpr int blockSize = 512;
constexpr int seconds = 10; // the signal; each iteration takes the next second of it, round robin

struct StereoSignal
{
    std::vector<float> left, right, interleaved;

    StereoSignal()
    {
        // Noise with a slow level change, so the gates and the histogram see varied blocks.
        const auto count = static_cast<std::size_t> (sampleRate * seconds);
        std::mt19937 random (1);
        std::normal_distribution<float> gauss (0.0f, 0.1f);
        left.resize (count);
        right.resize (count);
        interleaved.resize (2 * count);
        for (std::size_t i = 0; i < count; ++i)
        {
            const auto level = static_cast<float> (0.55 + 0.45 * std::sin (static_cast<double> (i) * 1.0e-4));
            left[i] = level * gauss (random);
            right[i] = level * gauss (random);
            interleaved[2 * i] = left[i];
            interleaved[2 * i + 1] = right[i];
        }
    }
};

const StereoSignal& signal()
{
    static const StereoSignal s;
    return s;
}

template <typename Consume>
void runOneSecond (int second, Consume&& consume)
{
    const auto first = static_cast<std::size_t> ((second % seconds) * sampleRate);
    for (std::size_t offset = 0; offset < static_cast<std::size_t> (sampleRate); offset += blockSize)
    {
        const auto length = std::min<std::size_t> (blockSize, static_cast<std::size_t> (sampleRate) - offset);
        consume (first + offset, static_cast<int> (length));
    }
}

void finish (benchmark::State& state)
{
    state.SetItemsProcessed (state.iterations() * sampleRate);
    state.SetLabel ("time = cost per second of stereo audio; items = frames");
}

void MultichannelLoudnessStereo (benchmark::State& state)
{
    core::dsp::lufs::MultichannelLoudness meter;
    meter.prepareStereo (2, blockSize, sampleRate);
    auto& s = const_cast<StereoSignal&> (signal());
    float* table[2] {};
    int second = 0;
    for (auto _ : state)
    {
        runOneSecond (second++, [&] (std::size_t start, int length) {
            table[0] = s.left.data() + start;
            table[1] = s.right.data() + start;
            meter.process (core::dsp::DspBuffer (table, 2, length));
        });
        benchmark::DoNotOptimize (meter.integratedLufs);
        benchmark::DoNotOptimize (meter.momentaryLufs);
    }
    finish (state);
}
BENCHMARK (MultichannelLoudnessStereo);

void RollingLoudnessStereo (benchmark::State& state)
{
    core::dsp::lufs::RollingLoudness meter;
    meter.prepare (2, sampleRate);
    auto& s = const_cast<StereoSignal&> (signal());
    float* table[2] {};
    int second = 0;
    for (auto _ : state)
    {
        runOneSecond (second++, [&] (std::size_t start, int length) {
            table[0] = s.left.data() + start;
            table[1] = s.right.data() + start;
            meter.process (core::dsp::DspBuffer (table, 2, length));
        });
        benchmark::DoNotOptimize (meter.loudnessLufs);
    }
    finish (state);
}
BENCHMARK (RollingLoudnessStereo);

// libebur128 measuring the same three readings. Its histogram mode keeps the integrated reading's
// cost bounded, as ours does; without readings requested it only filters and stores blocks.
void Libebur128Stereo (benchmark::State& state)
{
    const bool readEveryBlock = state.range (0) != 0;
    ebur128_state* meter = ebur128_init (2, sampleRate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I
                                                            | EBUR128_MODE_HISTOGRAM);
    if (meter == nullptr)
        throw std::runtime_error ("libebur128 could not be initialised");
    const auto& s = signal();
    int second = 0;
    double momentary = 0.0, shortTerm = 0.0, integrated = 0.0;
    for (auto _ : state)
    {
        runOneSecond (second++, [&] (std::size_t start, int length) {
            ebur128_add_frames_float (meter, s.interleaved.data() + 2 * start, static_cast<std::size_t> (length));
            if (readEveryBlock)
            {
                ebur128_loudness_momentary (meter, &momentary);
                ebur128_loudness_shortterm (meter, &shortTerm);
                ebur128_loudness_global (meter, &integrated);
            }
        });
        benchmark::DoNotOptimize (momentary);
        benchmark::DoNotOptimize (shortTerm);
        benchmark::DoNotOptimize (integrated);
    }
    ebur128_destroy (&meter);
    finish (state);
    state.SetLabel (readEveryBlock ? "M, S and I read after every block" : "frames only, no readings");
}
BENCHMARK (Libebur128Stereo)->Arg (0)->Arg (1);
} // namespace
