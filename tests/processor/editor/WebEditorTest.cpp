// The product editor with a recording web view: what the page is told about visibility and
// metering, the product's page actions, reference drops and the file dialog, the Escape claim,
// and closing.

#include "tests/processor/editor/EditorTestFixture.h"

#include "processor/editor/ReferenceDropGlue.h"
#include "processor/state/Preferences.h"
#include "runtime/json/Json.h"
#include "runtime/prefs/GlobalPreferences.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace web_editor_test
{

namespace
{
using t2test::EditorFixture;
using Tessel2::Processor;
using Answer = semacro::WebViewDropTarget::Answer;

// Expected answers go through the same parser as the replies, so the tests compare JSON values and
// not the spelling of the text.
Miro::Json::Value json (const std::string& text) { return Miro::Json::parse (text); }

/** A temporary folder with a WAV, an AIFF-named text file, a .txt and a sub-folder. */
struct DropFiles
{
    DropFiles()
    {
        t2test::writeWav (wav, 0.1);
        EXPECT_TRUE (text.replaceWithText ("not audio"));
        EXPECT_TRUE (folderNamedWav.createDirectory());
    }
    // Declared first because members are initialised in the order of declaration: root takes its
    // path from this folder, and the three files below take theirs from root. Moving it down would
    // build the paths from an unconstructed object.
    t2test::TemporaryFolder folder;
    juce::File root { juce::String (folder.path().string()) };
    juce::File wav = root.getChildFile ("one.wav");
    juce::File text = root.getChildFile ("notes.txt");
    // A directory whose name ends like a supported file, so a check of the extension alone would
    // let it through.
    juce::File folderNamedWav = root.getChildFile ("folder.wav");
};

// Keeps order and repeats, so comparing the result with a literal list checks how many messages
// were sent and in what order, as well as the last value.
std::vector<bool> flagsOf (const std::vector<Miro::Json::Value>& values)
{
    std::vector<bool> flags;
    for (const auto& value : values)
        flags.push_back (value.asBool());
    return flags;
}
} // namespace

//==============================================================================
TEST (ProductEditor, HidingThePageStopsTheAnalysersButThePageStillHearsTheComponentShows)
{
    EditorFixture f;
    auto& p = *f.processor;
    // The baseline: with the editor freshly open the analyser runs, so finding it stopped later
    // must come from the request.
    ASSERT_TRUE (p.getIoSpectrumAnalyser()->isThreadRunning());
    (void) f.takeFrames();

    // Cleared by hand so that a set flag further down can only come from the visibility change
    // under test.
    p.meterResetRequested = false;
    const auto epoch = p.getGainReductionHistory().currentRequestedEpoch();
    (void) f.request (R"({"action": "setEditorVisibility", "visible": false})");

    EXPECT_FALSE (p.getIoSpectrumAnalyser()->isThreadRunning());
    EXPECT_FALSE (p.getSaturationAnalyser()->isThreadRunning());
    EXPECT_FALSE (p.editorMeteringActive);
    const auto frames = f.takeFrames();
    // The two flags part here. The page hid itself, yet its component still shows, so
    // editorVisible stays true while meteringActive goes false.
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (frames, "editorVisible")), std::vector<bool> { true });
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (frames, "meteringActive")), std::vector<bool> { false });

    // One change of visibility: one meter reset and one new gain-reduction epoch.
    EXPECT_TRUE (p.meterResetRequested);
    EXPECT_EQ (p.getGainReductionHistory().currentRequestedEpoch(), epoch + 1);
    // Cleared again before the same request is repeated. Since visibility does not change the
    // second time, neither the flag nor the epoch may move.
    p.meterResetRequested = false;
    (void) f.request (R"({"action": "setEditorVisibility", "visible": false})");
    EXPECT_FALSE (p.meterResetRequested);
    EXPECT_EQ (p.getGainReductionHistory().currentRequestedEpoch(), epoch + 1);

    (void) f.request (R"({"action": "setEditorVisibility", "visible": true})");
    EXPECT_TRUE (p.getIoSpectrumAnalyser()->isThreadRunning());
    // Showing the page counts as a change too: one epoch for hiding, none for the repeat and one
    // for showing make two in all.
    EXPECT_EQ (p.getGainReductionHistory().currentRequestedEpoch(), epoch + 2);
}

// Takes metering through two conditions in turn: a hidden component with a loop published, then
// the same state with the processor rendering offline. The loop outweighs the first but not the
// second.
TEST (ProductEditor, APublishedReferenceLoopKeepsMeteringWhileHiddenButNotOffline)
{
    EditorFixture f;
    auto& p = *f.processor;
    // A default-constructed loop is enough, because what matters here is that one is published,
    // not what it holds.
    p.getReferenceAudio().publishLoop (std::make_shared<const Tessel2::ReferenceAudio::Loop>());
    (void) f.takeFrames();

    f.web().setShowingForTest (false);
    auto frames = f.takeFrames();
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (frames, "editorVisible")), std::vector<bool> { false });
    EXPECT_TRUE (EditorFixture::membersOf (frames, "meteringActive").empty()); // still true
    EXPECT_TRUE (f.web().isMeteringActive());

    p.setNonRealtime (true);
    // The test calls the update itself, so the offline state set on the processor is taken into
    // account before the frames are read.
    f.web().updateVisibilityAndMetering();
    frames = f.takeFrames();
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (frames, "meteringActive")), std::vector<bool> { false });
    p.setNonRealtime (false);
    // Takes the loop back out, so the processor is torn down in the state it started in.
    p.getReferenceAudio().publishLoop (nullptr);
}

