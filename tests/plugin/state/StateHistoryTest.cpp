/*
 * Drives a plug-in's undo history through check points, undo and redo, and compares the
 * parameters, the number of entries and the index after the steps. The usual path is that
 * setValues changes the parameters, checkPoint records them, and a step of the history puts a
 * recorded state back. Index 0 is the newest entry and larger indices are older, so undo raises
 * the index and redo lowers it. Further tests cover what a step leaves alone, the preset name
 * recorded beside the state, and check points or steps that throw.
 */
#include "plugin/state/StateHistory.h"

#include "plugin/params/PluginIdentifiers.h"
#include "tests/plugin/PluginTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace state_history_test
{

using t2test::TestPlugin;

namespace
{
float gainOf (TestPlugin& plugin) { return plugin.gain.typedParameter()->get(); }

/** Counts the property-changed messages of one property of a tree. */
struct PropertyCounter final : juce::ValueTree::Listener
{
    PropertyCounter (juce::ValueTree& tree, const juce::Identifier& name) : tree (tree), name (name) { tree.addListener (this); }
    ~PropertyCounter() override { tree.removeListener (this); }
    // JUCE reports changes in sub-trees here too, and the tree argument is ignored, so a property
    // of the same name on a child would also count.
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& changed) override { count += changed == name ? 1 : 0; }

    // Held by reference because JUCE keeps listeners per ValueTree object, not per shared node:
    // removing the listener from a copy would leave it registered on the original. The tree must
    // outlive the counter.
    juce::ValueTree& tree;
    juce::Identifier name;
    int count = 0;
};

/** A state whose reading raises after it has applied its parameters, as a failing migration
    would. */
struct FailingState final : plugins::StateBase
{
    void serialize (serializing::Reflector& reflector) override
    {
        plugins::StateBase::serialize (reflector);
        // The base class has run by now, so on a read the parameters already hold the new values
        // when this throws. Writing is not affected, so check points can still be recorded.
        if (reflector.isReading() && failReads)
            throw std::runtime_error ("The state cannot be migrated.");
    }
    bool failReads = false;
};

// A TestPlugin whose state is a FailingState on the same registry, so that undo and redo go
// through the failing read.
struct FailingPlugin final : TestPlugin
{
    FailingPlugin()
    {
        failing.owner = this;
        failing.registry = &registry;
        setState (&failing);
    }
    // The member dies before the TestPlugin base, so the plug-in has to let go of it here;
    // otherwise the base would be left with a dangling pointer.
    ~FailingPlugin() override { setState (nullptr); }
    FailingState failing;
};
} // namespace

TEST (StateHistory, UndoAndRedoMoveBetweenCheckPoints)
{
    TestPlugin plugin;
    plugin.setValues (-6.0f, 0, true);
    plugin.checkPoint();
    plugin.setValues (3.0f, 2, false);
    plugin.checkPoint();

    // Index 0 holds (3, 2, false) and index 1 holds (-6, 0, true). Undo applies index 1 and keeps
    // both entries, because redo needs the newer one.
    plugin.history.undo();
    EXPECT_EQ (gainOf (plugin), -6.0f);
    EXPECT_EQ (plugin.colour.typedParameter()->getIndex(), 0);
    EXPECT_TRUE (plugin.enabled.typedParameter()->get());
    EXPECT_EQ (plugin.history.getEntries().size(), 2u);
    EXPECT_EQ (plugin.history.getIndex(), 1u);

    plugin.history.undo();
    EXPECT_EQ (plugin.history.getIndex(), 1u) << "nothing older";

    plugin.history.redo();
    EXPECT_EQ (gainOf (plugin), 3.0f);
    EXPECT_EQ (plugin.colour.typedParameter()->getIndex(), 2);
    EXPECT_EQ (plugin.history.getIndex(), 0u);
    plugin.history.redo();
    EXPECT_EQ (plugin.history.getIndex(), 0u) << "nothing newer";
}

