/*
 * Exercises the objects that bind a plug-in parameter to a widget. Pointer actions on a binding
 * become properties of the plug-in's root tree, and the tests read those properties back or count
 * their change messages with RootListener. In the other direction, changes of a linked or watched
 * parameter run the binding's callbacks, and an attachment moves value changes both ways between
 * parameter and slider. The last tests build bindings from a table of descriptions and feed
 * hand-made mouse events to the handlers.
 */
#include "plugin/params/GUIParameter.h"

#include "plugin/params/PluginIdentifiers.h"
#include "tests/plugin/PluginTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace gui_parameter_test
{

using t2test::TestPlugin;

namespace
{
/** Counts the property-changed messages of the "ROOT" tree by property. */
struct RootListener final : juce::ValueTree::Listener
{
    // JUCE registers listeners with one ValueTree object, not with the data it shares, so the
    // reference kept here must name the same object on removal. The tree has to outlive this
    // listener.
    explicit RootListener (juce::ValueTree& tree) : tree (tree) { tree.addListener (this); }
    ~RootListener() override { tree.removeListener (this); }
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& name) override { ++counts[name.toString().toStdString()]; }
    // Asking for a property that has not been reported inserts it with a count of 0, so tests need
    // no check for missing entries.
    int operator[] (const juce::Identifier& name) { return counts[name.toString().toStdString()]; }

    juce::ValueTree& tree;
    std::map<std::string, int> counts;
};

/** The plug-in with a continuous float beside the test plug-in's own parameters. */
struct GuiPlugin final : TestPlugin
{
    // The processor owns a parameter once addParameter has taken it, so the raw pointer in level
    // stays valid as long as the plug-in. The map is filled by hand: the registry's holders supply
    // the test plug-in's own parameters, and level, which has no holder, is entered separately.
    GuiPlugin()
    {
        level = new juce::AudioParameterFloat (juce::ParameterID { "level", 1 }, "Level", juce::NormalisableRange<float> (0.0f, 1.0f), 0.0f);
        addParameter (level);
        for (auto* holder : registry.holders)
            parameterIdMap[holder->id] = holder->parameter();
        parameterIdMap["level"] = level;
    }
    juce::AudioParameterFloat* level = nullptr;
};

juce::var rootProperty (TestPlugin& plugin, const juce::Identifier& name) { return plugin.rootTree.getProperty (name); }
} // namespace

TEST (GUIParameter, HoverSetsTheHelpProperties)
{
    // With no help table set, the message is a fixed text. With one, it is looked up by parameter
    // ID, while the label comes from the parameter's name: "level" against "Level".
    GuiPlugin plugin;
    core::util::FloatSliderParameter level (plugin, plugin.level);

    level.pointerEntered();
    EXPECT_EQ (rootProperty (plugin, core::ids::helpLabel), juce::var ("Level"));
    EXPECT_EQ (rootProperty (plugin, core::ids::helpMessage), juce::var ("No help found"));
    EXPECT_EQ (rootProperty (plugin, core::ids::mouseOverParamId), juce::var ("level"));

    const std::unordered_map<juce::String, juce::String> help { { "level", "How loud it is." } };
    plugin.helpTable = &help;
    level.pointerEntered();
    EXPECT_EQ (rootProperty (plugin, core::ids::helpMessage), juce::var ("How loud it is."));
    // The table is a local of this test, so the plug-in stops pointing at it once the lookup has
    // been checked.
    plugin.helpTable = nullptr;

    level.pointerExited();
    EXPECT_EQ (rootProperty (plugin, core::ids::mouseOverParamId), juce::var (juce::String()));
    EXPECT_EQ (rootProperty (plugin, core::ids::displayHelp), juce::var (false));

    // The label is the name cut to 100 characters.
    auto* longNamed = new juce::AudioParameterBool (juce::ParameterID { "long", 1 }, juce::String::repeatedString ("n", 150), false);
    // The plug-in takes ownership here, and the binding made next only refers to the parameter.
    plugin.addParameter (longNamed);
    core::util::BoolButtonParameter longGui (plugin, longNamed);
    longGui.pointerEntered();
    EXPECT_EQ (rootProperty (plugin, core::ids::helpLabel).toString().length(), 100);
}

