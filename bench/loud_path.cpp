// Cost of the loud path per second of stereo audio at 48 kHz: the loud stage at the base rate
// (16-sample blocks in a Fast chain, 64 in a Normal chain), the loud stage inside the oversampled
// section (256 samples: a 64-sample block at 4x; 512: at 8x), and the final stage in each mode
// and during a running mode switch (16 and 64 samples). "loud_on" is on with 6 dB of drive and
// the clipper's kernel on. One iteration processes one block, refilled from a second of
// programme material driven over full scale; "cpu_per_audio_second" is the figure to read.

#include "ProgrammeMaterial.h"
#include "StereoBlockBench.h"
#include "chain/NormalProcessor.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int programmeFrames = 48000 * 8; // enough for 512-sample oversampled blocks

const std::vector<std::vector<float>>& programme()
{
    static const auto signal = t2bench::TwoPartialProgramme { sampleRate, programmeFrames, 0.8, 0.6, 0.2, 1.0 }.make();
    return signal;
}

struct Rig
{
    Rig (int choice, int blockSize, const Tessel2::LoudParameters& params)
        : chain (Tessel2::NormalProcessor::createForTesting (choice, sampleRate, 2, false)), n (blockSize)
    {
        chain->loudParams = params;
        chain->resetLoudPath (false);
        block.setSize (2, n);
    }

    ~Rig()
    {
        chain.reset();
        for (int pass = 0; pass < 2; ++pass)
            core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
    }

    const core::dsp::DspBuffer& next()
    {
        const auto& input = programme();
        for (int c = 0; c < 2; ++c)
            std::copy_n (input[static_cast<std::size_t> (c)].data() + offset, n, block.getWritePointer (c));
        offset = offset + 2 * n > programmeFrames ? 0 : offset + n;
        return block;
    }

    std::unique_ptr<Tessel2::NormalProcessor> chain;
    int n;
    int offset = 0;
    core::dsp::DspBuffer block;
};

Tessel2::LoudParameters loudOn()
{
    Tessel2::LoudParameters p;
    p.loudOn = true;
    p.limitDb = 6.0f;
    p.smoothOn = true;
    return p;
}

void BM_LoudStageBaseRate (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    Rig rig (n == 16 ? 0 : 1, n, loudOn());
    auto& c = *rig.chain;
    for (auto _ : state)
    {
        const auto& block = rig.next();
        c.processLoudStage (block, *c.loudLimiterBase, *c.limitGainBase, *c.presenceLevelBase, false);
        benchmark::DoNotOptimize (block.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

void BM_LoudStageInSection (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0)); // 256: Normal at 4x, 512: Pristine at 8x
    Rig rig (n == 256 ? 1 : 2, n, loudOn());
    auto& c = *rig.chain;
    c.truePeak = true;
    c.prepareLoudStage (true);
    for (auto _ : state)
    {
        const auto& block = rig.next();
        c.processLoudStage (block, *c.loudLimiterOversampled, *c.limitGainOversampled, *c.presenceLevelOversampled, true);
        benchmark::DoNotOptimize (block.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, 64, sampleRate); // 64 base-rate frames per block
}

void BM_FinalStage (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::ScopedNoDenormals noDenormals;
    const int mode = static_cast<int> (state.range (0));
    const int n = static_cast<int> (state.range (1));
    Rig rig (n == 16 ? 0 : 1, n, loudOn());
    auto& c = *rig.chain;
    for (auto _ : state)
    {
        const auto& block = rig.next();
        c.processFinalStage (block, mode);
        benchmark::DoNotOptimize (block.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}

void BM_FinalStageRunningSwitch (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::ScopedNoDenormals noDenormals;
    const int n = static_cast<int> (state.range (0));
    Rig rig (n == 16 ? 0 : 1, n, loudOn());
    auto& c = *rig.chain;
    for (auto _ : state)
    {
        // A new change starts as soon as one completes, so a warm-up or a crossfade always runs.
        if (! c.finalStageRecord.isChanging())
            c.loudParams.loudOn = c.finalStageRecord.currentMode == Tessel2::finalStageDelayOnly;
        const auto& block = rig.next();
        c.processFinalStageSwitch (block, false);
        benchmark::DoNotOptimize (block.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, n, sampleRate);
}
} // namespace

BENCHMARK (BM_LoudStageBaseRate)->ArgName ("block")->Arg (16)->Arg (64);
BENCHMARK (BM_LoudStageInSection)->ArgName ("block")->Arg (256)->Arg (512);
BENCHMARK (BM_FinalStage)->ArgNames ({ "mode", "block" })->ArgsProduct ({ { 0, 1, 2 }, { 16, 64 } });
BENCHMARK (BM_FinalStageRunningSwitch)->ArgName ("block")->Arg (16)->Arg (64);
