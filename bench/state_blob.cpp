// The cost of the host's state calls on a session the size of the product's: 74 parameters,
// a dynamic state of 24 settings and the preferences. Loading includes the snapshot that lets
// a failing load put the state back; the plain read beside it shows what that snapshot costs.

#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/state/ParamHolder.h"
#include "plugin/state/StateBase.h"
#include "runtime/prefs/PluginPrefs.h"

#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// The benchmarks share one fixture plugin, whose constructor fills in parameters, window sizes,
// preferences and dynamic settings and then hands its state object to the plugin base. saveState
// and loadState go through the host-facing calls and a binary blob, while the other two drive the
// state object directly from a JSON document. The JUCE runtime has to exist before a plugin is
// built, so each benchmark asks for it first.
class SessionPreferences final : public plugins::PluginPrefs
{
public:
    // One function serves both directions: the reflector's mode decides whether the fields are
    // written out or read in.
    void serialize (serializing::Reflector& reflector) override
    {
        reflector.reflect ("meter_targeting", targeting);
        plugins::reflectWindowSize (reflector, defaultSize, "default_size");
        PluginPrefs::serialize (reflector);
    }
    std::int32_t targeting = 5;
};

class SessionPlugin final : public core::SoundEngineeringPlugin
{
public:
    SessionPlugin()
        : core::SoundEngineeringPlugin (BusesProperties()
                                            .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                            .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        for (int i = 0; i < 74; ++i)
        {
            const auto id = "parameter_" + std::to_string (i);
            auto* parameter = new juce::AudioParameterFloat (juce::ParameterID { id, 1 }, id,
                                                             juce::NormalisableRange<float> (-24.0f, 24.0f, 0.01f), 0.0f);
            // The processor takes ownership here and deletes its parameters in the base
            // destructor, after the holders below have gone.
            addParameter (parameter);
            holders.push_back (std::make_unique<plugins::ParamHolder<juce::AudioParameterFloat>> (id, registry));
            holders.back()->bind (parameter);
            // The argument is normalised, so the values spread over the range: parameter 0 gets
            // -24 and parameter 37 gets 0.5, which is 0.
            parameter->setValueNotifyingHost (static_cast<float> (i) / 74.0f);
        }
        state.registry = &registry;
        state.fallbackWindowSize = { 1032, 625 };
        state.referenceWindowSize = { 2064, 1249 };
        state.gui.preferences = std::make_unique<SessionPreferences>();
        state.gui.preferences->defaultSize = { 1032, 625 };
        state.gui.currentSize = { 1032, 625 };
        // Mixes fractional and whole numbers: setting_3 becomes 1.11, setting_4 stays 4.
        for (int i = 0; i < 24; ++i)
            state.gui.setDynamicStateValue ("setting_" + std::to_string (i), i % 3 == 0 ? Miro::Json::Value (i * 0.37) : Miro::Json::Value (i));
        setState (&state);
    }

    // Detaches the state first, because this member is destroyed before the base class that was
    // given its address.
    ~SessionPlugin() override { setState (nullptr); }

    // Declared before the holders and the state, which refer to it, so that it is destroyed after
    // them.
    plugins::ParamHolderRegistry registry;
    std::vector<std::unique_ptr<plugins::ParamHolderBase>> holders;
    plugins::StateBase state;
};

juce::ScopedJuceInitialiser_GUI& juceRuntime()
{
    static juce::ScopedJuceInitialiser_GUI runtime;
    return runtime;
}

// Passes the length explicitly, since a binary blob may contain zero bytes.
std::string savedBlob (SessionPlugin& plugin)
{
    juce::MemoryBlock block;
    plugin.getStateInformation (block);
    return { static_cast<const char*> (block.getData()), block.getSize() };
}

void saveState (benchmark::State& s)
{
    juceRuntime();
    SessionPlugin plugin;
    std::size_t bytes = 0;
    for (auto _ : s)
    {
        juce::MemoryBlock block;
        plugin.getStateInformation (block);
        bytes = block.getSize();
        benchmark::DoNotOptimize (block.getData());
    }
    s.counters["blob_bytes"] = static_cast<double> (bytes);
}
BENCHMARK (saveState);

void loadState (benchmark::State& s)
{
    juceRuntime();
    // Both plugins are built alike, so each load brings in values the target already holds.
    SessionPlugin source, target;
    const auto blob = savedBlob (source);
    for (auto _ : s)
        target.setStateInformation (blob.data(), static_cast<int> (blob.size()));
}
BENCHMARK (loadState);

void readStateWithoutSnapshot (benchmark::State& s)
{
    juceRuntime();
    SessionPlugin plugin;
    Miro::Json::Value document;
    serializing::Reflector writer (document, serializing::Reflector::write, 1);
    plugin.state.serialize (writer);
    for (auto _ : s)
    {
        // Reads from a copy to keep the document intact; the copy is part of the measured time.
        auto copy = document;
        serializing::Reflector reader (copy, serializing::Reflector::read, 1);
        plugin.state.serialize (reader);
    }
}
BENCHMARK (readStateWithoutSnapshot);

void restoreWithSnapshot (benchmark::State& s)
{
    juceRuntime();
    SessionPlugin plugin;
    Miro::Json::Value document;
    serializing::Reflector writer (document, serializing::Reflector::write, 1);
    plugin.state.serialize (writer);
    for (auto _ : s)
        plugin.state.restore (document, 1);
}
BENCHMARK (restoreWithSnapshot);
} // namespace