TEST (GUIParameter, DragsNotifyEveryTimeAndReleasesChangeTheMarker)
{
    GuiPlugin plugin;
    core::util::FloatSliderParameter level (plugin, plugin.level);
    RootListener listener (plugin.rootTree);

    // The first drag may send more than one message, since the property also changes from unset to
    // "level"; hence the loose lower bound. The second drag writes the same ID, so the one message
    // it adds can only be a forced one.
    level.draggedOrWheeled();
    const int afterFirst = listener[core::ids::mouseDraggedOnParam];
    EXPECT_GE (afterFirst, 1);
    level.draggedOrWheeled();
    EXPECT_EQ (listener[core::ids::mouseDraggedOnParam], afterFirst + 1) << "the same ID notifies again";
    EXPECT_EQ (rootProperty (plugin, core::ids::mouseDraggedOnParam), juce::var ("level"));

    // A release writes a number from 0 up to but not including 1. Its size carries no meaning for
    // the test; it only has to differ from the previous one, so that an ordinary property change
    // reaches the listeners each time, which gives exactly two messages for two releases.
    level.released();
    const double first = rootProperty (plugin, core::ids::actionMouseUpParam);
    level.released();
    const double second = rootProperty (plugin, core::ids::actionMouseUpParam);
    EXPECT_GE (first, 0.0);
    EXPECT_LT (first, 1.0);
    EXPECT_NE (first, second);
    EXPECT_EQ (listener[core::ids::actionMouseUpParam], 2);
}

TEST (GUIParameter, ClicksAskToEditContinuousValuesOnly)
{
    GuiPlugin plugin;
    core::util::FloatSliderParameter level (plugin, plugin.level);
    core::util::ChoiceBoxParameter colour (plugin, plugin.colour.typedParameter());
    RootListener listener (plugin.rootTree);

    level.pressed (1);
    EXPECT_EQ (rootProperty (plugin, core::ids::lastClickParamId), juce::var ("level"));
    EXPECT_EQ (rootProperty (plugin, core::ids::actionEditParam), juce::var (false));
    // The second press of a double click leaves the property alone, and doubleClicked then sets it
    // to true.
    level.pressed (2);
    level.doubleClicked();
    EXPECT_EQ (rootProperty (plugin, core::ids::actionEditParam), juce::var (true));

    // A choice is discrete: every press sends false, a double click never true.
    const int before = listener[core::ids::actionEditParam];
    // The property is still true from the double click on level, so the first press changes it to
    // false. The second press finds false already there, and its message therefore has to be
    // forced.
    colour.pressed (1);
    colour.pressed (2);
    colour.doubleClicked();
    EXPECT_EQ (rootProperty (plugin, core::ids::lastClickParamId), juce::var ("colour"));
    EXPECT_EQ (rootProperty (plugin, core::ids::actionEditParam), juce::var (false));
    EXPECT_GE (listener[core::ids::actionEditParam] - before, 2) << "both presses notified";
}

TEST (GUIParameter, ForcedSetsReachTheParentsListeners)
{
    juce::ValueTree parent ("ROOT"), child ("CHILD");
    parent.appendChild (child, nullptr);
    RootListener listener (parent);

    // Messages from a child travel up to its parent's listeners. The first call counts 2, one
    // forced and one for the change; the second has no change and adds only the forced one, making
    // 3; the third adds none.
    core::util::setPropertyAndNotify (child, core::ids::presetName, "A", true);
    EXPECT_EQ (listener[core::ids::presetName], 2) << "the forced message, then the change";
    core::util::setPropertyAndNotify (child, core::ids::presetName, "A", true);
    EXPECT_EQ (listener[core::ids::presetName], 3);
    core::util::setPropertyAndNotify (child, core::ids::presetName, "A", false);
    EXPECT_EQ (listener[core::ids::presetName], 3) << "unforced, an unchanged value says nothing";
}