TEST (ProductEditor, APageReloadResendsBothFlagsWithEveryParameterValue)
{
    EditorFixture f;
    (void) f.takeFrames();
    // Stands for the page having finished loading. No flag has changed since the frames were
    // drained, so whatever is found below was sent again because of the load.
    f.viewObject->pageFinished ("tessel2://app/index.html");
    const auto frames = f.takeFrames();
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (frames, "editorVisible")), std::vector<bool> { true });
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (frames, "meteringActive")), std::vector<bool> { true });
    const auto values = EditorFixture::membersOf (frames, "paramValues");
    ASSERT_FALSE (values.empty());
    // One entry for each mapped parameter: a freshly loaded page has no earlier values to fall
    // back on, so a partial set would leave it incomplete.
    EXPECT_EQ (values.front().asObject().size(), f.processor->parameterIdMap.size());
}

//==============================================================================
TEST (ProductEditorActions, ComparingNeedsThePanelAndTurningThePanelOffStopsItAndTheHover)
{
    EditorFixture f;
    DropFiles files;
    auto& comparing = f.processor->getReferenceAudio().comparing;

    (void) f.request (R"({"action": "referenceCompare", "enabled": true})");
    // The panel has not been switched on yet, so the request is ignored and comparing stays off.
    EXPECT_FALSE (comparing);

    (void) f.request (R"({"action": "configureReference", "enabled": true})");
    EXPECT_TRUE (f.processor->referenceSpectrumWanted);
    (void) f.request (R"({"action": "referenceCompare", "enabled": true})");
    EXPECT_TRUE (comparing);
    (void) f.request (R"({"action": "referenceCompare"})");
    // A request without "enabled" counts as false, so it switches comparing off; it neither
    // toggles nor leaves it alone.
    EXPECT_FALSE (comparing);
    (void) f.request (R"({"action": "referenceCompare", "enabled": true})");

    // A supported file over the view shows the hover; the panel going off clears it.
    EXPECT_EQ (f.web().getDropGlue().fileDragMoved (juce::StringArray (files.wav.getFullPathName()), { 5.0f, 5.0f }), Answer::accept);
    (void) f.takeFrames();
    (void) f.request (R"({"action": "configureReference", "enabled": false})");
    EXPECT_FALSE (comparing);
    EXPECT_FALSE (f.processor->referenceSpectrumWanted);
    // Exactly one message: the drag over the view had set the hover, and switching the panel off
    // takes it back without the drag having left.
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (f.takeFrames(), "referenceDropHovered")), std::vector<bool> { false });
}

TEST (ProductEditorActions, ReferenceSelectionIsClampedToTheSourceAndAtLeastOneFrameLong)
{
    EditorFixture f;
    t2test::TemporaryFolder folder;
    const juce::File file (juce::String ((folder.path() / "ten.wav").string()));
    t2test::writeWav (file, 10.0);
    auto& reference = f.processor->getReferenceAudio();
    reference.loadFile (file, false);
    // The file is loaded in the background. The selection is clamped to the source's length, so
    // the requests must wait until there is a source.
    ASSERT_TRUE (t2test::waitUntil ([&] { return reference.getSource() != nullptr; }));

    // The shortest selection allowed, in seconds: one frame at 48 kHz is about 20.8 microseconds.
    const double frame = 1.0 / 48000.0;
    struct Case
    {
        const char* request;
        double start, end;
    };
    // A start of -5 is raised to 0. A start of 20 lies past the 10 s source, so it falls back to
    // one frame before the end. An end of 1 lies before the start of 2, so the end moves to one
    // frame after the start.
    const Case cases[] = {
        { R"({"action": "referenceSelect", "start": -5, "end": 2})", 0.0, 2.0 },
        { R"({"action": "referenceSelect", "start": 20, "end": 30})", 10.0 - frame, 10.0 },
        { R"({"action": "referenceSelect", "start": 2, "end": 1})", 2.0, 2.0 + frame },
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE (each.request);
        (void) f.request (each.request);
        const auto [start, end] = reference.getSelection();
        // The tolerance is far smaller than one frame, so a selection that is a single frame off
        // still fails.
        EXPECT_NEAR (start, each.start, 1.0e-12);
        EXPECT_NEAR (end, each.end, 1.0e-12);
    }

    // A non-finite bound, which JSON text cannot carry: the request is made here.
    const auto before = reference.getSelection();
    // The generation is compared as well as the bounds, which also catches a request that leaves
    // the selection equal but starts the loop anew.
    const auto generation = reference.getLoopGeneration();
    semacro::ReqInfo info;
    info.request = Miro::Json::Object { { "action", "referenceSelect" },
                                        { "start", std::numeric_limits<double>::quiet_NaN() },
                                        { "end", 1.0 } };
    f.web().getHost().handleRequestSafely (info);
    // The pair is compared exactly: NaN must be rejected before either bound is stored, and so the
    // valid end of 1.0 is not taken on its own either.
    EXPECT_EQ (reference.getSelection(), before);
    EXPECT_EQ (reference.getLoopGeneration(), generation);
}

