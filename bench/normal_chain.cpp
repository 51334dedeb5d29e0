// Cost of the whole plug-in on the normal engine per second of stereo audio at 48 kHz: a
// `Tessel2::Processor` with the product's chains (the block driver, the chain in its fixed
// blocks and the meters) fed through its host entry, per mode (Fast, Normal, Pristine), in host
// blocks of 64 and 512 samples, with the default controls and the loud setting, and with the
// editor's metering off and on. Every chain slot is built before the timing starts. One iteration
// processes one host block, refilled from a second of programme material;
// "cpu_per_audio_second" is the figure to read.

#include "ProgrammeMaterial.h"
#include "StereoBlockBench.h"
#include "processor/Processor.h"
#include "NormalChainBench.h"
#include "tests/support/NormalChainSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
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

void runPlugin (benchmark::State& state, int factor)
{
    const int hostBlock = static_cast<int> (state.range (0));
    const bool loud = state.range (1) != 0;
    const bool metering = state.range (2) != 0;
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::ScopedNoDenormals noDenormals;
    {
        Tessel2::Processor processor; // the product's chains
        if (loud)
            (void) t2test::applySettings (processor, t2test::loudSetting());
        processor.getProductState().gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (factor));
        processor.editorMeteringActive = metering;
        processor.prepareToPlay (sampleRate, hostBlock);
        // The background builds of the other slots would otherwise share the timed CPU.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (240);
        while (processor.getChainsReadyGeneration() != processor.getPreparationGeneration() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        juce::AudioBuffer<float> block (2, hostBlock);
        juce::MidiBuffer midi;
        t2bench::ProgrammeFeed feed { programme() };
        for (auto _ : state)
        {
            feed.next (hostBlock, [&] (int c, const float* source, int frames) { block.copyFrom (c, 0, source, frames); });
            processor.processBlock (block, midi);
            benchmark::DoNotOptimize (block.getReadPointer (0)[0]);
        }
        t2bench::countStereoFrames (state, hostBlock, sampleRate);
        processor.releaseResources();
    }
    t2bench::flushDeferredDeletes();
}

void BM_NormalChainPluginFast (benchmark::State& state) { runPlugin (state, 0); }
void BM_NormalChainPluginNormal (benchmark::State& state) { runPlugin (state, 1); }
void BM_NormalChainPluginPristine (benchmark::State& state) { runPlugin (state, 2); }

void arguments (benchmark::internal::Benchmark* b)
{
    b->ArgNames ({ "hostBlock", "loud", "metering" })->ArgsProduct ({ { 64, 512 }, { 0, 1 }, { 0, 1 } });
}
} // namespace

BENCHMARK (BM_NormalChainPluginFast)->Apply (arguments);
BENCHMARK (BM_NormalChainPluginNormal)->Apply (arguments);
BENCHMARK (BM_NormalChainPluginPristine)->Apply (arguments);
