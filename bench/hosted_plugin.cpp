// The whole plug-in through JUCE's VST3 hosting of the built binary, as a host runs it: 48 kHz
// stereo in host blocks of 512 samples with the normal engine at its default factor, steady and
// with automation running (a few parameters moved on every block, in steps and ramps, as a host's
// automation lanes do, the engine and the selectors that rebuild or switch left alone), to show
// what automation costs. The counter "cpu_per_audio_second" is the time one second of audio
// takes. Without the plug-in formats built there is nothing to load.

#include "StereoBlockBench.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#if defined (T2_VST3_BINARY)
namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

std::unique_ptr<juce::AudioPluginInstance> loadPlugin()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    // <bundle>.vst3/Contents/<arch>/<name>.so
    const auto bundle = juce::File (T2_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
    format.findAllTypesForFile (types, bundle.getFullPathName());
    if (types.isEmpty())
        return nullptr;
    juce::String error;
    auto plugin = format.createInstanceFromDescription (*types[0], rate, blockSize, error);
    if (plugin != nullptr)
    {
        plugin->setRateAndBufferSizeDetails (rate, blockSize);
        plugin->prepareToPlay (rate, blockSize);
    }
    return plugin;
}

/** The parameters a host's automation may move without rebuilding or switching the chain. */
std::vector<juce::AudioProcessorParameter*> automatable (juce::AudioProcessor& plugin)
{
    std::vector<juce::AudioProcessorParameter*> list;
    for (auto* p : plugin.getParameters())
    {
        const auto name = p->getName (64);
        if (name == "Legacy" || name == "Snapshot" || name.startsWith ("ts1_") || p->isDiscrete())
            continue;
        list.push_back (p);
    }
    return list;
}

void runHosted (benchmark::State& state, bool automation)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto plugin = loadPlugin();
    if (plugin == nullptr)
    {
        state.SkipWithError ("the VST3 did not load");
        return;
    }
    const auto input = t2bench::makeStereoTestBlock (blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    auto lanes = automatable (*plugin);
    std::vector<float> values (lanes.size(), 0.5f), steps (lanes.size(), 0.0f);
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    std::size_t next = 0;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, input.getReadPointer (c), blockSize);
        if (automation && ! lanes.empty())
        {
            // Four lanes start a step or a ramp each block; ramping lanes move every block.
            for (int k = 0; k < 4; ++k, next = (next + 1) % lanes.size())
            {
                const float target = unit (rng);
                steps[next] = (rng() & 1) != 0 ? (target - values[next]) / 16.0f : 0.0f;
                if (steps[next] == 0.0f)
                    values[next] = target;
            }
            for (std::size_t i = 0; i < lanes.size(); ++i)
            {
                values[i] = juce::jlimit (0.0f, 1.0f, values[i] + steps[i]);
                if (steps[i] != 0.0f || i == next)
                    lanes[i]->setValue (values[i]);
            }
        }
        plugin->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    t2bench::countStereoFrames (state, blockSize, rate);
    plugin->releaseResources();
}

void BM_HostedPlugin_Steady (benchmark::State& state) { runHosted (state, false); }
void BM_HostedPlugin_Automated (benchmark::State& state) { runHosted (state, true); }
BENCHMARK (BM_HostedPlugin_Steady)->Unit (benchmark::kMicrosecond)->MinTime (2.0);
BENCHMARK (BM_HostedPlugin_Automated)->Unit (benchmark::kMicrosecond)->MinTime (2.0);
} // namespace
#else
namespace
{
void BM_HostedPlugin_NeedsThePluginBuild (benchmark::State& state)
{
    for (auto _ : state)
    {
    }
    state.SkipWithError ("built without the plug-in formats");
}
BENCHMARK (BM_HostedPlugin_NeedsThePluginBuild);
} // namespace
#endif
