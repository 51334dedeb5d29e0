// The first edition's stages at the host rate, each alone on 48 kHz stereo: input gain and tone
// EQ (Calm and Calm x2 on), Wide, Smooth, the multiband section and the pre-saturation filters,
// at host blocks of 64 and 512 samples. The engine is built as the processor builds it.
#include "StereoBlockBench.h"

#include "legacy/LegacyTessel159Processor.h"
#include "legacy/tessel/Processors.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace
{
constexpr double rate = 48000.0;

using Engine = tessel2_legacy_tessel::Processors;

// The settings are handed over at construction, so the engine is ready before the first block. The
// returned pointer must be kept while its engine is in use.
std::shared_ptr<Tessel2::legacy::LegacyTessel159Processor> buildChain (int blockSize)
{
    Tessel2::ChainPrepareRequest request;
    request.sampleRate = rate;
    request.blockSize = blockSize;
    request.numChannels = 2;
    request.valid = true;
    Tessel2::LegacySettings settings;
    // Every stage in the state it runs in.
    settings.lowOn = settings.midOn = settings.wideOn = true;
    settings.lowEq = 3.0f;
    settings.midEq = -2.0f;
    settings.midEqSelect = 1;
    settings.calm = settings.calm2 = true;
    settings.calmMix = 1.5f;
    settings.inputGain = 1.5f;
    settings.wide = 0.6f;
    settings.smooth = true;
    settings.smoothAmount = 0.8f;
    settings.multiCompOn = true;
    settings.multiCompL = settings.multiCompM = settings.multiCompH = 3.0f;
    return Tessel2::legacy::LegacyTessel159Processor::build (0, request, settings, {});
}

void refill (const core::dsp::DspBuffer& source, const core::dsp::DspBuffer& work)
{
    for (int ch = 0; ch < 2; ++ch)
        std::copy_n (source.getReadPointer (ch), source.getNumSamples(), work.getWritePointer (ch));
}

// Runs one stage per block behind the same preamble. Refill, beginBlock() and reading the switches
// are timed too, so each result holds this fixed cost on top of its stage.
template <typename Stage>
void runStage (benchmark::State& state, Stage&& stage)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    // Held until the function returns, because engine below is a reference into the chain's state.
    const auto chain = buildChain (blockSize);
    auto& engine = *chain->getState().engine;
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        refill (source, work);
        // The context is made anew for each block and must come first: readAppliedSwitches() and
        // the stage both work on it. The two null pointers leave out the optional inputs.
        auto b = engine.beginBlock (work, nullptr, nullptr);
        engine.readAppliedSwitches (b);
        stage (engine, b);
        // Passing the pointer makes the buffer visible to the outside, and ClobberMemory() then
        // forces pending writes to memory. Together they keep the stage's output from being
        // optimised away.
        benchmark::DoNotOptimize (work.getWritePointer (0));
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}

void BM_LegacyInputGainAndToneEq (benchmark::State& state)
{
    // Two stages share one figure, and the EQ works on the block after the input gain has been
    // applied.
    runStage (state, [] (Engine& e, Engine::BlockContext& b) {
        e.processInputGain (b);
        e.processToneEq (b);
    });
}

void BM_LegacyWide (benchmark::State& state)
{
    runStage (state, [] (Engine& e, Engine::BlockContext& b) { e.processWide (b); });
}

void BM_LegacySmooth (benchmark::State& state)
{
    runStage (state, [] (Engine& e, Engine::BlockContext& b) { e.processSmooth (b); });
}

void BM_LegacyMultiband (benchmark::State& state)
{
    // No earlier stage runs first, so the multiband section gets the plain test block, not one
    // shaped by the EQ or Wide.
    runStage (state, [] (Engine& e, Engine::BlockContext& b) { e.processMultiband (b); });
}

void BM_LegacyPreSaturationFilters (benchmark::State& state)
{
    runStage (state, [] (Engine& e, Engine::BlockContext& b) { e.processPreSaturationFilters (b); });
}
} // namespace

// The argument is the host block size, which also sets the size the chain is built for.
BENCHMARK (BM_LegacyInputGainAndToneEq)->Arg (64)->Arg (512);
BENCHMARK (BM_LegacyWide)->Arg (64)->Arg (512);
BENCHMARK (BM_LegacySmooth)->Arg (64)->Arg (512);
BENCHMARK (BM_LegacyMultiband)->Arg (64)->Arg (512);
BENCHMARK (BM_LegacyPreSaturationFilters)->Arg (64)->Arg (512);