TEST (StateHistory, ACheckPointAfterUndoDropsTheUndoneEntries)
{
    TestPlugin plugin;
    for (float gain : { -1.0f, -2.0f, -3.0f })
    {
        plugin.setValues (gain, 1, true);
        plugin.checkPoint();
    }
    // Newest first, the entries are -3, -2, -1, so two undos end at index 2 with a gain of -1.
    plugin.history.undo();
    plugin.history.undo();
    EXPECT_EQ (gainOf (plugin), -1.0f);

    // The new check point drops the undone -3 and -2 and goes in front of -1. That leaves 5, -1
    // with the index back at 0.
    plugin.setValues (5.0f, 1, true);
    plugin.checkPoint();
    EXPECT_EQ (plugin.history.getEntries().size(), 2u);
    EXPECT_EQ (plugin.history.getIndex(), 0u);
    plugin.history.redo();
    EXPECT_EQ (gainOf (plugin), 5.0f) << "redo has nothing left to do";
    plugin.history.undo();
    EXPECT_EQ (gainOf (plugin), -1.0f);

    // No comparison with the previous entry: the same state twice makes two entries.
    plugin.checkPoint();
    // The first of the two calls started at index 1 of 5, -1: it dropped the 5 and left -1, -1.
    // This one adds the third entry.
    plugin.checkPoint();
    EXPECT_EQ (plugin.history.getEntries().size(), 3u);
}

TEST (StateHistory, KeepsTheNewestTwentyFiveCheckPoints)
{
    TestPlugin plugin;
    for (int i = 0; i < 30; ++i)
    {
        // The gains run from -15 to 14 in steps of one, so a check point can be recognised by its
        // value.
        plugin.setValues (static_cast<float> (i) - 15.0f, 1, true);
        plugin.checkPoint();
    }
    ASSERT_EQ (plugin.history.getEntries().size(), 25u);

    // From index 0, 24 steps reach the last of 25 entries. The check points for i = 0 to 4 have
    // been discarded, so the oldest left is i = 5 with a gain of -10.
    for (int step = 0; step < 24; ++step)
        plugin.history.undo();
    EXPECT_EQ (plugin.history.getIndex(), 24u);
    EXPECT_EQ (gainOf (plugin), 5.0f - 15.0f) << "the oldest kept is the sixth check point";

    plugin.history.undo();
    EXPECT_EQ (plugin.history.getIndex(), 24u);
    EXPECT_EQ (gainOf (plugin), 5.0f - 15.0f);
}

TEST (StateHistory, UndoKeepsTheWindowSizes)
{
    TestPlugin plugin;
    plugin.checkPoint();
    // This reference is used only before the next check point, which changes the list it points
    // into. The entry lacks both sizes that a user can change, so a step has no value to overwrite
    // them with.
    const auto& entry = plugin.history.getEntries().front().state;
    EXPECT_EQ (entry.at ("GUI").at ("screen").find ("size"), nullptr);
    EXPECT_NE (entry.at ("GUI").at ("screen").find ("initial_size"), nullptr);
    EXPECT_EQ (entry.at ("Preferences").find ("default_size"), nullptr);

    plugin.setValues (4.0f, 1, true);
    plugin.checkPoint();
    {
        // The lock ends with this block, so it is no longer held when undo restores the state. The
        // sizes are set after the last check point and appear in no entry, yet they must survive
        // the undo that takes the gain from 4 back to 0.
        const std::scoped_lock lock (plugin.state.gui.mutex);
        plugin.state.gui.currentSize = { 1548, 937 };
        plugin.preferences().defaultSize = { 1548, 937 };
    }
    plugin.history.undo();
    EXPECT_EQ (gainOf (plugin), 0.0f);
    EXPECT_EQ (plugin.state.gui.currentSize, (plugins::WindowSize { 1548, 937 }));
    EXPECT_EQ (plugin.preferences().defaultSize, (plugins::WindowSize { 1548, 937 }));
}

