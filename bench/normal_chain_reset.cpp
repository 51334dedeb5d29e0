// Cost of one reset of a built normal chain at 48 kHz, per oversampling mode (Fast, Normal,
// Pristine), with the default controls and with every stage on. The reset runs between two
// blocks on the audio thread, so each iteration first plays one fixed block of programme
// material (untimed: the reset then meets the caches as it would in use) and then times the
// reset alone (manual time).

#include "chain/NormalProcessor.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int programmeFrames = 48000;
using Id = Tessel2::NormalChainParameters::Id;

const std::vector<std::vector<float>>& programme()
{
    static const auto signal = [] {
        std::vector<std::vector<float>> out (2, std::vector<float> (programmeFrames));
        std::mt19937 generator (3);
        std::normal_distribution<double> noise (0.0, 1.0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < programmeFrames; ++i)
            {
                const double t = i / sampleRate;
                const double v = std::sin (2.0 * std::numbers::pi * 60.0 * t) + 0.4 * std::sin (2.0 * std::numbers::pi * (523.0 + 2.0 * c) * t)
                                 + 0.1 * noise (generator);
                out[static_cast<std::size_t> (c)][static_cast<std::size_t> (i)] = static_cast<float> (0.3 * v);
            }
        return out;
    }();
    return signal;
}

void setEveryStageOn (Tessel2::NormalChainParameters& p)
{
    p.setValue (Id::body, 50.0f);
    p.setValue (Id::limit, 6.0f);
    p.setValue (Id::wide, 0.4f);
    p.setValue (Id::glow, 40.0f);
    p.setValue (Id::silk, 2.0f);
    p.setValue (Id::low, 2.0f);
    p.setValue (Id::mid, -1.5f);
    p.setValue (Id::high, 1.0f);
    p.setValue (Id::clean, 1.0f);
    p.setValue (Id::cleanMix, 50.0f);
    p.setValue (Id::calm, 1.0f);
    p.setValue (Id::calmMix, 60.0f);
    p.setValue (Id::multiL, -12.0f);
    p.setValue (Id::multiM, -12.0f);
    p.setValue (Id::multiH, -20.0f);
    p.setValue (Id::smooth, 1.0f);
    p.setValue (Id::tape, 1.0f);
    p.setValue (Id::thickDrive, 40.0f);
}

void resetChain (benchmark::State& state, int factor)
{
    const juce::ScopedJuceInitialiser_GUI juce; // the message-thread delete queue lives here
    const juce::ScopedNoDenormals noDenormals;
    Tessel2::NormalChainParameters params;
    if (state.range (0) != 0)
        setEveryStageOn (params);
    Tessel2::ChainPrepareRequest request;
    request.sampleRate = sampleRate;
    request.blockSize = 512;
    request.numChannels = 2;
    request.valid = true;
    Tessel2::NormalProcessor::BuildLinks links;
    links.startLoader = false;
    auto chain = Tessel2::NormalProcessor::build (params, factor, request, links);
    const int blockSize = chain->getFixedBlockLength();
    core::dsp::DspBuffer block, side;
    block.setSize (2, blockSize);
    side.setSize (2, blockSize);
    const auto& input = programme();
    int offset = 0;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (input[static_cast<std::size_t> (c)].data() + offset, blockSize, block.getWritePointer (c));
        offset = offset + 2 * blockSize > programmeFrames ? 0 : offset + blockSize;
        chain->fixedBlocks.telemetryWasActive = true;
        chain->fixedBlocks.gainCaptureActive = true;
        chain->fixedBlocks.stereoTelemetryWanted = true;
        chain->processBlock (block, factor, false, side);
        benchmark::DoNotOptimize (block.getReadPointer (0)[0]);

        const auto start = std::chrono::steady_clock::now();
        chain->reset();
        const auto stop = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        state.SetIterationTime (std::chrono::duration<double> (stop - start).count());
    }
    chain.reset();
    for (int pass = 0; pass < 2; ++pass)
        core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
}

void BM_NormalChainResetFast (benchmark::State& state) { resetChain (state, 0); }
void BM_NormalChainResetNormal (benchmark::State& state) { resetChain (state, 1); }
void BM_NormalChainResetPristine (benchmark::State& state) { resetChain (state, 2); }
} // namespace

BENCHMARK (BM_NormalChainResetFast)->ArgName ("everyStage")->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_NormalChainResetNormal)->ArgName ("everyStage")->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_NormalChainResetPristine)->ArgName ("everyStage")->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
