/*
 * Checks how an editor and the size record in plugin.state.gui follow each other: a size written
 * into the record reaches the editor through a polling tick, and a resize of the editor is stored
 * in the record and in the preferences. The preferred size leaves out the extra height, and so
 * does the size left behind on closing. CountingEditor counts its layouts, which tells a poll that
 * found nothing new from one that resized the editor.
 */
#include "plugin/editor/EditorBase.h"

#include "runtime/events/Listener.h"
#include "tests/plugin/PluginTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>

namespace editor_base_test
{

using plugins::WindowSize;
using t2test::TestPlugin;

namespace
{
struct CountingEditor final : plugins::EditorBase
{
    using plugins::EditorBase::EditorBase;
    void resized() override
    {
        ++resizes;
        EditorBase::resized();
    }
    int resizes = 0;
};

WindowSize sizeOf (const juce::Component& c) { return { c.getWidth(), c.getHeight() }; }
} // namespace

TEST (EditorBase, FollowsANewCurrentSizeWrittenIntoTheRecordWithinOnePoll)
{
    TestPlugin plugin;
    CountingEditor editor (plugin);
    editor.applyScreenState();
    ASSERT_EQ (sizeOf (editor), (WindowSize { 1032, 625 }));

    // applyScreenState has already laid the editor out, so only the difference from this count
    // matters.
    const int resizesBefore = editor.resizes;
    t2test::runTicks (2);
    EXPECT_EQ (editor.resizes, resizesBefore) << "the size it already has changed nothing";

    {
        const std::scoped_lock lock (plugin.state.gui.mutex);
        plugin.state.gui.currentSize = { 1548, 937 };
    }
    t2test::runTicks (2);
    EXPECT_EQ (sizeOf (editor), (WindowSize { 1548, 937 }));
    EXPECT_EQ (editor.resizes, resizesBefore + 1);
}

TEST (EditorBase, ResizingStoresTheBaseSizeAsPreferredAndClosingStoresTheBaseHeight)
{
    TestPlugin plugin;
    int preferenceNotifications = 0;
    core::events::Listener listener (plugin.preferences().broadcaster, [&] { ++preferenceNotifications; });
    {
        auto editor = std::make_unique<CountingEditor> (plugin);
        plugin.state.gui.extraHeightFactor = 0.5;
        // With a factor of 0.5 the total height is 1.5 times the base height, so 900 gives a base
        // of 900 / 1.5 = 600.
        editor->setSize (1000, 900);

        EXPECT_EQ (plugin.state.gui.currentSize, (WindowSize { 1000, 900 }));
        EXPECT_EQ (plugin.preferences().defaultSize, (WindowSize { 1000, 600 }));
        EXPECT_EQ (preferenceNotifications, 1);
    }
    // The editor was destroyed at the end of the block, which took the extra height out of the
    // record and reset its factor.
    EXPECT_EQ (plugin.state.gui.currentSize, (WindowSize { 1000, 600 }));
    EXPECT_EQ (plugin.state.gui.extraHeightFactor, 0.0);
}

TEST (EditorBase, TheFixedAspectRatioIsTheInitialSizesOverTheExtraHeight)
{
    struct Case
    {
        WindowSize initial;
        double extraHeight;
        double ratio;
    };
    // The ratio is width over height, divided by 1 plus the factor: 1000 / 500 / (1 + 1) = 1. A
    // height of 0 gives 0, which JUCE takes as no fixed ratio.
    const Case cases[] = {
        { { 1000, 500 }, 0.0, 2.0 },
        { { 1000, 500 }, 1.0, 1.0 },
        { { 2064, 1249 }, 0.25, 2064.0 / 1249.0 / 1.25 },
        { { 1000, 0 }, 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        TestPlugin plugin;
        plugin.state.gui.initialSize = c.initial;
        plugin.state.gui.extraHeightFactor = c.extraHeight;
        plugin.state.gui.minimumSize = { 300, 200 };
        CountingEditor editor (plugin);
        editor.applyScreenState();

        auto* constrainer = editor.getConstrainer();
        ASSERT_NE (constrainer, nullptr);
        EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), c.ratio);
        EXPECT_EQ (constrainer->getMinimumWidth(), 300);
        EXPECT_EQ (constrainer->getMinimumHeight(), 200);
    }
}

} // namespace editor_base_test