TEST (ProductEditorActions, CopySnapshotRefusesBadSlotsMissingMembersAndAnOpenGesture)
{
    EditorFixture f;
    const auto refused = json (R"({"ok": false})");
    // Three ways to be refused: source and destination are the same slot, the destination 3 lies
    // beyond the slots 0 to 2, and both members are absent. Each still gets an answer.
    EXPECT_EQ (f.request (R"({"action": "copySnapshot", "source": 1, "destination": 1})"), refused);
    EXPECT_EQ (f.request (R"({"action": "copySnapshot", "source": 0, "destination": 3})"), refused);
    EXPECT_EQ (f.request (R"({"action": "copySnapshot"})"), refused);

    juce::AudioProcessorParameter* wide = f.processor->getParameterRegistry().wide.typedParameter();
    // An open gesture on a single parameter is enough to block the copy. The same request succeeds
    // once the gesture has ended, which shows that the gesture was the only obstacle.
    wide->beginChangeGesture();
    EXPECT_EQ (f.request (R"({"action": "copySnapshot", "source": 0, "destination": 1})"), refused);
    wide->endChangeGesture();
    EXPECT_EQ (f.request (R"({"action": "copySnapshot", "source": 0, "destination": 1})"), json (R"({"ok": true})"));

    // A slot that is no integer is a malformed request: no answer, one line, nothing thrown.
    const auto lines = f.logLines.size();
    EXPECT_TRUE (f.request (R"({"action": "copySnapshot", "source": "a", "destination": 1})").isNull());
    EXPECT_EQ (f.logLines.size(), lines + 1);
}

namespace
{
// Finds the record by the parameter's address. It throws when there is none, because a reference
// cannot say "not found", and the exception fails the calling test. The const_cast only gives the
// tests a mutable reference; the record belongs to the processor.
Tessel2::SnapshotMorphRecord& recordOf (Processor& p, juce::AudioProcessorParameter* parameter)
{
    for (std::size_t i = 0; i < p.getNumMorphRecords(); ++i)
        if (p.getMorphRecord (i).parameter == parameter)
            return const_cast<Tessel2::SnapshotMorphRecord&> (p.getMorphRecord (i));
    throw std::logic_error ("no morph record");
}

/** Restores a session with snapshot A in force and "wide" at 0.25 / 0.75 / 0.5 in A / B / C. */
void loadSnapshots (Processor& p)
{
    auto document = Miro::Json::parse (R"({"Params": {"snapshot_mode": {"Value": 0}, "wide": {"Value": 0.25}}})");
    // The snapshots are stored as JSON text inside a string member, so the literal is assigned as
    // a string and deliberately not parsed.
    document.asObject()["ModeSnapshots"] = R"({"wide": [0.25, 0.75, 0.5]})";
    p.getProductState().restore (document, 1);
    // A step of a single sample lets the morph code take up the restored state, so the tests can
    // rely on "wide" standing at 0.25 from here on.
    p.applySnapshotMorph (1);
}
} // namespace

TEST (ProductEditorActions, CopyingOntoTheSlotInForceMorphsToTheCopyWithOneUndoStep)
{
    EditorFixture f;
    auto& p = *f.processor;
    loadSnapshots (p);
    juce::AudioProcessorParameter* wide = p.getParameterRegistry().wide.typedParameter();
    ASSERT_EQ (wide->getValue(), 0.25f);

    // Counted after the session has been restored, so that only the entry made by the copy is
    // measured.
    const auto steps = p.history.getEntries().size();
    EXPECT_EQ (f.request (R"({"action": "copySnapshot", "source": 1, "destination": 0})"), json (R"({"ok": true})"));
    EXPECT_EQ (p.history.getEntries().size(), steps + 1);
    // The stored slot changes at once, while the audible parameter still has to travel there; that
    // is checked separately below.
    EXPECT_EQ (recordOf (p, wide).values[0].load(), 0.75f);

    // The landed morph: 100 ms (4800 samples at 48 kHz) from 0.25 to the copied 0.75.
    for (int block = 0; block < 10; ++block)
        p.applySnapshotMorph (512);
    // Ten blocks of 512 make 5120 samples, just past the 4800 the morph takes; nine would make
    // 4608 and stop short. The comparison is exact because the morph must land on the target, not
    // near it.
    EXPECT_EQ (wide->getValue(), 0.75f);
    EXPECT_EQ (p.getCurrentSnapshotIndex(), 0);
}

