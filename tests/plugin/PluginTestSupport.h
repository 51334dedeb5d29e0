#pragma once

#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/state/ParamHolder.h"
#include "plugin/state/StateBase.h"
#include "runtime/events/SharedTimer.h"
#include "runtime/prefs/PluginPrefs.h"
#include "tests/support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace t2test
{
/** Preferences with two settings of their own and the default window size. */
class TestPreferences final : public plugins::PluginPrefs
{
public:
    TestPreferences() { defaultSize = { 1032, 625 }; }

    void serialize (serializing::Reflector& reflector) override
    {
        reflector.reflect ("level", level);
        reflector.reflect ("mode", mode);
        plugins::reflectWindowSize (reflector, defaultSize, "default_size");
        PluginPrefs::serialize (reflector);
    }

    std::int32_t level = 3;
    std::int32_t mode = 1;
};

/** A plug-in built the way the product builds its own: a registry of three holders (a float on
    a 0.5 grid from -24 to 24, a choice of three and a bool), the parameters they bind, a session
    state with the product's window sizes and its own preferences. */
class TestPlugin : public core::SoundEngineeringPlugin
{
public:
    TestPlugin()
        : core::SoundEngineeringPlugin (BusesProperties()
                                            .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                            .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        auto* g = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                 juce::NormalisableRange<float> (-24.0f, 24.0f, 0.5f), 0.0f);
        auto* c = new juce::AudioParameterChoice (juce::ParameterID { "colour", 1 }, "Colour",
                                                  juce::StringArray { "Warm", "Neutral", "Bright" }, 1);
        auto* e = new juce::AudioParameterBool (juce::ParameterID { "enabled", 1 }, "Enabled", true);
        addParameter (g);
        addParameter (c);
        addParameter (e);
        gain.bind (g);
        colour.bind (c);
        enabled.bind (e);

        state.owner = this;
        state.registry = &registry;
        state.fallbackWindowSize = { 1032, 625 };
        state.referenceWindowSize = { 2064, 1249 };
        state.gui.preferences = std::make_unique<TestPreferences>();
        state.gui.initialSize = state.referenceWindowSize;
        state.gui.minimumSize = { 516, 312 };
        state.gui.currentSize = { 1032, 625 };
        setState (&state);
    }

    ~TestPlugin() override { setState (nullptr); }

    /** Sets the parameters by their plain values (gain in dB, colour index, on). */
    void setValues (float gainDb, int colourIndex, bool on)
    {
        gain.typedParameter()->setValueNotifyingHost (gain.typedParameter()->convertTo0to1 (gainDb));
        colour.typedParameter()->setValueNotifyingHost (colour.typedParameter()->convertTo0to1 (static_cast<float> (colourIndex)));
        enabled.typedParameter()->setValueNotifyingHost (on ? 1.0f : 0.0f);
    }

    [[nodiscard]] TestPreferences& preferences() { return static_cast<TestPreferences&> (*state.gui.preferences); }

    plugins::ParamHolderRegistry registry;
    plugins::ParamHolder<juce::AudioParameterFloat> gain { "gain", registry };
    plugins::ParamHolder<juce::AudioParameterChoice> colour { "colour", registry };
    plugins::ParamHolder<juce::AudioParameterBool> enabled { "enabled", registry };
    plugins::StateBase state;
};

/** Everything a read can change in a TestPlugin, for comparing a state before and after. */
struct StateImage
{
    float gain = 0.0f, colour = 0.0f, enabled = 0.0f;
    plugins::StateVersion version;
    Miro::Json::Value dynamicState;
    std::string dynamicStateText;
    double extraHeightFactor = 0.0;
    plugins::WindowSize minimumSize, initialSize, currentSize, preferredSize;
    std::int32_t level = 0, mode = 0;

    friend bool operator== (const StateImage&, const StateImage&) = default;
};

/** Runs the message loop until the shared timer has ticked `count` more times. A registration
    made after another one runs after it within each tick. */
inline void runTicks (int count)
{
    int ticks = 0;
    core::events::SharedTimerCallback counter ([&] { ++ticks; });
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return ticks >= count; }));
}

inline StateImage imageOf (TestPlugin& plugin)
{
    const auto& gui = plugin.state.gui;
    return { plugin.gain.parameter()->getValue(), plugin.colour.parameter()->getValue(), plugin.enabled.parameter()->getValue(),
             plugin.state.version, gui.dynamicState, gui.dynamicStateText, gui.extraHeightFactor,
             gui.minimumSize, gui.initialSize, gui.currentSize, plugin.preferences().defaultSize,
             plugin.preferences().level, plugin.preferences().mode };
}
} // namespace t2test
