// Cost of one reset of a built normal chain at 48 kHz, per oversampling mode (Fast, Normal,
// Pristine), with the default controls and with every stage on. The reset runs between two
// blocks on the audio thread, so each iteration first plays one fixed block of programme
// material (untimed: the reset then meets the caches as it would in use) and then times the
// reset alone (manual time).

#include "ProgrammeMaterial.h"
#include "NormalChainBench.h"
#include "tests/support/NormalChainSettings.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int programmeFrames = 48000;

const std::vector<std::vector<float>>& programme()
{
    static const auto signal = t2bench::TwoPartialProgramme { sampleRate, programmeFrames, 1.0, 0.0, 0.1, 0.3 }.make();
    return signal;
}

void setEveryStageOn (Tessel2::NormalChainParameters& p) { t2test::applySettings (p, t2test::everyStageOn (true, false)); }

void resetChain (benchmark::State& state, int factor)
{
    const juce::ScopedJuceInitialiser_GUI juce; // the message-thread delete queue lives here
    const juce::ScopedNoDenormals noDenormals;
    Tessel2::NormalChainParameters params;
    if (state.range (0) != 0)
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

        const auto start = std::chrono::steady_clock::now();
        chain->reset();
        const auto stop = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        state.SetIterationTime (std::chrono::duration<double> (stop - start).count());
    }
    chain.reset();
    t2bench::flushDeferredDeletes();
}

void BM_NormalChainResetFast (benchmark::State& state) { resetChain (state, 0); }
void BM_NormalChainResetNormal (benchmark::State& state) { resetChain (state, 1); }
void BM_NormalChainResetPristine (benchmark::State& state) { resetChain (state, 2); }
} // namespace

BENCHMARK (BM_NormalChainResetFast)->ArgName ("everyStage")->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_NormalChainResetNormal)->ArgName ("everyStage")->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_NormalChainResetPristine)->ArgName ("everyStage")->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
