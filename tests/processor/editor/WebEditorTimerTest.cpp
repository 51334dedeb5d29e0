// The product editor's 16 ms tick over a prepared processor with a recording web view: the
// state publisher's parameter values and "telemetry" frames as the page receives them, paced by
// its acknowledgements, and the missing-reference prompt with the editor's own file dialog.

#include "tests/processor/editor/EditorTestFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace web_editor_timer_test
{

namespace
{
using t2test::EditorFixture;

void tick (EditorFixture& f) { f.web().getStatePublisher().tick(); }

/** Blocks of a 1 kHz sine at -6 dBFS, as the host's audio thread would hand them over. */
void feed (Tessel2::Processor& p, int blocks)
{
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    static std::int64_t done = 0;
    for (int b = 0; b < blocks; ++b, done += 512)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (ch, i, 0.5f * static_cast<float> (std::sin (2.0 * M_PI * 1000.0 * static_cast<double> (done + i) / 48000.0)));
        p.processBlock (buffer, midi);
    }
}

/** The "telemetry" descriptors the page was announced in these frames. */
std::vector<Miro::Json::Value> telemetryDescriptors (const std::vector<Miro::Json::Value>& frames)
{
    std::vector<Miro::Json::Value> found;
    for (const auto& list : EditorFixture::membersOf (frames, "binaryFrames"))
        for (const auto& d : list.asArray())
            if (d.at ("channel").asString() == "telemetry")
                found.push_back (d);
    return found;
}

const Miro::Json::Value& stateFrameOf (const Miro::Json::Value& descriptor) { return descriptor.at ("metadata").at ("frame"); }

std::string referenceStatus (Tessel2::ReferenceAudio& reference)
{
    std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    const auto status = reference.statusSnapshot (none);
    return status ? status->at ("status").asString() : std::string();
}

/** Starts loading a file that does not exist and waits until the reference reports it missing. */
bool loadMissing (Tessel2::Processor& p, const juce::String& path)
{
    auto& reference = p.getReferenceAudio();
    reference.loadFile (juce::File (path), true);
    return t2test::waitUntil ([&] { return referenceStatus (reference) == "missing"; }, std::chrono::seconds (10));
}
} // namespace

TEST (ProductEditorTimer, TelemetryFramesReachThePageOneAtATimeAsItAcknowledgesThem)
{
    EditorFixture f;
    auto& p = *f.processor;
    ASSERT_TRUE (t2test::waitForAllChains (p));
    (void) f.request (R"({"action": "renderingStarted"})");
    feed (p, 8);
    (void) f.takeFrames();

    // The first tick sends every parameter value, then the first frame, with the reference
    // status, the readiness flags and the meter readouts of the audio so far.
    tick (f);
    auto frames = f.takeFrames();
    auto params = EditorFixture::membersOf (frames, "paramValues");
    ASSERT_EQ (params.size(), 1u);
    EXPECT_EQ (params[0].asObject().size(), p.parameterIdMap.size());
    auto announced = telemetryDescriptors (frames);
    ASSERT_EQ (announced.size(), 1u);
    EXPECT_EQ (announced[0].at ("revision").asInt64(), 1);
    {
        const auto& frame = stateFrameOf (announced[0]);
        EXPECT_NE (frame.find ("referenceAudio"), nullptr);
        EXPECT_EQ (frame.at ("referenceComparing").asBool(), false);
        EXPECT_EQ (frame.at ("chainSwitchingReady").asBool(), true);
        EXPECT_EQ (frame.at ("meterTelemetryRevision").asInt64(), 1);
    }

    // Not yet acknowledged: later ticks only fold the meters in.
    feed (p, 2);
    tick (f);
    frames = f.takeFrames();
    EXPECT_TRUE (telemetryDescriptors (frames).empty());
    EXPECT_TRUE (EditorFixture::membersOf (frames, "paramValues").empty());
    EXPECT_TRUE (f.web().getStatePublisher().getHeldMeter().valid);

    // "resetMetering" drops what was held.
    (void) f.request (R"({"action": "resetMetering"})");
    EXPECT_FALSE (f.web().getStatePublisher().getHeldMeter().valid);

    // Acknowledged, the next tick publishes again; the unchanged status is not sent again.
    (void) f.request (R"({"action": "ackBinaryFrame", "channel": "telemetry", "revision": 1})");
    tick (f);
    announced = telemetryDescriptors (f.takeFrames());
    ASSERT_EQ (announced.size(), 1u);
    EXPECT_EQ (announced[0].at ("revision").asInt64(), 2);
    EXPECT_EQ (stateFrameOf (announced[0]).find ("referenceAudio"), nullptr);

    // A page reload: every value again, the held readouts go, and the next frame carries the
    // reference status again.
    feed (p, 2);
    tick (f); // unacknowledged: folds only
    ASSERT_TRUE (f.web().getStatePublisher().getHeldMeter().valid);
    f.viewObject->pageFinished ("tessel2://app/index.html");
    EXPECT_FALSE (f.web().getStatePublisher().getHeldMeter().valid);
    (void) f.request (R"({"action": "ackBinaryFrame", "channel": "telemetry", "revision": 2})");
    (void) f.takeFrames();
    tick (f);
    frames = f.takeFrames();
    params = EditorFixture::membersOf (frames, "paramValues");
    ASSERT_EQ (params.size(), 1u);
    EXPECT_EQ (params[0].asObject().size(), p.parameterIdMap.size());
    announced = telemetryDescriptors (frames);
    ASSERT_EQ (announced.size(), 1u);
    EXPECT_NE (stateFrameOf (announced[0]).find ("referenceAudio"), nullptr);
}

