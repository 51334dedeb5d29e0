// Cost of the mastering chain's oversampled section per second of stereo audio at 48 kHz, the
// oversampling engine included: a Fast chain (16-sample blocks at the base rate), a Normal chain
// (64-sample blocks, 4x) and a Pristine chain (64, 8x), with true peak off (saturation block,
// Body, DC filter) and on (the loud stage as well, "loud_on" off). One iteration processes one
// block, refilled from a second of programme material; "cpu_per_audio_second" is the figure to read.

#include "ProgrammeMaterial.h"
#include "StereoBlockBench.h"
#include "NormalChainBench.h"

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
    static const auto signal = t2bench::TwoPartialProgramme { sampleRate, programmeFrames, 0.5, 0.4, 0.1, 0.7 }.make();
    return signal;
}

void runSection (benchmark::State& state, int choice, bool truePeak)
{
    const juce::ScopedJuceInitialiser_GUI juce; // the message-thread delete queue lives here
    const juce::ScopedNoDenormals noDenormals;
    auto chain = Tessel2::NormalProcessor::createForTesting (choice, sampleRate, 2, false);
    chain->truePeak = truePeak;
    chain->bodyAmountSmoother->setCurrentAndTargetValue (0.6f);
    const int blockSize = choice == 0 ? 16 : 64;
    const Tessel2::OversampledStageContext context { chain.get(), true, truePeak };
    core::dsp::DspBuffer block;
    block.setSize (2, blockSize);
    t2bench::ProgrammeFeed feed { programme() };
    for (auto _ : state)
    {
        feed.next (block);
        chain->processOversampledSection (block, choice, context);
        benchmark::DoNotOptimize (block.getReadPointer (0)[0]);
    }
    t2bench::countStereoFrames (state, blockSize, sampleRate);
    chain.reset();
    t2bench::flushDeferredDeletes();
}

void BM_OversampledSectionFast (benchmark::State& state) { runSection (state, 0, state.range (0) != 0); }
void BM_OversampledSectionNormal4x (benchmark::State& state) { runSection (state, 1, state.range (0) != 0); }
void BM_OversampledSectionPristine8x (benchmark::State& state) { runSection (state, 2, state.range (0) != 0); }
} // namespace

BENCHMARK (BM_OversampledSectionFast)->ArgName ("truePeak")->Arg (0)->Arg (1);
BENCHMARK (BM_OversampledSectionNormal4x)->ArgName ("truePeak")->Arg (0)->Arg (1);
BENCHMARK (BM_OversampledSectionPristine8x)->ArgName ("truePeak")->Arg (0)->Arg (1);
