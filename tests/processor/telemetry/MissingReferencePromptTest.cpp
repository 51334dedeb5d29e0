/*
 * Checks how a lost reference file turns into a prompt. One tick of the publisher takes the path
 * from the fake sources and hands an alert to the fake editor, which stores it together with its
 * callback. The tests then read the stored alert, or run the callback themselves to play the
 * user's answer. A hidden editor must leave the path untouched in the sources.
 */
#include "tests/processor/telemetry/PublisherFakes.h"

#include <gtest/gtest.h>

#include <memory>

namespace missing_reference_prompt_test
{

namespace
{
using t2test::FakeEditor;
using t2test::FakeSources;
using Tessel2::EditorStatePublisher;

TEST (MissingReferencePrompt, OnePromptPerMissingFileWithTheStatusEmptiedFirst)
{
    t2test::PublisherFixture f;
    // Taking the path raises this counter by one, hence the 5 expected in the frame below.
    f.sources.statusRevision = 4;
    f.sources.missingPath = "/music/masters/song.wav";
    f.publisher.tick();
    ASSERT_EQ (f.editor.alerts.size(), 1u);
    // The reference dropped the file before the frame was built: the page sees "empty" with the
    // next revision.
    const auto* status = f.editor.lastFrame().find ("referenceAudio");
    ASSERT_NE (status, nullptr);
    EXPECT_EQ (status->find ("status")->asString(), "empty");
    EXPECT_EQ (status->find ("revision")->asInt64(), 5);

    // The path was handed over on the first tick, so these five takes find nothing and the count
    // of alerts stays at one.
    for (int tick = 0; tick < 5; ++tick)
        f.publisher.tick();
    EXPECT_EQ (f.editor.alerts.size(), 1u);
}

TEST (MissingReferencePrompt, TheAlertNamesTheFileAndOffersLocateThenRemove)
{
    t2test::PublisherFixture f;
    f.sources.missingPath = "/music/masters/song.wav";
    f.publisher.tick();
    ASSERT_EQ (f.editor.alerts.size(), 1u);
    const auto& options = f.editor.alerts[0].options;
    EXPECT_EQ (options.getIconType(), juce::MessageBoxIconType::QuestionIcon);
    EXPECT_EQ (options.getTitle(), "Reference file missing");
    EXPECT_EQ (options.getMessage(), "Locate song.wav? Otherwise this reference will be removed from the session.");
    ASSERT_EQ (options.getNumButtons(), 2);
    // The label has non-ASCII bytes, and juce::String reads a plain char pointer as ASCII, so the
    // UTF-8 wrapper is needed for the comparison.
    EXPECT_EQ (options.getButtonText (0), juce::String (juce::CharPointer_UTF8 ("Locate\xe2\x80\xa6")));
    EXPECT_EQ (options.getButtonText (1), "Remove reference");
    EXPECT_EQ (options.getAssociatedComponent(), &f.editor);
}

TEST (MissingReferencePrompt, WhileTheEditorIsNotShowingThePathWaitsForTheFirstTickAfterItShows)
{
    t2test::PublisherFixture f;
    f.sources.missingPath = "/a/b.flac";
    f.editor.showing = false;
    for (int tick = 0; tick < 3; ++tick)
        f.publisher.tick();
    EXPECT_TRUE (f.editor.alerts.empty());
    // The publisher must not even ask while hidden: a take empties the path, and the prompt would
    // be lost.
    EXPECT_EQ (f.sources.missingPathTakes, 0);
    ASSERT_TRUE (f.sources.missingPath.has_value());

    f.editor.showing = true;
    f.publisher.tick();
    ASSERT_EQ (f.editor.alerts.size(), 1u);
    EXPECT_FALSE (f.sources.missingPath.has_value());
}

TEST (MissingReferencePrompt, OnlyLocateWhileTheEditorLivesOpensTheChooser)
{
    struct Case
    {
        // The value passed to the alert's callback; of the three tried, 1 opens the chooser, and 0
        // and 2 do not.
        int result;
        bool editorGone;
        bool expectBrowse;
    };
    for (const auto& c : { Case { 1, false, true }, Case { 0, false, false }, Case { 2, false, false },
                           Case { 1, true, false } })
    {
        FakeSources sources;
        auto editor = std::make_unique<FakeEditor>();
        EditorStatePublisher publisher (sources, *editor);
        sources.missingPath = "/music/song.wav";
        publisher.tick();
        ASSERT_EQ (editor->alerts.size(), 1u);
        // Copied out because the alerts belong to the editor, which may be destroyed before the
        // callback runs.
        auto done = editor->alerts[0].done;
        // Read after the tick, so this is already the emptied status; the callback must leave it
        // alone whatever the answer.
        const auto statusBefore = sources.status;

        std::vector<juce::String> browsed;
        if (c.editorGone)
            editor.reset();
        // In the last case the editor is gone by now, and the callback must return without
        // reaching it.
        done (c.result);
        if (editor != nullptr)
            browsed = editor->browsed;
        EXPECT_EQ (browsed.size(), c.expectBrowse ? 1u : 0u) << c.result;
        if (c.expectBrowse)
        {
            EXPECT_EQ (browsed[0], "/music/song.wav");
        }
        EXPECT_EQ (sources.status, statusBefore);
        EXPECT_FALSE (sources.missingPath.has_value());
    }
}

TEST (MissingReferencePrompt, TheFileNameIsTheTextAfterTheLastSlash)
{
    EXPECT_EQ (EditorStatePublisher::fileNameOf ("/x/y/z.aiff"), "z.aiff");
    EXPECT_EQ (EditorStatePublisher::fileNameOf ("plain.wav"), "plain.wav");
    EXPECT_EQ (EditorStatePublisher::fileNameOf ("/ends/with/"), "");
}
} // namespace

} // namespace missing_reference_prompt_test