TEST (GUIParameter, CopiesALinkedParameterAndRunsItsCallbacks)
{
    GuiPlugin plugin;
    core::util::FloatSliderParameter level (plugin, plugin.level);
    int values = 0, updates = 0;
    int lastIndex = -1;
    // This callback runs inside setValueNotifyingHost, which is why values can be checked before
    // the message loop has run. The index it receives is that of the parameter that changed, not
    // of level.
    level.valueCallback = [&] (core::util::GenericGUIParameter& gui, int index, float) {
        EXPECT_EQ (&gui, &level);
        lastIndex = index;
        ++values;
    };
    level.updateCallback = [&] (core::util::GenericGUIParameter&) { ++updates; };

    // Linking copies the normalised value. As level ranges over 0 to 1, its real value equals its
    // normalised one, so get() can be compared with 0.75 directly although gain has another range.
    level.setLinkedParameter (plugin.gain.typedParameter());
    plugin.gain.typedParameter()->setValueNotifyingHost (0.75f);
    EXPECT_FLOAT_EQ (plugin.level->get(), 0.75f);
    plugin.gain.typedParameter()->setValueNotifyingHost (0.25f);
    EXPECT_FLOAT_EQ (plugin.level->get(), 0.25f);
    EXPECT_EQ (values, 2);
    EXPECT_EQ (lastIndex, plugin.gain.typedParameter()->getParameterIndex());

    // The update callback arrives later through the message loop, with pending changes merged into
    // one call. The further 20 ms give a second, unwanted call time to show itself.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return updates > 0; }));
    t2test::runMessageLoopFor (std::chrono::milliseconds (20));
    EXPECT_EQ (updates, 1) << "two changes, one update";

    // Watching runs the value callback as linking does, so values rises from 2 to 3, but level
    // keeps the 0.25 it had from gain.
    level.watch (*plugin.enabled.typedParameter());
    plugin.enabled.typedParameter()->setValueNotifyingHost (0.0f);
    EXPECT_EQ (values, 3);
    EXPECT_FLOAT_EQ (plugin.level->get(), 0.25f) << "a watched parameter is not copied";
}

TEST (GUIParameter, TheAttachmentKeepsTheWidgetInStep)
{
    GuiPlugin plugin;
    juce::Slider slider;
    {
        // The inner block ends the binding while the slider and the plug-in live on, so the checks
        // after it see what its destruction leaves behind.
        core::util::FloatSliderParameter level (plugin, plugin.level);
        EXPECT_EQ (level.getTypedParameter(), plugin.level);
        level.attach (slider);
        plugin.level->setValueNotifyingHost (0.5f);
        EXPECT_DOUBLE_EQ (slider.getValue(), 0.5);
        // The synchronous notification calls the slider's listeners before setValue returns, so
        // the parameter can be read on the next line without running the message loop.
        slider.setValue (0.25, juce::sendNotificationSync);
        EXPECT_FLOAT_EQ (plugin.level->get(), 0.25f);
    }
    // Gone with the GUI parameter: the widget no longer follows.
    plugin.level->setValueNotifyingHost (0.9f);
    EXPECT_DOUBLE_EQ (slider.getValue(), 0.25);

    // A parameter of another class leaves the variant without a typed parameter.
    core::util::IntSliderParameter wrong (plugin, plugin.level);
    EXPECT_EQ (wrong.getTypedParameter(), nullptr);
}

