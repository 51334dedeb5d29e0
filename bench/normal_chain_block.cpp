// Cost of the normal chain's fixed-block process alone (no driver, no host blocks) per second of
// stereo audio at 48 kHz: the chain driven at its own fixed block (16 samples Fast, 64 Normal and
// Pristine), with the default controls and with every stage on. One iteration processes one
// block, refilled from a second of programme material, with telemetry and the gain-reduction
// capture running as they do while the editor is open; "cpu_per_audio_second" is the figure to
// read.

#include "ProgrammeMaterial.h"
#include "StereoBlockBench.h"
#include "NormalChainBench.h"
#include "tests/support/NormalChainSettings.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int programmeFrames = 48000;

const std::vector<std::vector<float>>& programme()
{
    static const auto signal = t2bench::TwoPartialProgramme { sampleRate, programmeFrames, 0.5, 0.4, 0.1, 0.5 }.make();
    return signal;
}

void setEveryStageOn (Tessel2::NormalChainParameters& p) { t2test::applySettings (p, t2test::everyStageOn (true, true)); }

void runChain (benchmark::State& state, int factor, bool everyStage)
{
    const juce::ScopedJuceInitialiser_GUI juce; // the message-thread delete queue lives here
    const juce::ScopedNoDenormals noDenormals;
    Tessel2::NormalChainParameters params;
    if (everyStage)
        setEveryStageOn (params);
    auto chain = t2bench::buildNormalChain (params, factor, sampleRate);
    const int blockSize = chain->getFixedBlockLength();
    core::dsp::DspBuffer block, side;
    block.setSize (2, blockSize);
    side.setSize (2, blockSize);
    t2bench::ProgrammeFeed feed { programme() };
    for (auto _ : state)
    {
        feed.next (block);
        t2bench::processWithTelemetry (*chain, block, factor, side);
        benchmark::DoNotOptimize (block.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
    chain.reset();
    t2bench::flushDeferredDeletes();
}

void BM_NormalChainBlockFast (benchmark::State& state) { runChain (state, 0, state.range (0) != 0); }
void BM_NormalChainBlockNormal (benchmark::State& state) { runChain (state, 1, state.range (0) != 0); }
void BM_NormalChainBlockPristine (benchmark::State& state) { runChain (state, 2, state.range (0) != 0); }
} // namespace

BENCHMARK (BM_NormalChainBlockFast)->ArgName ("everyStage")->Arg (0)->Arg (1);
BENCHMARK (BM_NormalChainBlockNormal)->ArgName ("everyStage")->Arg (0)->Arg (1);
BENCHMARK (BM_NormalChainBlockPristine)->ArgName ("everyStage")->Arg (0)->Arg (1);
