// The first edition's engine around its stages: the parameter-switch ducker on 48 kHz stereo
// (resting, and ducking all the time), one engine reset, and building and preparing an engine at
// 48 kHz for each oversampling row.
#include "StereoBlockBench.h"

#include "editor/resources/BinaryData.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/Ducker.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/params/Parameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace
{
constexpr double rate = 48000.0;

// The spec is already at its final rate and size when the ducker receives it. The Engine struct
// below goes the other way and updates its spec after construction.
std::shared_ptr<tessel2_legacy_core::SpecWrapper> makeSpec (int blockSize)
{
    auto spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    spec->update (rate, blockSize, 2);
    return spec;
}

void refill (const core::dsp::DspBuffer& source, const core::dsp::DspBuffer& work)
{
    for (int ch = 0; ch < 2; ++ch)
        std::copy_n (source.getReadPointer (ch), source.getNumSamples(), work.getWritePointer (ch));
}

// Both ducker benchmarks run this same loop, so the difference between them is the cost of
// switching and fading.
void runDucker (benchmark::State& state, bool ducking)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    auto spec = makeSpec (blockSize);
    // Declared before the ducker so that it is destroyed after it: the ducker is given references
    // to these parameters.
    tessel2_legacy_tessel::params::Parameters parameters;
    tessel2_legacy_core::dsp::Ducker ducker (spec);
    juce::RangedAudioParameter* watched[] = { parameters.tapeOn.get(), parameters.multiCompOn.get(), parameters.monitorMode.get(),
                                              parameters.loudOn.get() };
    for (auto* p : watched)
        ducker.watch (*p);
    // setValue() is public in JUCE's parameter base class, so calling it through the base works
    // even where the concrete class makes its override private.
    juce::RangedAudioParameter& loudOn = *parameters.loudOn;
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    float switchValue = 0.0f;
    for (auto _ : state)
    {
        refill (source, work);
        if (ducking)
        {
            // A new value every block: the gain is always fading out or in.
            switchValue = 1.0f - switchValue;
            // Takes the normalised value, here alternately 1 and 0, and does not notify the host.
            loudOn.setValue (switchValue);
        }
        ducker.process (work);
        benchmark::DoNotOptimize (work.getWritePointer (1)[blockSize - 1]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}

void LegacyDuckerResting (benchmark::State& state)
{
    runDucker (state, false);
}

void LegacyDuckerDucking (benchmark::State& state)
{
    runDucker (state, true);
}

struct Engine
{
    // The engine is constructed on a spec that has not yet been given a rate. The update comes
    // first in the body so that the reset and the latency work with 48 kHz and 512 samples.
    Engine (std::uint64_t factorLog2, std::int32_t quality)
        : engine (std::make_unique<tessel2_legacy_tessel::Processors> (
              spec, &parameters, BinaryData::NS10NEWShort_wav, static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize),
              BinaryData::phone_wav, static_cast<std::uint64_t> (BinaryData::phone_wavSize), factorLog2, quality))
    {
        spec->update (rate, 512, 2);
        engine->reset();
        engine->updateLatency();
    }

    // Member order matters: spec and parameters must exist before engine, whose construction uses
    // both, and they are destroyed after it.
    std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    tessel2_legacy_tessel::params::Parameters parameters;
    std::unique_ptr<tessel2_legacy_tessel::Processors> engine;
};

void LegacyEngineReset (benchmark::State& state)
{
    // The arguments are the base-2 logarithm of the oversampling factor, 2 for 4x, and the
    // quality. Construction stays outside the timed loop.
    Engine e (2, 0);
    for (auto _ : state)
    {
        e.engine->reset();
        benchmark::DoNotOptimize (e.engine->bypassFade.position);
    }
    state.SetItemsProcessed (state.iterations());
    state.SetLabel ("items = resets (4x, monitor off)");
}

/** Construction, the spec brought to 48 kHz / 512, a reset and the latency: the chain build's
    share before its warm-up. Arg: the oversampling row 0 (none), 1 (4x), 2 (8x). */
void LegacyEngineBuildAndPrepare (benchmark::State& state)
{
    const int row = static_cast<int> (state.range (0));
    // Row 0 gives 0 (factor 1), row 1 gives 2 (factor 4) and any other row gives 3 (factor 8).
    // Quality is 1 without oversampling and 0 with it.
    const std::uint64_t factorLog2 = row == 0 ? 0 : row == 1 ? 2 : 3;
    const std::int32_t quality = row == 0 ? 1 : 0;
    for (auto _ : state)
    {
        // Created and destroyed in each pass, so the figure also includes tearing down the engine,
        // its parameters and its spec.
        Engine e (factorLog2, quality);
        benchmark::DoNotOptimize (e.engine->latencySamples);
    }
    state.SetItemsProcessed (state.iterations());
    state.SetLabel ("items = engines built and prepared");
}
} // namespace

BENCHMARK (LegacyDuckerResting)->Arg (64)->Arg (512);
BENCHMARK (LegacyDuckerDucking)->Arg (64)->Arg (512);
BENCHMARK (LegacyEngineReset);
// The iteration count is fixed at 10 instead of being chosen by the library from the running time.
BENCHMARK (LegacyEngineBuildAndPrepare)->Arg (0)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond)->Iterations (10);
