/*
 * Tests how a plug-in finds a parameter by its ID and how it randomises parameters. LookupPlugin
 * supplies the two maps involved: parameterIdMap holds plain pointers for the lookup, while
 * guiParameterMap owns the GUI parameters whose settings steer the draws. Each randomisation test
 * adds GUI parameters for what it checks, changes their settings through the returned reference,
 * calls randomizeParameters and reads the outcome from the JUCE parameter itself.
 */
#include "plugin/base/SoundEngineeringPlugin.h"

#include "plugin/params/GUIParameter.h"
#include "tests/plugin/PluginTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace parameter_lookup_test
{

using t2test::TestPlugin;

namespace
{
/** A plug-in whose parameter-ID map holds its three parameters, plus a continuous float for
    randomisation, as a product's constructor fills it. */
struct LookupPlugin final : TestPlugin
{
    LookupPlugin()
    {
        // addParameter hands ownership to the processor, so the member is a plain pointer that
        // must not be deleted here and stays valid as long as the plug-in does.
        level = new juce::AudioParameterFloat (juce::ParameterID { "level", 1 }, "Level", juce::NormalisableRange<float> (0.0f, 1.0f), 0.0f);
        addParameter (level);
        for (auto* holder : registry.holders)
            parameterIdMap[holder->id] = holder->parameter();
        // This parameter has no holder in the registry, so the loop above does not cover it.
        parameterIdMap["level"] = level;
    }

    /** A GUI parameter of the map, created the way the plug-in's factory does. */
    template <typename Gui>
    Gui& addGuiParameter (juce::RangedAudioParameter* parameter)
    {
        auto gui = std::make_unique<Gui> (*this, parameter);
        // The reference is taken before the pointer moves into the map; the object itself stays
        // where it is. A second call for the same parameter ID would destroy the first object and
        // leave its reference dangling.
        auto& result = *gui;
        guiParameterMap[parameter->getParameterID()] = std::move (gui);
        return result;
    }

    juce::AudioParameterFloat* level = nullptr;
};

/** A parameter that is not a ranged one. */
struct PlainParameter final : juce::AudioProcessorParameter
{
    float getValue() const override { return 0.0f; }
    void setValue (float) override {}
    float getDefaultValue() const override { return 0.0f; }
    juce::String getName (int) const override { return "Plain"; }
    juce::String getLabel() const override { return {}; }
    float getValueForText (const juce::String&) const override { return 0.0f; }
};
} // namespace

TEST (ParameterLookup, FindsParametersByTheirExactId)
{
    LookupPlugin plugin;
    EXPECT_EQ (plugin.getParameter ("gain"), plugin.gain.typedParameter());
    EXPECT_EQ (plugin.getParameter ("colour"), plugin.colour.typedParameter());

    // Compared again after the failed lookup, because reading the map with operator[] would add a
    // null entry for "GAIN".
    const auto sizeBefore = plugin.parameterIdMap.size();
    try
    {
        (void) plugin.getParameter ("GAIN");
        ADD_FAILURE() << "no error";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_EQ (std::string (e.what()), "unordered_map::at: key not found");
    }
    EXPECT_EQ (plugin.parameterIdMap.size(), sizeBefore) << "nothing is inserted";

    PlainParameter plain;
    plugin.parameterIdMap["plain"] = &plain;
    plugin.parameterIdMap["empty"] = nullptr;
    // An entry of the wrong kind and a null entry both give null; a missing key throws instead.
    EXPECT_EQ (plugin.getParameter ("plain"), nullptr);
    EXPECT_EQ (plugin.getParameter ("empty"), nullptr);
}

TEST (ParameterRandomisation, DrawsFromTheRandomRange)
{
    LookupPlugin plugin;
    auto& level = plugin.addGuiParameter<core::util::FloatSliderParameter> (plugin.level);
    level.randomRangeStart = 0.25f;
    level.randomRangeEnd = 0.75f;
    float lowest = 1.0f, highest = 0.0f;
    for (int i = 0; i < 500; ++i)
    {
        plugin.randomizeParameters();
        const float v = plugin.level->get();
        lowest = std::min (lowest, v);
        highest = std::max (highest, v);
    }
    EXPECT_GE (lowest, 0.25f);
    EXPECT_LT (highest, 0.75f);
    // From 0.25 to 0.3 is a tenth of the range 0.25 to 0.75. With even draws, the chance that all
    // 500 miss it is 0.9 to the power 500, about 1e-23, so this does not fail by bad luck.
    EXPECT_LT (lowest, 0.3f) << "the draws spread over the range";
    EXPECT_GT (highest, 0.7f);
}

TEST (ParameterRandomisation, SetsBooleansAboveTheMidpointAboutHalfTheTime)
{
    LookupPlugin plugin;
    plugin.addGuiParameter<core::util::BoolButtonParameter> (plugin.enabled.typedParameter());
    int on = 0;
    constexpr int runs = 400;
    for (int i = 0; i < runs; ++i)
    {
        plugin.randomizeParameters();
        const float v = (plugin.enabled.typedParameter()->get() ? 1.0f : 0.0f);
        EXPECT_TRUE (v == 0.0f || v == 1.0f);
        on += v == 1.0f ? 1 : 0;
    }
    // Binomial (400, 0.5): a standard deviation of 10; six of them either way.
    EXPECT_GT (on, runs / 2 - 60);
    EXPECT_LT (on, runs / 2 + 60);
}

TEST (ParameterRandomisation, UsesTheCustomRandomiserAndSkipsWhatIsNotRandomizable)
{
    LookupPlugin plugin;
    auto& level = plugin.addGuiParameter<core::util::FloatSliderParameter> (plugin.level);
    level.customRandomiser = [] (juce::Random&) { return 0.3f; };
    auto& gain = plugin.addGuiParameter<core::util::FloatSliderParameter> (plugin.gain.typedParameter());
    gain.randomizable = false;
    plugin.setValues (-6.0f, 1, true);

    plugin.randomizeParameters();
    EXPECT_FLOAT_EQ (plugin.level->get(), 0.3f);
    EXPECT_EQ (plugin.gain.typedParameter()->get(), -6.0f);
}

TEST (ParameterRandomisation, IsOneUndoStepEvenWhenNothingChanges)
{
    LookupPlugin plugin;
    plugin.randomizeParameters();
    // No GUI parameter has been added yet, so there is nothing to set, but the run is still
    // recorded.
    EXPECT_EQ (plugin.history.getEntries().size(), 1u);

    auto& gain = plugin.addGuiParameter<core::util::FloatSliderParameter> (plugin.gain.typedParameter());
    // A custom randomiser returns a normalised value: 1.0 on the gain's range of -24 to 24 gives
    // 24 dB, and 0.0 below gives the first colour.
    gain.customRandomiser = [] (juce::Random&) { return 1.0f; };
    auto& colour = plugin.addGuiParameter<core::util::ChoiceBoxParameter> (plugin.colour.typedParameter());
    colour.customRandomiser = [] (juce::Random&) { return 0.0f; };
    plugin.setValues (-6.0f, 1, true);
    plugin.checkPoint();

    plugin.randomizeParameters();
    EXPECT_EQ (plugin.gain.typedParameter()->get(), 24.0f);
    EXPECT_EQ (plugin.colour.typedParameter()->getIndex(), 0);
    // One entry comes from the run without GUI parameters, one from checkPoint and one from the
    // second run, although that run set two parameters.
    EXPECT_EQ (plugin.history.getEntries().size(), 3u);

    plugin.history.undo();
    EXPECT_EQ (plugin.gain.typedParameter()->get(), -6.0f);
    EXPECT_EQ (plugin.colour.typedParameter()->getIndex(), 1);
}

} // namespace parameter_lookup_test