TEST (ProductEditorActions, CopyingFromTheSlotInForceDuringAMorphCopiesWhereTheMorphSettles)
{
    EditorFixture f;
    auto& p = *f.processor;
    loadSnapshots (p);
    juce::AudioProcessorParameter* wide = p.getParameterRegistry().wide.typedParameter();

    // Select B: the morph runs from 0.25 towards 0.75.
    p.getParameterRegistry().snapshotMode.typedParameter()->setValueNotifyingHost (0.5f);
    // 512 of 4800 samples is roughly a tenth of the way, so the parameter is caught between the
    // two snapshots. The two assertions that follow make sure of it, as the test would prove
    // nothing at either end.
    p.applySnapshotMorph (512);
    ASSERT_GT (wide->getValue(), 0.25f);
    ASSERT_LT (wide->getValue(), 0.75f);

    EXPECT_EQ (f.request (R"({"action": "copySnapshot", "source": 1, "destination": 2})"), json (R"({"ok": true})"));
    // Slot C held 0.5 and now holds B's settled 0.75. Had the live value been copied, it would be
    // something between 0.25 and 0.75.
    EXPECT_EQ (recordOf (p, wide).values[2].load(), 0.75f);
}

TEST (ProductEditorActions, ApplyParameterSetClampsSkipsAndSendsEveryValue)
{
    EditorFixture f;
    auto& p = *f.processor;
    juce::AudioProcessorParameter* wide = p.getParameterRegistry().wide.typedParameter();
    juce::AudioProcessorParameter* bodyOn = p.getParameterRegistry().bodyOn.typedParameter();

    (void) f.takeFrames();
    auto steps = p.history.getEntries().size();
    (void) f.request (R"({"action": "applyParameterSet", "values": {"wide": 1.5, "body_on": true, "silk": "high"}})");
    // 1.5 is clamped to the top of the normalised range, and the boolean true becomes 1.0. The
    // text given for "silk" is no usable value, and it does not stop the others from being set.
    EXPECT_EQ (wide->getValue(), 1.0f);
    EXPECT_EQ (bodyOn->getValue(), 1.0f);
    // The whole set is one undo step, however many parameters it changes.
    EXPECT_EQ (p.history.getEntries().size(), steps + 1);
    auto values = EditorFixture::membersOf (f.takeFrames(), "paramValues");
    ASSERT_EQ (values.size(), 1u);
    // The reply carries all parameters and not just the two that changed, so the page also gets
    // the true value where its own was clamped or skipped.
    EXPECT_EQ (values[0].asObject().size(), p.parameterIdMap.size());

    // Within 1e-7 of the present value: no gesture reaches the host.
    struct GestureCounter final : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float) override {}
        // Counts only the starts, so a complete gesture of start and end adds one.
        void parameterGestureChanged (int, bool starting) override { gestures += starting ? 1 : 0; }
        int gestures = 0;
    } counter;
    // Set before the listener is attached, so this preparation cannot reach the counter.
    wide->setValueNotifyingHost (0.5f);
    wide->addListener (&counter);
    (void) f.request (R"({"action": "applyParameterSet", "values": {"wide": 0.50000005}})");
    // 0.50000005 differs from 0.5 by 5e-8, which is below the threshold and so counts as no
    // change.
    EXPECT_EQ (counter.gestures, 0);
    (void) f.request (R"({"action": "applyParameterSet", "values": {"wide": 0.25}})");
    EXPECT_EQ (counter.gestures, 1);
    // The counter is a local that dies before the fixture's processor, so the parameter must not
    // keep a pointer to it.
    wide->removeListener (&counter);

    // "values" that is no object: nothing set, no undo step, but every value is sent.
    steps = p.history.getEntries().size();
    (void) f.takeFrames();
    (void) f.request (R"({"action": "applyParameterSet", "values": [1, 2]})");
    EXPECT_EQ (p.history.getEntries().size(), steps);
    values = EditorFixture::membersOf (f.takeFrames(), "paramValues");
    ASSERT_EQ (values.size(), 1u);
    EXPECT_EQ (values[0].asObject().size(), p.parameterIdMap.size());
}

TEST (ProductEditorActions, GainReductionViewSettingsAndClearTokens)
{
    EditorFixture f;
    auto& history = f.processor->getGainReductionHistory();
    (void) f.request (R"({"action": "configureGainReduction", "zoom": 0.5, "width": 100, "pixelsPerUnit": 2, "enabled": true})");
    EXPECT_TRUE (f.web().isGainReductionViewEnabled());

    (void) f.request (R"({"action": "configureGainReduction"})");
    // Leaving out "enabled" turns the view off; the earlier true is not carried over.
    EXPECT_FALSE (f.web().isGainReductionViewEnabled());
    // Read back where the history applies them (its consumer's step).
    {
        // The history is consumed only under this lock. The inner scope releases it straight after
        // the step, and the assertion stops the test if someone else holds it.
        const auto lock = history.tryLockConsumer();
        ASSERT_TRUE (lock.owns_lock());
        history.consume();
    }
    // Members left out fall back to defaults: zoom 1 and 640 for both sizes. The 0.5, 100 and 2
    // sent before are not kept.
    EXPECT_EQ (history.viewZoom(), 1.0);
    EXPECT_EQ (history.viewWidth(), 640.0);
    EXPECT_EQ (history.viewPixels(), 640.0);

    const auto epoch = history.currentRequestedEpoch();
    (void) f.request (R"({"action": "clearGainReduction", "clearToken": 7})");
    // The token is stored for the page to match against, and the clear itself is requested as a
    // new epoch.
    EXPECT_EQ (f.web().getGainReductionClearToken(), 7u);
    EXPECT_EQ (history.currentRequestedEpoch(), epoch + 1);

    const auto lines = f.logLines.size();
    (void) f.request (R"({"action": "clearGainReduction", "clearToken": -1})");
    // A negative token makes the request malformed. It is logged once and rejected as a whole: the
    // token stays 7 and no epoch is added.
    EXPECT_EQ (f.logLines.size(), lines + 1);
    EXPECT_EQ (f.web().getGainReductionClearToken(), 7u);
    EXPECT_EQ (history.currentRequestedEpoch(), epoch + 1);
}

