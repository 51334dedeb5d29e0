// The first edition's oversampled section on 48 kHz stereo, at 4x and 8x: the upsampling with
// the upsampling stage, Thick, the High EQ, the tape model with the tape EQ, and Clean, each alone
// (on a fresh oversampled noise block every iteration), and all of them together from the host-rate
// block, with the tape off and on, at host blocks of 64 and 512 samples. Thick, the High EQ and
// Clean are on (thickMix 0.6, +3 dB, cleanMix 1), the tape character at 0.5.
//
// Figures (RelWithDebInfo, x86-64-v3, one pinned core of an 8-core machine that was running about
// 40 other compiles at the time, so read them as upper bounds), CPU per second of audio:
//   stage            4x/64    4x/512   8x/64    8x/512
//   upsampling       32 ms    30 ms    34 ms    33 ms
//   Thick            11 ms    11 ms    21 ms    22 ms
//   High EQ          2.9 ms   3.2 ms   6.0 ms   6.1 ms
//   tape + tape EQ   110 ms   104 ms   211 ms   213 ms
//   Clean            3.3 ms   3.0 ms   6.0 ms   6.3 ms
//   all, tape off    49 ms    45 ms    70 ms    75 ms
//   all, tape on     152 ms   149 ms   279 ms   284 ms
// The tape model (a Runge-Kutta step of the hysteresis per oversampled sample and channel, in
// double precision, four evaluations of its slope each) is most of the section when it runs;
// otherwise the upsampling's long linear-phase filters (quality 0: 0.5 % transition band) are.
#include "StereoBlockBench.h"

#include "editor/resources/BinaryData.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/tessel/CleanStage.h"
#include "legacy/tessel/HighEq.h"
#include "legacy/tessel/OversampledSection.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/TapeHysteresis.h"
#include "legacy/tessel/ThickSaturation.h"
#include "legacy/tessel/UpsamplingStage.h"
#include "legacy/tessel/params/Parameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace
{
using namespace tessel2_legacy_tessel;

constexpr double rate = 48000.0;

void setPlain (juce::RangedAudioParameter& parameter, float plain)
{
    parameter.setValue (parameter.convertTo0to1 (plain));
}

void setSwitch (juce::RangedAudioParameter& parameter, bool on)
{
    parameter.setValue (on ? 1.0f : 0.0f);
}

void refill (const core::dsp::DspBuffer& source, const core::dsp::DspBuffer& work)
{
    for (int ch = 0; ch < 2; ++ch)
        std::copy_n (source.getReadPointer (ch), work.getNumSamples(), work.getWritePointer (ch));
}

/** An engine at 48 kHz stereo with the section's switches on, and its block values. */
struct Engine
{
    Engine (std::uint64_t factorLog2, int blockSize, bool tapeOn)
        : engine (std::make_unique<Processors> (spec, &parameters, BinaryData::NS10NEWShort_wav,
                                                static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize), BinaryData::phone_wav,
                                                static_cast<std::uint64_t> (BinaryData::phone_wavSize), factorLog2, 0))
    {
        spec->update (rate, blockSize, 2);
        setSwitch (*parameters.thick, true);
        setPlain (*parameters.thickMix, 0.6f);
        setPlain (*parameters.highEq, 3.0f);
        setSwitch (*parameters.clean, true);
        setPlain (*parameters.cleanMix, 1.0f);
        setPlain (*parameters.tapeMix, 0.5f);
        setSwitch (*parameters.tapeOn, tapeOn);
        engine->reset();
        engine->updateLatency();
        values = OversampledSection::blockValues (parameters, tapeOn ? 1.0f : 0.0f, 1.0f, 0);
    }

    std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    params::Parameters parameters;
    std::unique_ptr<Processors> engine;
    OversampledSection::BlockValues values;
};

enum class Stage
{
    upsampling,
    thick,
    highEq,
    tape,
    clean,
    all,
};

void runStage (benchmark::State& state, Stage stage)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto factorLog2 = static_cast<std::uint64_t> (state.range (0));
    const bool tapeOn = state.range (1) != 0;
    const int blockSize = static_cast<int> (state.range (2));
    Engine e (factorLog2, blockSize, tapeOn || stage == Stage::tape);
    auto& engine = *e.engine;

    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto main = t2bench::makeStereoTestBlock (blockSize);
    const int oversampledLength = blockSize << factorLog2;
    const auto oversampledSource = t2bench::makeStereoTestBlock (oversampledLength);
    // The view the single stages work on, and a first upsampling for Thick's pre-saturation copy.
    const auto view = UpsamplingStage::process (engine, main, nullptr, 1.0f, 0).oversampled;

    for (auto _ : state)
    {
        switch (stage)
        {
            case Stage::upsampling:
                refill (source, main);
                benchmark::DoNotOptimize (UpsamplingStage::process (engine, main, nullptr, 1.0f, 0).oversampled.getReadPointer (0));
                break;
            case Stage::thick:
                refill (oversampledSource, view);
                ThickSaturation::process (engine, view, 2, e.values.thickDrive, nullptr);
                break;
            case Stage::highEq:
                refill (oversampledSource, view);
                HighEq::process (engine, view);
                break;
            case Stage::tape:
                refill (oversampledSource, view);
                TapeHysteresis::process (engine, view, 2, 1.0f, e.values.tape);
                break;
            case Stage::clean:
                refill (oversampledSource, view);
                CleanStage::process (engine, view);
                break;
            case Stage::all:
                refill (source, main);
                benchmark::DoNotOptimize (OversampledSection::process (engine, main, nullptr, e.values).oversampled.getReadPointer (0));
                break;
        }
        benchmark::DoNotOptimize (view.getWritePointer (1)[oversampledLength - 1]);
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}

void LegacyUpsamplingStage (benchmark::State& state)
{
    runStage (state, Stage::upsampling);
}
void LegacyThickSaturation (benchmark::State& state)
{
    runStage (state, Stage::thick);
}
void LegacyHighEq (benchmark::State& state)
{
    runStage (state, Stage::highEq);
}
void LegacyTapeWithTapeEq (benchmark::State& state)
{
    runStage (state, Stage::tape);
}
void LegacyCleanStage (benchmark::State& state)
{
    runStage (state, Stage::clean);
}
void LegacyOversampledSection (benchmark::State& state)
{
    runStage (state, Stage::all);
}

/** factorLog2 2 and 3, tape off (0), host blocks of 64 and 512. */
void singleStageArguments (benchmark::internal::Benchmark* b)
{
    b->ArgNames ({ "factorLog2", "tape", "block" });
    for (const int factorLog2 : { 2, 3 })
        for (const int block : { 64, 512 })
            b->Args ({ factorLog2, 0, block });
}

/** The same with the tape off and on. */
void tapeArguments (benchmark::internal::Benchmark* b)
{
    b->ArgNames ({ "factorLog2", "tape", "block" });
    for (const int factorLog2 : { 2, 3 })
        for (const int tape : { 0, 1 })
            for (const int block : { 64, 512 })
                b->Args ({ factorLog2, tape, block });
}
} // namespace

BENCHMARK (LegacyUpsamplingStage)->Apply (singleStageArguments);
BENCHMARK (LegacyThickSaturation)->Apply (singleStageArguments);
BENCHMARK (LegacyHighEq)->Apply (singleStageArguments);
BENCHMARK (LegacyTapeWithTapeEq)->Apply (singleStageArguments);
BENCHMARK (LegacyCleanStage)->Apply (singleStageArguments);
BENCHMARK (LegacyOversampledSection)->Apply (tapeArguments);