TEST (ProductEditorTimer, AHiddenPageGetsNoFramesAndThePromptWaitsForTheEditorToShow)
{
    EditorFixture f;
    auto& p = *f.processor;
    (void) f.request (R"({"action": "renderingStarted"})");
    const juce::String missing = "/t2-no-such-folder/masters/song.wav";
    ASSERT_TRUE (loadMissing (p, missing));

    // Not showing: no prompt, no frames, and the missing path is kept.
    f.web().setShowingForTest (false);
    (void) f.takeFrames();
    tick (f);
    EXPECT_TRUE (f.alerts.empty());
    EXPECT_TRUE (telemetryDescriptors (f.takeFrames()).empty());
    EXPECT_EQ (referenceStatus (p.getReferenceAudio()), "missing");

    // Shown again: one prompt, and the reference is dropped at once.
    f.web().setShowingForTest (true);
    tick (f);
    tick (f);
    ASSERT_EQ (f.alerts.size(), 1u);
    const auto& options = f.alerts[0].options;
    EXPECT_EQ (options.getTitle(), "Reference file missing");
    EXPECT_EQ (options.getMessage(), "Locate song.wav? Otherwise this reference will be removed from the session.");
    ASSERT_EQ (options.getNumButtons(), 2);
    EXPECT_EQ (options.getButtonText (0), juce::String (juce::CharPointer_UTF8 ("Locate\xe2\x80\xa6")));
    EXPECT_EQ (options.getButtonText (1), "Remove reference");
    EXPECT_EQ (options.getAssociatedComponent(), &f.web());
    EXPECT_EQ (referenceStatus (p.getReferenceAudio()), "empty");

    // "Remove reference" does nothing further; "Locate…" opens the editor's dialog for the file.
    f.alerts[0].done (0);
    EXPECT_EQ (f.chooser.made, 0);
    f.alerts[0].done (1);
    EXPECT_EQ (f.chooser.made, 1);
    EXPECT_EQ (f.chooser.title, "Locate missing reference: song.wav");
    f.chooser.complete (juce::File());

    // An answer that comes after the editor has gone changes nothing.
    ASSERT_TRUE (loadMissing (p, "/t2-no-such-folder/other.wav"));
    tick (f);
    ASSERT_EQ (f.alerts.size(), 2u);
    auto late = f.alerts[1].done;
    f.editor.reset();
    late (1);
    EXPECT_EQ (f.chooser.made, 1);
}

} // namespace web_editor_timer_test