TEST (ProductEditorActions, ResetMeteringRequestsEveryMeterResetAndTheStrictTruePeakReadouts)
{
    EditorFixture f;
    auto& p = *f.processor;
    // All chains must exist first, because the counters read below belong to them and a chain
    // still being built could not be looked up.
    ASSERT_TRUE (t2test::waitForAllChains (p));
    // Both flags are cleared by hand, so finding them set shows that this one request reached the
    // processor's meters as well as the reference's.
    p.meterResetRequested = false;
    p.getReferenceAudio().meterResetRequest = false;
    (void) f.request (R"({"action": "resetMetering"})");
    EXPECT_TRUE (p.meterResetRequested);
    EXPECT_TRUE (p.getReferenceAudio().meterResetRequest);
    // Only a pending request so far: the readouts themselves are untouched until a block is
    // processed.
    EXPECT_TRUE (p.isStrictTruePeakResetPending());

    // The chains are the audio thread's: it restarts their readouts at its next block.
    std::array<int, 3> before {};
    for (int factor = 0; factor <= 2; ++factor)
        before[static_cast<std::size_t> (factor)] = t2test::testChain (p, 1, factor)->truePeakResets.load();
    // Silence is enough, since the reset depends on a block being processed and not on what it
    // contains.
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    EXPECT_FALSE (p.isStrictTruePeakResetPending());
    // Each of the three factors restarts exactly once, so the request reaches every one of these
    // chains and is not applied twice.
    for (int factor = 0; factor <= 2; ++factor)
        EXPECT_EQ (t2test::testChain (p, 1, factor)->truePeakResets.load(), before[static_cast<std::size_t> (factor)] + 1) << factor;
}

TEST (ProductEditorActions, UnknownActionsAndMissingPreferencesAnswerNothing)
{
    EditorFixture f;
    EXPECT_TRUE (f.request (R"({"action": "noSuchAction"})").isNull());
    EXPECT_TRUE (f.request (R"({"action": "setEditorVisibility", "visible": "yes"})").isNull());
    // "yes" is not a boolean, so the request fails before it changes anything and the page still
    // counts as visible.
    EXPECT_TRUE (f.web().isPageVisible());
}

TEST (ProductEditorActions, SavePrefsTakesACheckpointOnlyForTrue)
{
    EditorFixture f;
    auto& p = *f.processor;
    // Only a real boolean true adds an undo step; false, the text "yes" and a missing member do
    // not. The targeting value differs from row to row, so each save is a visible change.
    const struct
    {
        const char* request;
        int steps;
    } cases[] = {
        { R"({"action": "savePrefs", "meter_targeting": 2, "checkpoint": true})", 1 },
        { R"({"action": "savePrefs", "meter_targeting": 3, "checkpoint": false})", 0 },
        { R"({"action": "savePrefs", "meter_targeting": 4, "checkpoint": "yes"})", 0 },
        { R"({"action": "savePrefs", "meter_targeting": 1})", 0 },
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE (each.request);
        const auto steps = p.history.getEntries().size();
        (void) f.request (each.request);
        EXPECT_EQ (p.history.getEntries().size(), steps + static_cast<std::size_t> (each.steps));
        // The expected value is read back from the request, which keeps the table and the check in
        // step. It must be stored in every row, with or without a checkpoint.
        const auto expected = json (each.request).at ("meter_targeting").asInt64();
        // The preferences are read under the GUI state's mutex. The lock ends with each pass,
        // before the next request is made.
        const std::scoped_lock lock (p.getProductState().gui.mutex);
        EXPECT_EQ (dynamic_cast<Tessel2::Preferences&> (*p.getProductState().gui.preferences).meterTargeting, expected);
    }
}

