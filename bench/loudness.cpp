// Cost of the loudness meters per second of stereo audio at 48 kHz, fed in 512-sample host
// blocks, beside libebur128 on the same signal. One iteration is one second of audio, so the
// reported time per iteration is the cost per second of audio. The four-times true-peak meter
// and the processor's meter block with it run beside libebur128's true-peak mode.

#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"
#include "metering/Metering.h"
#include "metering/MultichannelLoudness.h"
#include "metering/RollingLoudness.h"

#include <juce_core/juce_core.h>

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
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

// The four-times true-peak meter alone, its peak read (and its hold cleared) after every block.
void FourTimesTruePeakStereo (benchmark::State& state)
{
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, static_cast<double> (sampleRate));
    Tessel2::correctTruePeakMeter meter (spec);
    auto& s = const_cast<StereoSignal&> (signal());
    float* table[2] {};
    int second = 0;
    float peak = 0.0f;
    juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
    {
        runOneSecond (second++, [&] (std::size_t start, int length) {
            table[0] = s.left.data() + start;
            table[1] = s.right.data() + start;
            meter.process (core::dsp::DspBuffer (table, 2, length));
            peak = std::max (peak, meter.getTruePeakDb());
            meter.resetPeaks();
        });
        benchmark::DoNotOptimize (peak);
    }
    finish (state);
}
BENCHMARK (FourTimesTruePeakStereo);

// The processor's meter block: peaks, two RMS windows, the loudness meter and (with an argument
// of 1) the four-times true peak, publishing about every 8 ms.
void MeterBlockStereo (benchmark::State& state)
{
    const bool truePeak = state.range (0) != 0;
    auto spec = std::make_shared<core::SpecWrapper> (blockSize, 2, static_cast<double> (sampleRate));
    Tessel2::Metering meter (spec);
    meter.windowMilliseconds = { 400.0, 4000.0 };
    meter.resetWindows();
    auto& s = const_cast<StereoSignal&> (signal());
    float* table[2] {};
    int second = 0, blocks = 0;
    juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
    {
        runOneSecond (second++, [&] (std::size_t start, int length) {
            table[0] = s.left.data() + start;
            table[1] = s.right.data() + start;
            meter.processBlock (core::dsp::DspBuffer (table, 2, length), truePeak, (++blocks * blockSize) % 400 < blockSize);
        });
        benchmark::DoNotOptimize (meter.getReadouts());
    }
    finish (state);
    state.SetLabel (truePeak ? "with four-times true peak" : "without true peak");
}
BENCHMARK (MeterBlockStereo)->Arg (0)->Arg (1);

// libebur128's true-peak mode on the same signal: alone (argument 0), or with the momentary,
// short-term and integrated readings in histogram mode (argument 1), reading the true peak of
// both channels after every block.
void Libebur128TruePeakStereo (benchmark::State& state)
{
    const bool withLoudness = state.range (0) != 0;
    const int mode = EBUR128_MODE_TRUE_PEAK
                     | (withLoudness ? EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM : 0);
    ebur128_state* meter = ebur128_init (2, sampleRate, mode);
    if (meter == nullptr)
        throw std::runtime_error ("libebur128 could not be initialised");
    const auto& s = signal();
    int second = 0;
    double peak = 0.0, channelPeak = 0.0;
    for (auto _ : state)
    {
        runOneSecond (second++, [&] (std::size_t start, int length) {
            ebur128_add_frames_float (meter, s.interleaved.data() + 2 * start, static_cast<std::size_t> (length));
            for (unsigned int c = 0; c < 2; ++c)
            {
                ebur128_prev_true_peak (meter, c, &channelPeak);
                peak = std::max (peak, channelPeak);
            }
        });
        benchmark::DoNotOptimize (peak);
    }
    ebur128_destroy (&meter);
    finish (state);
    state.SetLabel (withLoudness ? "true peak with M, S and I" : "true peak alone");
}
BENCHMARK (Libebur128TruePeakStereo)->Arg (0)->Arg (1);
} // namespace
