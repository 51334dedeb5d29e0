/*
 * Exercises the plugin state as it is written to and read from JSON, using a small test plugin
 * with a gain, a colour and an on/off parameter. The write and read helpers call the state's
 * serialize directly with a reflector for the direction; mode 1 stands for a session and mode 0
 * for a preset. Later tests cover the repair of window sizes after a read, the dynamic state and
 * its stored text, and notifications on the message thread. The last two go through restore, which
 * must either apply a document or leave the state as it was.
 */
#include "plugin/state/StateBase.h"

#include "plugin/state/ParameterValue.h"
#include "runtime/events/Listener.h"
#include "runtime/json/Json.h"
#include "runtime/reflect/SerializingReflector.h"
#include "tests/plugin/PluginTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace state_base_test
{

using Miro::Json::Value;
using plugins::WindowSize;
using t2test::TestPlugin;

namespace
{
Value json (const char* text) { return Miro::Json::parse (text); }

// Starts from a null value and lets the state fill it in, so the result holds nothing but what
// this mode writes.
Value write (plugins::StateBase& state, int mode)
{
    Value document;
    serializing::Reflector writer (document, serializing::Reflector::write, mode);
    state.serialize (writer);
    return document;
}

// Takes the document by value because the reflector needs one it may modify. An exception from
// serialize passes straight through, with none of the rollback that restore adds.
void read (plugins::StateBase& state, Value document, int mode)
{
    serializing::Reflector reader (document, serializing::Reflector::read, mode);
    state.serialize (reader);
}

// These three read the live parameter in real units and not the holder, so they show what a host
// would see after a read.
float plainGain (TestPlugin& p) { return p.gain.typedParameter()->get(); }
int colourIndex (TestPlugin& p) { return p.colour.typedParameter()->getIndex(); }
bool enabled (TestPlugin& p) { return p.enabled.typedParameter()->get(); }

// Returns the keys in the order the object iterates them, which is sorted, so expected lists must
// be alphabetical and not in the order of writing.
std::vector<std::string> keysOf (const Value& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, member] : object.asObject())
        keys.push_back (key);
    return keys;
}

// Counts value changes and the two ends of a gesture separately, so a test can tell one complete
// gesture from a change made outside of one.
struct ParameterEvents final : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int, float) override { ++changes; }
    // The conditional yields the field itself and not a copy, so the increment reaches begins or
    // ends.
    void parameterGestureChanged (int, bool starting) override { ++(starting ? begins : ends); }
    int changes = 0, begins = 0, ends = 0;
};
} // namespace

TEST (StateBase, WritesVersionParametersGuiAndPreferencesInSessionModeAndOnlyVersionAndParametersForPresets)
{
    TestPlugin p;
    p.setValues (3.5f, 2, false);

    const auto session = write (p.state, 1);
    EXPECT_EQ (keysOf (session), (std::vector<std::string> { "GUI", "Params", "Preferences", "Version" }));
    EXPECT_EQ (session.at ("Version"), Value ("0.9.12"));
    // Parameters are stored as the text they display: index 2 of the colour as Bright, false as
    // Off.
    EXPECT_EQ (session.at ("Params"), json (R"({"colour": {"RealWorld": "Bright"}, "enabled": {"RealWorld": "Off"},
                                                "gain": {"RealWorld": "3.5"}})"));
    EXPECT_EQ (session.at ("GUI"), json (R"({"dynamic_state": null, "dynamic_state_storage": "",
                                             "screen": {"initial_size": {"height": 1249, "width": 2064},
                                                        "size": {"height": 625, "width": 1032}}})"));
    EXPECT_EQ (session.at ("Preferences"), json (R"({"default_size": {"height": 625, "width": 1032}, "level": 3, "mode": 1})"));
    EXPECT_EQ (p.state.version, plugins::StateBase::buildVersion);

    // Holders leave out of the mode they are not flagged for (an unselected holder writes null).
    p.colour.preset = false;
    // Mode 0 drops the GUI and Preferences members entirely, whereas a holder without the preset
    // flag keeps its key and writes null.
    const auto preset = write (p.state, 0);
    EXPECT_EQ (keysOf (preset), (std::vector<std::string> { "Params", "Version" }));
    EXPECT_TRUE (preset.at ("Params").at ("colour").isNull());
    EXPECT_EQ (preset.at ("Params").at ("gain"), json (R"({"RealWorld": "3.5"})"));
}