TEST (ProductEditorActions, SavePrefsToDefaultWritesTheEditorsSizeToPreferencesJson)
{
    t2test::EditorFixture f;
    auto& p = *f.processor;
    // The host's wrapper makes the editor the active one.
    f.editor.reset();
    // The caller owns this editor through a raw pointer, so it has to be deleted by hand at the
    // end. The processor meanwhile remembers it as the active one, which is what saving the size
    // relies on.
    auto* active = dynamic_cast<Tessel2::Editor*> (p.createEditorIfNeeded());
    ASSERT_NE (active, nullptr);
    active->getWebEditor().setShowingForTest (true);
    active->setSize (900, 620);

    semacro::ReqInfo info;
    info.request = json (R"({"action": "savePrefsToDefault"})");
    active->getWebEditor().getHost().handleRequestSafely (info);

    const auto path = core::GlobalPreferences::getPreferencesPath();
    juce::ChildProcess python;
    // A separate program reads the file, so the test checks what really reached the disk, and that
    // another JSON parser accepts it.
    ASSERT_TRUE (python.start (juce::StringArray { "python3", "-c",
                                                   "import json,sys; d=json.load(open(sys.argv[1])); "
                                                   "print(d['default_size']['width'], d['default_size']['height'])",
                                                   juce::String (path) }));
    const auto output = python.readAllProcessOutput().trim();
    // Compared with the editor's actual size and not with 900 by 620, so the check still holds if
    // the editor adjusts the size it was given.
    EXPECT_EQ (output, juce::String (active->getWidth()) + " " + juce::String (active->getHeight()));
    EXPECT_EQ (python.getExitCode(), 0u);

    // The processor must drop its pointer to the active editor before the editor is destroyed;
    // JUCE expects this order.
    p.editorBeingDeleted (active);
    delete active;
}

TEST (ProductEditorActions, LicenseLinksOpenOnlyHttpAndHttpsThroughXdgOpenAsOneArgument)
{
    EditorFixture f;
    t2test::TemporaryFolder folder;
    const auto bin = folder.path() / "bin";
    std::filesystem::create_directories (bin);
    const auto argvFile = folder.path() / "argv";
    const auto stub = bin / "xdg-open";
    {
        std::ofstream script (stub);
        // Writes one line per argument and appends. A URL split into several arguments, or a
        // second launch, would therefore show up as extra lines.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << argvFile.string() << "'; done\n";
    }
    std::filesystem::permissions (stub, std::filesystem::perms::owner_all);
    // Kept so that the process-wide PATH can be put back for later tests. A std::string cannot be
    // built from the null pointer getenv returns for an unset variable, hence the test.
    const std::string oldPath = std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "";
    ::setenv ("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

    // This file would appear only if a shell expanded the command written inside the URL.
    const auto marker = folder.path() / "F";
    // Other schemes, an empty text, a scheme in capitals and a URL containing a line break are all
    // refused.
    for (const auto* refused : { "ftp://x/y", "file:///etc/passwd", "", "HTTPS://x/", "https://x/\nline" })
        (void) f.request (std::string (R"({"action": "openLicenseLink", "url": )") + Miro::Json::toString (Miro::Json::Value (refused)) + "}");
    const std::string hostile = "https://x/$(touch " + marker.string() + ")";
    (void) f.request (std::string (R"({"action": "openLicenseLink", "url": )") + Miro::Json::toString (Miro::Json::Value (hostile)) + "}");

    EXPECT_TRUE (t2test::waitUntil ([&] { return std::filesystem::exists (argvFile); }));
    // The child has ended once the line is complete.
    EXPECT_TRUE (t2test::waitUntil ([&] {
        // The file is opened afresh on each poll, because the child may still be writing it when
        // it first appears.
        std::ifstream in (argvFile);
        std::string line;
        return std::getline (in, line) && line == hostile;
    }));
    ::setenv ("PATH", oldPath.c_str(), 1);

    std::ifstream in (argvFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    // Equality with a single line proves two things at once: none of the five refused URLs started
    // the program, and the accepted one arrived whole.
    EXPECT_EQ (lines, std::vector<std::string> { hostile });
    EXPECT_FALSE (std::filesystem::exists (marker));
}

//==============================================================================
TEST (ProductEditorDrops, TheGlueAcceptsOneSupportedFileAndRefusesTheRestWhileThePanelIsOn)
{
    EditorFixture f;
    DropFiles files;
    auto& glue = f.web().getDropGlue();
    f.web().installWebViewFileDrop();
    // The view holds a plain pointer to the glue, which belongs to the web editor; closing has to
    // clear it again.
    EXPECT_EQ (f.view.dropTarget, &glue);

    // Panel off: everything goes the page's road.
    EXPECT_EQ (glue.fileDragMoved (juce::StringArray (files.wav.getFullPathName()), {}), Answer::passToPage);
    EXPECT_EQ (glue.filesDropped (juce::StringArray (files.wav.getFullPathName()), {}), Answer::passToPage);
    EXPECT_TRUE (f.loads.empty());

    (void) f.request (R"({"action": "configureReference", "enabled": true})");
    (void) f.takeFrames();
    // In order: two files at once even though each is supported, a directory, an unsupported
    // extension and a file that does not exist.
    const juce::StringArray refused[] = {
        { files.wav.getFullPathName(), files.wav.getFullPathName() },
        { files.folderNamedWav.getFullPathName() },
        { files.text.getFullPathName() },
        { files.root.getChildFile ("missing.wav").getFullPathName() },
    };
    for (const auto& paths : refused)
    {
        SCOPED_TRACE (paths.joinIntoString (","));
        EXPECT_EQ (glue.fileDragMoved (paths, {}), Answer::refuse);
        EXPECT_EQ (glue.filesDropped (paths, {}), Answer::refuse);
    }
    // A refused drag never shows the hover, so the page has nothing to take back.
    EXPECT_TRUE (EditorFixture::membersOf (f.takeFrames(), "referenceDropHovered").empty());
    EXPECT_TRUE (f.loads.empty());

    const juce::StringArray one (files.wav.getFullPathName());
    EXPECT_EQ (glue.fileDragMoved (one, {}), Answer::accept);
    EXPECT_EQ (glue.fileDragMoved (one, {}), Answer::accept);
    glue.fileDragExited();
    EXPECT_EQ (glue.fileDragMoved (one, {}), Answer::accept);
    EXPECT_EQ (glue.filesDropped (one, {}), Answer::accept);
    // Five calls make four messages. The first move sends true and the repeated one nothing,
    // leaving sends false, the next move sends true, and the drop ends the hover with false.
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (f.takeFrames(), "referenceDropHovered")), (std::vector<bool> { true, false, true, false }));
    ASSERT_EQ (f.loads.size(), 1u);
    EXPECT_EQ (f.loads[0].path, files.wav.getFullPathName());
    // A newly dropped file starts without the stored selection, which belongs to the file chosen
    // before.
    EXPECT_FALSE (f.loads[0].restoreSelection);
}