TEST (StateHistory, RestoresThePresetNameAndTellsOnlyOfAChange)
{
    TestPlugin plugin;
    plugin.rootTree.setProperty (core::ids::selectedPatchText, "Warm Master", nullptr);
    plugin.checkPoint();
    plugin.checkPoint();
    EXPECT_EQ (plugin.history.getEntries().front().patchText, Miro::Json::Value ("Warm Master"));

    PropertyCounter counter (plugin.rootTree, core::ids::selectedPatchText);
    plugin.history.undo();
    EXPECT_EQ (counter.count, 0) << "the same text sends nothing";

    // This change is itself counted, hence the reset before redo. Redo then has to send exactly
    // one message, for "Other" becoming "Warm Master".
    plugin.rootTree.setProperty (core::ids::selectedPatchText, "Other", nullptr);
    counter.count = 0;
    plugin.history.redo();
    EXPECT_EQ (counter.count, 1);
    EXPECT_EQ (plugin.rootTree.getProperty (core::ids::selectedPatchText), juce::var ("Warm Master"));
}

TEST (StateHistory, AnAbsentPresetNameStaysAbsent)
{
    TestPlugin plugin;
    plugin.checkPoint();
    plugin.checkPoint();
    // A missing property is recorded as JSON null, which undo must not turn into a property with
    // an empty value.
    EXPECT_TRUE (plugin.history.getEntries().front().patchText.isNull());
    PropertyCounter counter (plugin.rootTree, core::ids::selectedPatchText);
    plugin.history.undo();
    EXPECT_FALSE (plugin.rootTree.hasProperty (core::ids::selectedPatchText));
    EXPECT_EQ (counter.count, 0);
}

TEST (StateHistory, APresetNameThatIsNoJsonRecordsNothing)
{
    TestPlugin plugin;
    // A var holding binary data has no JSON form, so checkPoint throws while it converts the name,
    // and no half-filled entry may remain.
    plugin.rootTree.setProperty (core::ids::selectedPatchText, juce::var (juce::MemoryBlock (4, true)), nullptr);
    try
    {
        plugin.checkPoint();
        ADD_FAILURE() << "no error";
    }
    catch (const Miro::Json::AccessError& e)
    {
        EXPECT_EQ (std::string (e.what()), "JUCE value cannot be represented as JSON");
    }
    EXPECT_TRUE (plugin.history.getEntries().empty());
}

TEST (StateHistory, AStepTheStateCannotTakeLeavesStateAndIndexAsTheyWere)
{
    FailingPlugin plugin;
    plugin.setValues (-6.0f, 0, true);
    plugin.checkPoint();
    plugin.setValues (3.0f, 2, false);
    plugin.checkPoint();

    // Undo reads index 1 and applies -6 before the state throws. The exception must reach the
    // caller, with the gain back at 3 and the index still at 0.
    plugin.failing.failReads = true;
    EXPECT_THROW (plugin.history.undo(), std::runtime_error);
    EXPECT_EQ (plugin.history.getIndex(), 0u);
    EXPECT_EQ (gainOf (plugin), 3.0f) << "the state's restore put the parameters back";
    EXPECT_EQ (plugin.colour.typedParameter()->getIndex(), 2);
    EXPECT_FALSE (plugin.enabled.typedParameter()->get());

    // The same step works as soon as reading does, so the failed attempt has cost no entry.
    plugin.failing.failReads = false;
    plugin.history.undo();
    EXPECT_EQ (plugin.history.getIndex(), 1u);
    EXPECT_EQ (gainOf (plugin), -6.0f);

    plugin.failing.failReads = true;
    EXPECT_THROW (plugin.history.redo(), std::runtime_error);
    EXPECT_EQ (plugin.history.getIndex(), 1u);
    EXPECT_EQ (gainOf (plugin), -6.0f);
}

} // namespace state_history_test