// Three situations must stay apart. Without a Params member nothing changes; with one, even of the
// wrong type, a parameter it does not name goes to its default; a named entry with nothing usable
// gives 0 or off, so an empty colour yields 0 and not the default 1. Value is the normalised
// figure and wins over RealWorld, as 0.75 gives 12 despite a RealWorld of 6, but at -1 it is
// passed over and RealWorld counts.
TEST (StateBase, ReadsParameterEntriesAndReturnsParametersTheDocumentDoesNotNameToTheirDefaults)
{
    struct Case
    {
        const char* document;
        int mode;
        // Set on the gain holder before the read. When false, a preset that names the gain leaves
        // it at 3.5, yet one that omits it still resets it to 0.
        bool gainInPresets;
        float gain;
        int colour;
        bool on;
    };
    // Before each read: gain 3.5, colour 2, off. Defaults: gain 0, colour 1, on.
    const Case cases[] = {
        { R"({})", 1, true, 3.5f, 2, false },
        { R"({"Params": {}})", 1, true, 0.0f, 1, true },
        { R"({"Params": "x"})", 1, true, 0.0f, 1, true },
        { R"({"Params": {"gain": {"Value": "0.25"}, "colour": {}, "enabled": {"RealWorld": "Off"}}})", 1, true, -12.0f, 0, false },
        { R"({"Params": {"gain": {"Value": -1, "RealWorld": "6"}, "colour": {"RealWorld": "Warm"},
                         "enabled": {"RealWorld": "Off"}, "unknown": {"RealWorld": "1"}}})", 1, true, 6.0f, 0, false },
        { R"({"Params": {"gain": {"Value": 0.75, "RealWorld": "6"}, "colour": null, "enabled": 1}})", 1, true, 12.0f, 0, false },
        // A holder without the preset flag is not read from a preset, but is reset when absent.
        { R"({"Params": {"gain": {"RealWorld": "6"}}})", 0, false, 3.5f, 1, true },
        { R"({"Params": {"colour": {"RealWorld": "Warm"}}})", 0, false, 0.0f, 0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.document);
        TestPlugin p;
        p.gain.preset = c.gainInPresets;
        // Moves all three parameters off their defaults, so a reset, a kept value and a newly read
        // one give different results.
        p.setValues (3.5f, 2, false);
        read (p.state, json (c.document), c.mode);
        EXPECT_EQ (plainGain (p), c.gain);
        EXPECT_EQ (colourIndex (p), c.colour);
        EXPECT_EQ (enabled (p), c.on);
    }
}

TEST (StateBase, AReadChangesAParameterInsideOneGestureAndLeavesAnUnchangedOneAlone)
{
    TestPlugin p;
    ParameterEvents gainEvents, colourEvents;
    p.gain.parameter()->addListener (&gainEvents);
    p.colour.parameter()->addListener (&colourEvents);

    // Neutral is the colour's current value, index 1, so this entry asks for no change and must
    // raise no event at all, not even an empty gesture.
    read (p.state, json (R"({"Params": {"gain": {"RealWorld": "6"}, "colour": {"RealWorld": "Neutral"}, "enabled": {}}})"), 1);

    EXPECT_EQ (plainGain (p), 6.0f);
    EXPECT_EQ (gainEvents.begins, 1);
    EXPECT_EQ (gainEvents.changes, 1);
    EXPECT_EQ (gainEvents.ends, 1);
    EXPECT_EQ (colourEvents.begins + colourEvents.changes + colourEvents.ends, 0);
    // The listeners were declared after the plugin and are destroyed before it, so they must be
    // removed while the parameters can still refer to them.
    p.gain.parameter()->removeListener (&gainEvents);
    p.colour.parameter()->removeListener (&colourEvents);
}

TEST (StateBase, ApproximateEqualityFollowsJuceDefaultTolerance)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float a, b;
        bool equal;
    };
    // The neighbour of 1, one epsilon away, counts as equal, while 2.5e-7 rounds to two steps and
    // does not. Near 0 the limit is the smallest normal float, so 1e-30 is already different.
    // Infinity needs care, because inf - inf is NaN and a plain difference test would reject the
    // equal pair.
    const Case cases[] = {
        { 1.0f, 1.0f + 1.1920929e-7f, true },
        { 1.0f, 1.0f + 2.5e-7f, false },
        { 0.0f, 1.1754944e-38f, true },
        { 0.0f, 1.0e-30f, false },
        { inf, inf, true },
        { inf, 1.0f, false },
        { nan, nan, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ (plugins::approximatelyEqual (c.a, c.b), c.equal);
    }
}