TEST (ProductEditorDrops, DropPathsMustBeAbsoluteAndLoadEvenWithThePanelOff)
{
    EditorFixture f;
    DropFiles files;
    // An empty path, a bare name and a path starting with a dot are all relative, so none of them
    // may load.
    for (const auto* path : { "", "one.wav", "./one.wav" })
        (void) f.request (std::string (R"({"action": "referenceDropPath", "path": ")") + path + "\"}");
    EXPECT_TRUE (f.loads.empty());
    (void) f.request (R"({"action": "referenceDropPath", "path": )"
                      + Miro::Json::toString (Miro::Json::Value (files.wav.getFullPathName().toStdString())) + "}");
    ASSERT_EQ (f.loads.size(), 1u);
    EXPECT_EQ (f.loads[0].path, files.wav.getFullPathName());
}

// Covers the two other ways a drop can arrive, through the page's listener and through the
// component itself. Both depend on the panel, unlike the explicit path request.
TEST (ProductEditorDrops, PageDropsAndDropsOnTheEditorLoadOnlyWithThePanelOn)
{
    EditorFixture f;
    DropFiles files;
    const juce::StringArray one (files.wav.getFullPathName());
    f.web().getHost().fileDropListener (juce::JSON::parse (R"({"paths": [)" + juce::JSON::toString (files.wav.getFullPathName()) + R"(], "x": 3, "y": 4})"));
    EXPECT_FALSE (f.web().isInterestedInFileDrag (one));
    f.web().filesDropped (one, 1, 1);
    EXPECT_TRUE (f.loads.empty());

    (void) f.request (R"({"action": "configureReference", "enabled": true})");
    EXPECT_TRUE (f.web().isInterestedInFileDrag (one));
    EXPECT_FALSE (f.web().isInterestedInFileDrag (juce::StringArray (files.text.getFullPathName())));
    f.web().filesDropped (one, 1, 1);
    f.web().getHost().fileDropListener (juce::JSON::parse (R"({"paths": [)" + juce::JSON::toString (files.wav.getFullPathName()) + R"(], "x": 3, "y": 4})"));
    // One load for each way, and none left over from the attempts made while the panel was off.
    EXPECT_EQ (f.loads.size(), 2u);
}

TEST (ProductEditorDrops, TheFileDialogOpensOnceAndItsCompletionFollowsTheEditor)
{
    EditorFixture f;
    DropFiles files;
    (void) f.request (R"({"action": "referenceBrowse"})");
    (void) f.request (R"({"action": "referenceBrowse"})");
    // The second request finds a dialog already open and makes no other.
    EXPECT_EQ (f.chooser.made, 1);
    EXPECT_EQ (f.chooser.title, "Choose a reference audio file");
    EXPECT_EQ (f.chooser.patterns, "*.wav;*.aif;*.aiff;*.mp3;*.m4a;*.flac");

    // Cancelled: nothing loads, and a new dialog may open.
    f.chooser.complete (juce::File());
    EXPECT_FALSE (f.web().isReferenceChooserOpen());
    EXPECT_TRUE (f.loads.empty());

    // The missing-reference alert: only its locate button opens the dialog, and the choice
    // keeps the stored selection.
    const auto missing = files.root.getChildFile ("gone.wav").getFullPathName().toStdString();
    // The alert's callback is built directly, so its button results can be passed in without
    // showing an alert. It is called again at the end, once the editor has gone.
    auto completion = Tessel2::WebEditor::missingReferenceCompletion (f.web(), missing);
    completion (0);
    EXPECT_EQ (f.chooser.made, 1);
    completion (1);
    EXPECT_EQ (f.chooser.made, 2);
    // The title shows the bare file name, although the full path was passed in.
    EXPECT_EQ (f.chooser.title, "Locate missing reference: gone.wav");
    f.chooser.complete (files.wav);
    ASSERT_EQ (f.loads.size(), 1u);
    // The chosen file replaces one that went missing, so the selection stored for it still
    // applies.
    EXPECT_TRUE (f.loads[0].restoreSelection);

    // A folder loads nothing.
    (void) f.request (R"({"action": "referenceBrowse"})");
    f.chooser.complete (files.folderNamedWav);
    EXPECT_EQ (f.loads.size(), 1u);

    // A completion after the editor has gone does nothing.
    (void) f.request (R"({"action": "referenceBrowse"})");
    // Moved out so that the test holds the callback itself and can call it after the editor has
    // been destroyed, as a slow dialog might.
    auto late = std::move (f.chooser.completion);
    f.editor.reset();
    late (files.wav);
    // The alert's callback, made for the same editor, must cope with its absence too.
    completion (1);
    EXPECT_EQ (f.loads.size(), 1u);
}

