// Cost of the tone band's per-sample kernels per second of stereo audio at 48 kHz, in the Fast
// chain's 16-sample and the Normal chain's 64-sample fixed blocks: a four-stage mode-1 cascade
// (linear, and with a feedback-style character run at twice the rate), a mode-4 pair of SemFilters
// (settled, and gliding between two cutoffs so that the ramps move every sample) and the two
// ladders (modes 5 and 6, saturating). The counter "cpu_per_audio_second" is the processing time
// one second of stereo input takes.

#include "bench/StereoBlockBench.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/tone/ToneBand.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;

/** An order-8 Butterworth low-pass: four stages. */
Tessel2::ToneBandSettings fourStages (const bool character)
{
    Tessel2::ToneBandSettings s;
    s.type = 1;
    s.designA.responseType = 0;
    s.designA.prototype = 1;
    s.designA.method = 2;
    s.designA.order = 8;
    s.designA.frequencyHz = 2000.0f;
    if (character)
    {
        auto& c = s.designA.character;
        c.kind = 4;
        c.drive = 3.0f;
        c.amount = 0.6f;
        c.secondAmount = 0.4f;
        c.bias = 0.2f;
        c.oversample = 1;
        s.designA.characterMode = 2;
    }
    return s;
}

Tessel2::ToneBandSettings semFilters (const float cutoffHz)
{
    Tessel2::ToneBandSettings s;
    s.type = 4;
    s.semCutoffHz = cutoffHz;
    s.semResonance = 2.0f;
    s.semMorph = 0.25f;
    s.semAmount = 0.5f;
    s.semSecondAmount = 0.3f;
    s.semDrive = 2.0f;
    return s;
}

Tessel2::ToneBandSettings ladder()
{
    Tessel2::ToneBandSettings s;
    s.type = 5;
    s.ladder.cutoffHz = 1500.0f;
    s.ladder.resonance = 0.8f;
    s.ladder.solveMode = 2;
    s.ladder.shaperMode = 2;
    s.ladder.drive = 2.0f;
    s.ladder.amount = 0.7f;
    s.ladder.inputAmount = 0.8f;
    s.ladder.stageAmount = 0.5f;
    s.ladder.feedbackAmount = 0.5f;
    return s;
}

Tessel2::ToneBandSettings coupledLadder()
{
    Tessel2::ToneBandSettings s;
    s.type = 6;
    s.coupledLadder.cutoffHz = 1500.0f;
    s.coupledLadder.resonance = 0.7f;
    s.coupledLadder.saturationMode = 5;
    s.coupledLadder.drive = 2.0f;
    s.coupledLadder.amount = 0.7f;
    s.coupledLadder.feedbackAmount = 0.5f;
    s.coupledLadder.stageAmount = 0.5f;
    return s;
}

/** One band per run; `next` picks the snapshot of block i (the same one unless gliding). */
template <typename Next>
void runBand (benchmark::State& state, Next&& next)
{
    const int blockSize = static_cast<int> (state.range (0));
    juce::ScopedNoDenormals noDenormals;
    Tessel2::ToneBand band (std::make_shared<core::SpecWrapper> (blockSize, 2, sampleRate));
    band.updateSettings (next (0), sampleRate);

    auto block = t2bench::makeStereoTestBlock (blockSize);
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    long i = 0;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c) // filter fresh input each time, so the level stays put
            std::copy_n (source.getReadPointer (c), blockSize, block.getWritePointer (c));
        band.updateSettings (next (++i), sampleRate);
        band.process (block);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
}

void stagesLinear (benchmark::State& state)
{
    const auto s = fourStages (false);
    runBand (state, [&] (long) { return s; });
}

void stagesCharacter2x (benchmark::State& state)
{
    const auto s = fourStages (true);
    runBand (state, [&] (long) { return s; });
}

void semFilterSettled (benchmark::State& state)
{
    const auto s = semFilters (1200.0f);
    runBand (state, [&] (long) { return s; });
}

void semFilterGliding (benchmark::State& state)
{
    // A new cutoff every 20 ms of audio keeps the 100 ms cutoff ramp (and the linked pair's
    // fallback to the block kernel) running all the time.
    const auto low = semFilters (600.0f), high = semFilters (4000.0f);
    const long period = static_cast<long> (0.02 * sampleRate) / state.range (0);
    runBand (state, [&] (const long i) { return (i / std::max (1L, period)) % 2 == 0 ? low : high; });
}

void ladderSaturating (benchmark::State& state)
{
    const auto s = ladder();
    runBand (state, [&] (long) { return s; });
}

void coupledLadderSaturating (benchmark::State& state)
{
    const auto s = coupledLadder();
    runBand (state, [&] (long) { return s; });
}
} // namespace

BENCHMARK (stagesLinear)->ArgName ("block")->Arg (16)->Arg (64);
BENCHMARK (stagesCharacter2x)->ArgName ("block")->Arg (16)->Arg (64);
BENCHMARK (semFilterSettled)->ArgName ("block")->Arg (16)->Arg (64);
BENCHMARK (semFilterGliding)->ArgName ("block")->Arg (16)->Arg (64);
BENCHMARK (ladderSaturating)->ArgName ("block")->Arg (16)->Arg (64);
BENCHMARK (coupledLadderSaturating)->ArgName ("block")->Arg (16)->Arg (64);