// A missing piece counts as 0 and a fourth is ignored. Each piece is read up to its first
// character that is not a digit, after blanks and a sign, so "7x. 4.-2" gives 7, 4 and -2. A
// number too large for 32 bits stops at the maximum.
TEST (StateBase, ReadsTheVersionLikeAtoiOnThreeDotSeparatedPieces)
{
    struct Case
    {
        const char* document;
        plugins::StateVersion expected;
    };
    const Case cases[] = {
        { R"({"Version": "1.2"})", { 1, 2, 0 } },
        { R"({"Version": "a.b.c"})", { 0, 0, 0 } },
        { R"({"Version": "2.10.7"})", { 2, 10, 7 } },
        { R"({"Version": "9.0.0"})", { 9, 0, 0 } },
        { R"({"Version": "1.2.3.4"})", { 1, 2, 3 } },
        { R"({"Version": "7x. 4.-2"})", { 7, 4, -2 } },
        { R"({"Version": "99999999999.1.1"})", { std::numeric_limits<std::int32_t>::max(), 1, 1 } },
        { R"({"Version": ""})", { 0, 0, 0 } },
        { R"({})", { 0, 0, 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.document);
        TestPlugin p;
        // A start of 5.5.5 proves that the zeros come from the read: a document without a version
        // must reset it and not leave the old one.
        p.state.version = { 5, 5, 5 };
        read (p.state, json (c.document), 1);
        EXPECT_EQ (p.state.version, c.expected);
    }
}

// The reference is 2064 x 1249, and a height may be one pixel off what the width calls for. A
// width of 1000 calls for 605, so 606 passes and 600 does not. A stored size that fails is
// replaced by the preferred size, which is itself first replaced by 1032 x 625 when it is off the
// aspect or has a side of 0.
TEST (StateBase, MakesTheWindowSizesFitTheReferenceAspectAfterASessionRead)
{
    struct Case
    {
        const char* name;
        // Share of the height added after the fit test, so a stored size is judged without it: 625
        // * 1.5 = 937.5 becomes 938, and a replacement of 908 becomes 1362.
        double extraHeight;
        bool withPreferences;
        WindowSize preferred;      // before the read
        WindowSize storedSize;     // "GUI"."screen"."size"
        WindowSize expectedCurrent;
        WindowSize expectedPreferred;
    };
    const Case cases[] = {
        { "fitting size stays", 0.0, true, { 1500, 908 }, { 1032, 625 }, { 1032, 625 }, { 1500, 908 } },
        { "one pixel off still fits", 0.0, true, { 1500, 908 }, { 1000, 606 }, { 1000, 606 }, { 1500, 908 } },
        { "square becomes the preferred size", 0.0, true, { 1500, 908 }, { 1000, 1000 }, { 1500, 908 }, { 1500, 908 } },
        { "1000 x 600 does not fit", 0.0, true, { 1500, 908 }, { 1000, 600 }, { 1500, 908 }, { 1500, 908 } },
        { "extra height enlarges the stored size", 0.5, true, { 1500, 908 }, { 1032, 625 }, { 1032, 938 }, { 1500, 908 } },
        { "extra height applies to the replacement", 0.5, true, { 1500, 908 }, { 10, 10 }, { 1500, 1362 }, { 1500, 908 } },
        { "a preferred size off the aspect becomes the fallback", 0.0, true, { 1000, 1000 }, { 2064, 1249 }, { 2064, 1249 }, { 1032, 625 } },
        { "a preferred side of 0 becomes the fallback", 0.0, true, { 0, 500 }, { 0, 625 }, { 1032, 625 }, { 1032, 625 } },
        { "without preferences the fallback replaces", 0.0, false, {}, { 1000, 1000 }, { 1032, 625 }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestPlugin p;
        p.state.gui.extraHeightFactor = c.extraHeight;
        // Neither this value nor the 5 x 5 in the document may survive, as the initial size must
        // come out as the reference size in each case.
        p.state.gui.initialSize = { 1, 1 };
        if (c.withPreferences)
            p.preferences().defaultSize = c.preferred;
        else
            p.state.gui.preferences.reset();

        Value document = json (R"({"GUI": {"screen": {"initial_size": {"width": 5, "height": 5}}}})");
        // Adds the case's size beside initial_size, so one read covers both members.
        document.at ("GUI").at ("screen").asObject()["size"] = Miro::Json::Object { { "width", c.storedSize.width }, { "height", c.storedSize.height } };
        read (p.state, document, 1);

        EXPECT_EQ (p.state.gui.initialSize, (WindowSize { 2064, 1249 }));
        EXPECT_EQ (p.state.gui.currentSize, c.expectedCurrent);
        if (c.withPreferences)
        {
            EXPECT_EQ (p.preferences().defaultSize, c.expectedPreferred);
        }
    }
}

// The stored text decides, and the dynamic_state object beside it is ignored in each case: {"a":
// 1} does not appear in any result. Text that is empty or does not parse leaves a null value and
// raises nothing.
TEST (StateBase, TheDynamicStateBecomesWhatItsStoredTextParsesTo)
{
    struct Case
    {
        const char* gui;
        Value expected;
    };
    const Case cases[] = {
        { R"({"dynamic_state": {"a": 1}, "dynamic_state_storage": "{\"b\": [1, 2.5]}"})", json (R"({"b": [1, 2.5]})") },
        { R"({"dynamic_state": {"a": 1}, "dynamic_state_storage": "{bad"})", Value() },
        { R"({"dynamic_state": {"a": 1}, "dynamic_state_storage": ""})", Value() },
        // Without a stored text the current text is parsed again.
        { R"({"dynamic_state": {"a": 1}})", json (R"({"kept": true})") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.gui);
        TestPlugin p;
        // The setter updates the value and its text together, which gives the last case a current
        // text to parse again.
        p.state.gui.setDynamicStateValue ("kept", true);
        Value document;
        document.ensureObject()["GUI"] = json (c.gui);
        read (p.state, document, 1);
        EXPECT_EQ (p.state.gui.dynamicState, c.expected);
    }
}

TEST (StateBase, ASecondHolderUnderTheSameIdReplacesTheFirstInParams)
{
    // The processor takes ownership of the added parameters. It is declared ahead of the registry
    // and the holders, so the parameters outlive whatever points to them.
    core::plugins::ProcessorBase owner (core::plugins::ProcessorBase::BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true));
    auto* first = new juce::AudioParameterBool (juce::ParameterID { "first", 1 }, "First", false);
    auto* second = new juce::AudioParameterBool (juce::ParameterID { "second", 1 }, "Second", true);
    owner.addParameter (first);
    owner.addParameter (second);

    plugins::ParamHolderRegistry registry;
    plugins::ParamHolder<juce::AudioParameterBool> a { "x", registry };
    plugins::ParamHolder<juce::AudioParameterBool> b { "x", registry };
    // A float holder bound to a bool parameter ends up with no parameter, and then writes null
    // under its ID instead of failing.
    plugins::ParamHolder<juce::AudioParameterFloat> mismatched { "y", registry };
    a.bind (first);
    b.bind (second);
    mismatched.bind (second);

    // Both holders named x stay in the list, but lookup and writing use the later one. The first
    // parameter is off and the second on, so On in the document shows which was written.
    EXPECT_EQ (registry.holders.size(), 3u);
    EXPECT_EQ (registry.find ("x"), &b);
    EXPECT_EQ (mismatched.parameter(), nullptr);

    plugins::StateBase state;
    state.registry = &registry;
    const auto document = write (state, 0);
    EXPECT_EQ (document.at ("Params"), json (R"({"x": {"RealWorld": "On"}, "y": null})"));
}

TEST (StateBase, SettingADynamicStateValueRewritesTheTextAndNotifiesAtOnceOnTheMessageThread)
{
    TestPlugin p;
    auto& gui = p.state.gui;
    int notifications = 0;
    core::events::Listener listener (gui.broadcaster, [&] { ++notifications; });

    // A value that is not an object cannot take a key, so the first set must replace it with an
    // object.
    gui.dynamicState = Value ("not an object");
    gui.setDynamicStateValue ("b", json ("[1, {\"c\": null}]"));
    gui.setDynamicStateValue ("a", 2.5);
    gui.setDynamicStateValue ("b", true);

    EXPECT_EQ (gui.dynamicState, json (R"({"a": 2.5, "b": true})"));
    // The text is compact and sorted by key, with a before b although b was set first. The
    // repeated key overwrites its old value, and each of the three calls notifies, with no
    // merging.
    EXPECT_EQ (gui.dynamicStateText, R"({"a":2.5,"b":true})");
    EXPECT_EQ (notifications, 3);
}

TEST (StateBase, DynamicStateValuesSetOnAnotherThreadNotifyOnceOnTheMessageThread)
{
    TestPlugin p;
    auto& gui = p.state.gui;
    int notifications = 0;
    core::events::Listener listener (gui.broadcaster, [&] { ++notifications; });

    // Joined at once, so the five sets are finished before the checks and the main thread may read
    // the state. No message loop has run yet, which is why no notification can have arrived.
    std::thread ([&] {
        for (int i = 0; i < 5; ++i)
            gui.setDynamicStateValue (std::string (1, 'k').append (std::to_string (i)), i);
    }).join();
    EXPECT_EQ (notifications, 0);

    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return notifications > 0; }));
    // Keeps the loop running after the first notification, so that a second one would have time to
    // arrive and fail the count.
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    EXPECT_EQ (notifications, 1);
    EXPECT_EQ (gui.dynamicStateText, R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4})");
}

