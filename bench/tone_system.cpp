// The chain's tone stages on 48 kHz stereo audio: the state-space tone filter with all controls
// active (twelve states) at 64-sample blocks, steady and with a crossfade kept running; the
// six-band tone filter at 16-sample blocks; the Clean cut and the tape bank at 16 and 64.
// One iteration is one second of audio.

#include "chain/ToneStages.h"

#include <benchmark/benchmark.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <memory>
#include <vector>

using Tessel2::ToneStages;
using Tessel2::SarkkaToneFilters::ToneSettings;

namespace
{
constexpr double sampleRate = 48000.0;
// This has to be a whole multiple of every block size used, because runSecond steps by blockSize
// and does not check for a short last block. 64 gives 750 blocks and 16 gives 3000.
constexpr int samplesPerSecond = 48000;

// The same values go to prepare and to the per-block calls, so the settings do not change while
// the clock runs.
ToneSettings allControls()
{
    ToneSettings s;
    s.low = 3.0f;
    s.mid = -2.0f;
    s.high = 4.0f;
    s.midFrequencyHz = 2500.0f;
    s.aura = 0.7f;
    return s;
}

struct Audio
{
    // The source vectors below are initialised as copies of these two, so this line has to stay
    // first.
    std::vector<float> left = std::vector<float> (samplesPerSecond), right = std::vector<float> (samplesPerSecond);
    std::vector<float> sourceLeft = left, sourceRight = right;
    Audio()
    {
        // A fixed seed gives the same noise in every run. nextFloat lies in [0, 1), so the samples
        // lie between -0.25 and 0.25.
        juce::Random random (7);
        for (int i = 0; i < samplesPerSecond; ++i)
        {
            sourceLeft[static_cast<std::size_t> (i)] = 0.5f * (random.nextFloat() - 0.5f);
            sourceRight[static_cast<std::size_t> (i)] = 0.5f * (random.nextFloat() - 0.5f);
        }
    }
    // The stages write into left and right, so without this each iteration would filter the
    // previous one's output. The sizes match, so the copy needs no new memory.
    void refill()
    {
        left = sourceLeft;
        right = sourceRight;
    }
};

template <typename Block>
void runSecond (benchmark::State& state, const int blockSize, Block&& block)
{
    Audio audio;
    const juce::ScopedNoDenormals noDenormals;
    for (auto _ : state)
    {
        // Copying two channels of 48000 floats is not part of the cost being measured.
        state.PauseTiming();
        audio.refill();
        state.ResumeTiming();
        for (int start = 0; start < samplesPerSecond; start += blockSize)
        {
            // The pointers lead into the two long vectors, so the callback works through the
            // second piece by piece.
            float* table[] { audio.left.data() + start, audio.right.data() + start };
            core::dsp::DspBuffer view (table, 2, blockSize);
            block (view);
        }
        benchmark::DoNotOptimize (audio.left.data());
        benchmark::ClobberMemory();
    }
    // The rate is 1 times iterations over time, and kInvert turns it round: 100 iterations in 0.5
    // s give 200, reported as 5 ms per second of audio.
    state.counters["cpu_per_audio_second"] =
        benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel ("iteration = 1 s of 48 kHz stereo");
}

std::unique_ptr<ToneStages> makeStages (const bool fast, const int blockSize)
{
    auto stages = std::make_unique<ToneStages> (std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate), fast, 2, blockSize, false);
    stages->prepare (sampleRate, allControls());
    return stages;
}

void stateSpaceToneSteady (benchmark::State& state)
{
    auto stages = makeStages (false, 64);
    const auto settings = allControls();
    // A system with fewer states would make the figure look too good. After SkipWithError the
    // timing loop runs no iterations, so no return is needed here.
    if (stages->smoothedTone.currentSystem().stateCount != 12)
        state.SkipWithError ("expected a twelve-state system");
    runSecond (state, 64, [&] (core::dsp::DspBuffer& v) { stages->processToneFilters (v, settings); });
}
BENCHMARK (stateSpaceToneSteady)->Unit (benchmark::kMillisecond);

/** Both systems run and mix in every block: the crossfade is restarted before each one. */
void stateSpaceToneCrossfading (benchmark::State& state)
{
    auto stages = makeStages (false, 64);
    const auto settings = allControls();
    // The slots are numbered 0 and 1, so this picks the one that is not active as the side to fade
    // from.
    stages->smoothedTone.previousState = 1 - stages->smoothedTone.activeState;
    runSecond (state, 64, [&] (core::dsp::DspBuffer& v) {
        // Resetting the counter here, before the call, keeps the fade from ever running to its
        // end.
        stages->smoothedTone.crossfadeCounter = 0;
        stages->processToneFilters (v, settings);
    });
}
BENCHMARK (stateSpaceToneCrossfading)->Unit (benchmark::kMillisecond);

void sixBandTone (benchmark::State& state)
{
    // The fast flag and the block size are what differ from the steady state-space run; the
    // settings and the call are the same.
    auto stages = makeStages (true, 16);
    const auto settings = allControls();
    runSecond (state, 16, [&] (core::dsp::DspBuffer& v) { stages->processToneFilters (v, settings); });
}
BENCHMARK (sixBandTone)->Unit (benchmark::kMillisecond);

void cleanStage (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto stages = makeStages (true, blockSize);
    // The returned value goes to DoNotOptimize so that the compiler cannot drop the work behind
    // it.
    runSecond (state, blockSize, [&] (core::dsp::DspBuffer& v) { benchmark::DoNotOptimize (stages->processClean (v, 1.0f, 60.0f)); });
}
BENCHMARK (cleanStage)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);

void tapeBank (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    auto stages = makeStages (true, blockSize);
    const Tessel2::TapeEqBank::Parameters tape { 0.4f, 0.35f, true, true, false };
    // This calls the bank directly, so no other tone stage is in the measured time.
    runSecond (state, blockSize, [&] (core::dsp::DspBuffer& v) { stages->tapeEq.process (v, tape); });
}
BENCHMARK (tapeBank)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond);
} // namespace