//==============================================================================
TEST (ProductEditorKeys, TheViewIsToldWhetherEscapeIsThePluginsAndEscapeClosesTheBrowser)
{
    EditorFixture f;
    auto& gui = f.processor->getProductState().gui;
    // The view is told at least once on opening, before any state has changed, so it never has to
    // assume who owns the key.
    ASSERT_FALSE (f.view.escapeClaims.empty());
    EXPECT_FALSE (f.view.escapeClaims.back());

    gui.setDynamicStateValue ("preset_browser_open", true);
    EXPECT_TRUE (f.view.escapeClaims.back());
    const auto pushes = f.view.escapeClaims.size();
    gui.setDynamicStateValue ("other", 1);
    // A change to an unrelated value sends no further claim; only the browser's state matters
    // here.
    EXPECT_EQ (f.view.escapeClaims.size(), pushes);

    f.viewObject->escapeClaimed();
    // Escape does not close the browser directly: the page gets an event and does the closing.
    EXPECT_EQ (f.eventCount ("closePresetBrowser"), 1);

    // The page closed it meanwhile: a late Escape closes nothing.
    gui.setDynamicStateValue ("preset_browser_open", false);
    EXPECT_FALSE (f.view.escapeClaims.back());
    f.viewObject->escapeClaimed();
    EXPECT_EQ (f.eventCount ("closePresetBrowser"), 1);

    gui.setDynamicStateValue ("keyboard_capture", true);
    EXPECT_TRUE (f.editor->isKeyboardCaptured());
    // Any value other than the boolean true releases the keyboard, so a wrong type cannot leave it
    // captured.
    gui.setDynamicStateValue ("keyboard_capture", "yes");
    EXPECT_FALSE (f.editor->isKeyboardCaptured());

    // Keys that reach the window go on to the host.
    EXPECT_FALSE (f.editor->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_FALSE (f.editor->getWantsKeyboardFocus());
}

//==============================================================================
TEST (ProductEditorClosing, ClosingWhileComparingWithADialogAndAHoverClearsEverything)
{
    EditorFixture f;
    DropFiles files;
    auto& p = *f.processor;
    (void) f.request (R"({"action": "configureReference", "enabled": true})");
    (void) f.request (R"({"action": "referenceCompare", "enabled": true})");
    (void) f.request (R"({"action": "referenceBrowse"})");
    // Installed here so that closing has a drop target to remove.
    f.web().installWebViewFileDrop();
    EXPECT_EQ (f.web().getDropGlue().fileDragMoved (juce::StringArray (files.wav.getFullPathName()), {}), Answer::accept);
    // Guards the test's meaning: without it, comparing might be off at the end simply because it
    // had never started.
    ASSERT_TRUE (p.getReferenceAudio().comparing);
    (void) f.takeFrames();

    // The view outlives the editor's host only inside its destructor; the record stays.
    const auto evaluatedBefore = f.view.evaluated.size();
    f.editor.reset();
    std::vector<Miro::Json::Value> frames;
    // Starts at the count taken before closing, so only scripts sent during destruction are looked
    // at. Scripts that hold no frame are passed over.
    for (auto i = evaluatedBefore; i < f.view.evaluated.size(); ++i)
        if (auto frame = t2test::frameOf (f.view.evaluated[i]); frame.isObject())
            frames.push_back (frame);
    EXPECT_EQ (flagsOf (EditorFixture::membersOf (frames, "referenceDropHovered")), std::vector<bool> { false });
    EXPECT_EQ (f.view.dropTarget, nullptr);
    EXPECT_FALSE (p.getReferenceAudio().comparing);
    EXPECT_FALSE (p.getIoSpectrumAnalyser()->isThreadRunning());
    EXPECT_FALSE (p.getReferenceSpectrumAnalyser()->isThreadRunning());
    EXPECT_FALSE (p.getSaturationAnalyser()->isThreadRunning());
    // The tonal response must be gone altogether, not merely stopped, and its thread with it.
    EXPECT_EQ (p.getTonalResponse(), nullptr);
    // Linux keeps only the first 15 characters of a thread name, which is why the text breaks off
    // after "r".
    EXPECT_EQ (t2test::countThreadsNamed ("Tessel2 tonal r"), 0);
}

} // namespace web_editor_test