TEST (GUIParameter, ThePluginMakesBindingsFromTheWidgetKinds)
{
    GuiPlugin plugin;
    auto* count = new juce::AudioParameterInt (juce::ParameterID { "count", 1 }, "Count", 0, 10, 3);
    plugin.addParameter (count);
    plugin.parameterIdMap["count"] = count;

    plugins::ParameterDescriptions descriptions;
    // Returns a reference into the table, so that a caller can fill in further fields of the entry
    // it has just made.
    const auto describe = [&] (const char* id, plugins::ParameterType type, plugins::WidgetKind kind) -> plugins::ParameterDescription& {
        auto& d = descriptions[id];
        d.id = id;
        d.typeCode = type;
        d.widgetKind = kind;
        return d;
    };
    using plugins::ParameterType;
    using plugins::WidgetKind;
    auto& levelDescription = describe ("level", ParameterType::Float, WidgetKind::Knob);
    levelDescription.randomizable = false;
    levelDescription.randomRange = { 0.2f, 0.6f };
    describe ("count", ParameterType::Int, WidgetKind::VortaqSlider);
    describe ("colour", ParameterType::Choice, WidgetKind::VortaqButtonBar);
    describe ("enabled", ParameterType::Bool, WidgetKind::PowerButton);
    // A button bar over a float makes a bool button, which then has no typed parameter.
    describe ("gain", ParameterType::Float, WidgetKind::ButtonBar);
    describe ("ghost", ParameterType::Float, WidgetKind::Knob);
    describe ("plainSlider", ParameterType::Float, WidgetKind::Slider);
    describe ("colourKnobs", ParameterType::Float, WidgetKind::ColorIncrementer);
    // createGuiParameters works from this pointer, so it must be set, and the table filled, before
    // the call.
    plugin.parameterDescriptions = &descriptions;

    plugin.createGuiParameters();
    auto& map = plugin.guiParameterMap;
    // Five of the eight descriptions remain: level, count, colour, enabled and gain, each with a
    // parameter in parameterIdMap.
    ASSERT_EQ (map.size(), 5u) << "kinds outside 7..22 and IDs without a parameter make no binding";
    auto* gain = dynamic_cast<core::util::BoolButtonParameter*> (map.at ("gain").get());
    ASSERT_NE (gain, nullptr);
    EXPECT_EQ (gain->getTypedParameter(), nullptr);
    EXPECT_NE (dynamic_cast<core::util::FloatSliderParameter*> (map.at ("level").get()), nullptr);
    EXPECT_NE (dynamic_cast<core::util::IntSliderParameter*> (map.at ("count").get()), nullptr);
    EXPECT_NE (dynamic_cast<core::util::ChoiceBoxParameter*> (map.at ("colour").get()), nullptr);
    EXPECT_NE (dynamic_cast<core::util::BoolButtonParameter*> (map.at ("enabled").get()), nullptr);

    const auto& level = *map.at ("level");
    EXPECT_FALSE (level.randomizable);
    EXPECT_EQ (level.randomRangeStart, 0.2f);
    EXPECT_EQ (level.randomRangeEnd, 0.6f);
    // The midpoint is worked out from the range: (0.2 + 0.6) / 2 = 0.4.
    EXPECT_FLOAT_EQ (level.randomMidpoint, 0.4f);
    EXPECT_EQ (level.getParameter(), plugin.level);
    EXPECT_TRUE (map.at ("enabled")->randomizable == false) << "copied from the description's default";
}

TEST (GUIParameter, MouseEventsOfTheWidgetReachTheHandlers)
{
    GuiPlugin plugin;
    juce::Slider slider;
    core::util::FloatSliderParameter level (plugin, plugin.level);
    level.attach (slider);

    // Builds an event on the slider in which only the click count varies. The handlers are called
    // directly, so no window or real pointer is needed.
    const auto at = [&] (int clicks) {
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &slider, &slider, now, {}, now, clicks, false);
    };
    level.mouseEnter (at (0));
    EXPECT_EQ (rootProperty (plugin, core::ids::mouseOverParamId), juce::var ("level"));
    level.mouseDown (at (1));
    EXPECT_EQ (rootProperty (plugin, core::ids::actionEditParam), juce::var (false));
    level.mouseDoubleClick (at (2));
    EXPECT_EQ (rootProperty (plugin, core::ids::actionEditParam), juce::var (true));
    // A press that counts two clicks must not write false, or it would cancel the edit request
    // that the double click made.
    level.mouseDown (at (2));
    EXPECT_EQ (rootProperty (plugin, core::ids::actionEditParam), juce::var (true)) << "the second press of a double click keeps the request";
    level.mouseWheelMove (at (0), {});
    EXPECT_EQ (rootProperty (plugin, core::ids::mouseDraggedOnParam), juce::var ("level"));
    level.mouseExit (at (0));
    EXPECT_EQ (rootProperty (plugin, core::ids::mouseOverParamId), juce::var (juce::String()));
}

} // namespace gui_parameter_test
