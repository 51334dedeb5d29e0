#pragma once

// A product editor over a prepared processor, with a web view, a file dialog and a reference
// loader of the tests' own: the view records what the page is sent and which drop target and
// Escape claim it holds, the dialog waits for the test to complete it, and the loader records
// what would be loaded.

#include "editor/host/HostFrameMergeScript.h"
#include "runtime/json/Json.h"
#include "tests/processor/lifecycle/EditorTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace t2test
{
struct ViewRecord
{
    std::vector<juce::String> evaluated;
    semacro::WebViewDropTarget* dropTarget = nullptr;
    std::vector<bool> escapeClaims;
};

class RecordingView final : public semacro::BrowserView
{
public:
    explicit RecordingView (ViewRecord& r) : record (r) {}
    juce::Component& getComponent() override { return component; }
    void goToURL (const juce::String&) override {}
    void evaluateJavascript (const juce::String& script) override { record.evaluated.push_back (script); }
    void setKeyboardCapture (bool) override {}
    void grabKeyboardFocus() override {}
    void giveAwayKeyboardFocus() override {}
    bool setFileDropTarget (semacro::WebViewDropTarget* target) override
    {
        record.dropTarget = target;
        return true;
    }
    void setEscapeClaimed (bool claimed) override { record.escapeClaims.push_back (claimed); }

    juce::Component component;
    ViewRecord& record;
};

struct ChooserRecord
{
    int made = 0;
    juce::String title;
    juce::File initial;
    juce::String patterns;
    Tessel2::ReferenceChooser::Completion completion;

    /** Completes the open dialog (a copy: the editor frees the dialog from inside it). */
    void complete (const juce::File& chosen)
    {
        auto done = std::move (completion);
        completion = nullptr;
        ASSERT_TRUE (done != nullptr);
        done (chosen);
    }
};

class FakeChooser final : public Tessel2::ReferenceChooser
{
public:
    explicit FakeChooser (ChooserRecord& r) : record (r) {}
    void launch (Completion completion) override { record.completion = std::move (completion); }
    ChooserRecord& record;
};

/** An alert the editor would have shown, with its completion. */
struct AlertRecord
{
    juce::MessageBoxOptions options;
    std::function<void (int result)> done;
};

struct LoadRecord
{
    juce::String path;
    bool restoreSelection = false;
};

/** The frame a host-frame script carries, read back from its single-quoted literal; null for
    any other script. */
inline Miro::Json::Value frameOf (const juce::String& script)
{
    const auto text = script.toStdString();
    if (! script.startsWith (semacro::hostFrameMergeScript))
        return {};
    const std::string open = "(JSON.parse('";
    const auto start = text.find (open);
    if (start == std::string::npos)
        return {};
    std::string literal;
    for (auto i = start + open.size(); i < text.size() && text[i] != '\''; ++i)
    {
        if (text[i] == '\\' && i + 1 < text.size())
        {
            const char next = text[++i];
            literal += next == 'r' ? '\r' : next;
            continue;
        }
        literal += text[i];
    }
    return Miro::Json::parse (literal);
}

/** The event id of an event script; empty for any other script. */
inline juce::String eventOf (const juce::String& script)
{
    const juce::String prefix = "window.__JUCE__.backend.emitByBackend(\"";
    if (! script.startsWith (prefix))
        return {};
    return script.substring (prefix.length()).upToFirstOccurrenceOf ("\"", false, false);
}

class EditorFixture
{
public:
    explicit EditorFixture (bool prepare = true)
    {
        processor = makeProcessor (std::make_shared<TestChainFactory>());
        processor->testHooks.configureWebHost = [this] (Tessel2::WebHostServices& host) {
            host.services.flags = [this] (const std::string& name) { return flags.count (name) != 0; };
            host.services.makeView = [this] (const semacro::WebViewOptions&) {
                auto made = std::make_unique<RecordingView> (view);
                viewObject = made.get();
                return made;
            };
            host.services.log = [this] (const juce::String& line) { logLines.push_back (line); };
            host.loadReference = [this] (const juce::File& file, bool restore) {
                loads.push_back ({ file.getFullPathName(), restore });
            };
            host.makeReferenceChooser = [this] (const juce::String& title, const juce::File& initial, const juce::String& patterns) {
                ++chooser.made;
                chooser.title = title;
                chooser.initial = initial;
                chooser.patterns = patterns;
                return std::make_unique<FakeChooser> (chooser);
            };
            host.showAlert = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> done) {
                alerts.push_back ({ options, std::move (done) });
            };
        };
        if (prepare)
            processor->prepareToPlay (48000.0, 512);
        editor = openEditor (*processor);
        EXPECT_NE (editor, nullptr);
        web().setShowingForTest (true);
        // The page has loaded: the browser sends what it queued, and the host's state reset
        // resends the editor state.
        viewObject->pageFinished ("tessel2://app/index.html");
    }

    ~EditorFixture()
    {
        editor.reset();
        processor.reset();
    }

    Tessel2::WebEditor& web() { return editor->getWebEditor(); }

    /** Runs a page request through the host as the page's bridge does; returns its answer. */
    Miro::Json::Value request (const std::string& json)
    {
        semacro::ReqInfo info;
        info.request = Miro::Json::parse (json);
        web().getHost().handleRequestSafely (info);
        return info.result;
    }

    /** The host frames the page was sent since the last call. */
    std::vector<Miro::Json::Value> takeFrames()
    {
        std::vector<Miro::Json::Value> frames;
        for (; scriptsRead < view.evaluated.size(); ++scriptsRead)
            if (auto frame = frameOf (view.evaluated[scriptsRead]); frame.isObject())
                frames.push_back (std::move (frame));
        return frames;
    }

    /** The values of one member across frames, in order. */
    static std::vector<Miro::Json::Value> membersOf (const std::vector<Miro::Json::Value>& frames, const char* key)
    {
        std::vector<Miro::Json::Value> values;
        for (const auto& frame : frames)
            if (const auto* member = frame.find (key))
                values.push_back (*member);
        return values;
    }

    /** How many "key" events the page got. */
    int eventCount (const char* id) const
    {
        int count = 0;
        for (const auto& script : view.evaluated)
            count += eventOf (script) == id ? 1 : 0;
        return count;
    }

    std::set<std::string> flags;
    ViewRecord view;
    RecordingView* viewObject = nullptr;
    std::vector<juce::String> logLines;
    std::vector<LoadRecord> loads;
    ChooserRecord chooser;
    std::vector<AlertRecord> alerts;
    std::size_t scriptsRead = 0;
    std::unique_ptr<Tessel2::Processor> processor;
    std::unique_ptr<Tessel2::Editor> editor;
};

/** Writes a stereo 16-bit WAV file of `seconds` of a quiet sine. */
inline void writeWav (const juce::File& file, double seconds, double rate = 48000.0)
{
    juce::WavAudioFormat format;
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    ASSERT_NE (stream, nullptr);
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, 2, 16, {}, 0));
    ASSERT_NE (writer, nullptr);
    (void) stream.release();
    const int frames = static_cast<int> (seconds * rate);
    juce::AudioBuffer<float> buffer (2, frames);
    for (int i = 0; i < frames; ++i)
        buffer.setSample (0, i, 0.1f * std::sin (0.05f * static_cast<float> (i)));
    buffer.copyFrom (1, 0, buffer, 0, 0, frames);
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, frames));
}
} // namespace t2test