TEST (StateBase, ARestoreThatRaisesPartWayPutsTheWholeStateBack)
{
    struct Case
    {
        const char* document;
        const char* error;
    };
    // Members are read in key order ("GUI", "Params", "Preferences" after "Version"; parameter
    // entries by ID), so each of these applies something before it raises.
    const Case cases[] = {
        { R"({"Version": 5, "Params": {}})", "expected string" },
        { R"({"Params": {"colour": {"RealWorld": "Warm"}, "enabled": {"RealWorld": "On"}, "gain": {"Value": "zz"}}})",
          "Invalid conversion: zz" },
        { R"({"Params": {}, "GUI": {"screen": {"size": {"width": "12x"}}}})", "Invalid conversion: 12x" },
        { R"({"Params": {"gain": {"RealWorld": "-20"}}, "GUI": {"dynamic_state_storage": "{\"k\": 1}",
             "screen": {"size": {"width": 2064, "height": 1249}}}, "Preferences": {"level": 9, "mode": "1.5"}})",
          "Invalid conversion: 1.5" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.document);
        TestPlugin p;
        // Gives the parameters, GUI, preferences and version values other than their defaults, so
        // that resetting to defaults could not pass for putting the old state back.
        p.setValues (3.5f, 2, false);
        p.state.gui.setDynamicStateValue ("x", 1);
        p.state.gui.currentSize = { 1500, 908 };
        p.state.gui.extraHeightFactor = 0.25;
        p.preferences().level = 7;
        p.preferences().defaultSize = { 1500, 908 };
        p.state.version = { 2, 3, 4 };
        // Must be taken after the setup above and before the restore, as it is the reference for
        // the final comparison.
        const auto before = t2test::imageOf (p);

        try
        {
            p.state.restore (json (c.document), 1);
            // Records the failure without leaving the test, so the state is still compared and the
            // remaining cases still run.
            ADD_FAILURE() << "the restore did not raise";
        }
        catch (const std::exception& e)
        {
            // Looks for the message as a part of the text, so wording around it may differ.
            EXPECT_NE (std::string (e.what()).find (c.error), std::string::npos) << e.what();
        }
        EXPECT_TRUE (t2test::imageOf (p) == before);
    }
}

TEST (StateBase, ARestoreThatSucceedsAppliesTheDocumentAndLeavesWhatItLacks)
{
    TestPlugin p;
    p.preferences().level = 7;
    p.state.gui.setDynamicStateValue ("x", 1);

    // The gain is the only parameter named, so the colour ends at its default, whereas members
    // outside Params keep what the document omits: level stays 7 and the dynamic state stays as
    // set. The mode arrives as the text "4" and is converted to a number.
    p.state.restore (json (R"({"Version": "9.1.0", "Params": {"gain": {"RealWorld": "-6"}}, "Preferences": {"mode": "4"}})"), 1);

    EXPECT_EQ (p.state.version, (plugins::StateVersion { 9, 1, 0 }));
    EXPECT_EQ (plainGain (p), -6.0f);
    EXPECT_EQ (colourIndex (p), 1);
    EXPECT_EQ (p.preferences().mode, 4);
    EXPECT_EQ (p.preferences().level, 7);
    EXPECT_EQ (p.state.gui.dynamicState, json (R"({"x": 1})"));
}

} // namespace state_base_test
