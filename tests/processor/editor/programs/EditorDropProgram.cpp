// The product's editor with its real web view on a desktop window under a virtual X server:
// reference files dragged over the page by a synthetic XDND source, as a file manager drags them.
// The helper program's path comes in T2_WEBVIEW_HELPER. Run by CTest through xvfb-run.

#include "editor/webview/WebView.h"
#include "tests/editor/webview/programs/XdndSource.h"
#include "tests/processor/editor/EditorTestFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace
{
constexpr auto patience = std::chrono::seconds (30);

juce::String helperPath()
{
    const char* value = std::getenv ("T2_WEBVIEW_HELPER");
    return value != nullptr ? juce::String (value) : juce::String();
}

/** An editor over a prepared processor in a desktop window, with the product's page in the real
    web view; loads are recorded instead of made. */
struct ShownEditor
{
    ShownEditor()
    {
        processor = t2test::makeProcessor (std::make_shared<t2test::TestChainFactory>());
        processor->testHooks.configureWebHost = [this] (Tessel2::WebHostServices& host) {
            host.services.flags = [] (const std::string&) { return false; };
            host.services.log = [] (const juce::String&) {};
            host.services.makeView = [] (const semacro::WebViewOptions& options) {
                return semacro::BrowserView::makeWebView (options.withHelperExecutable (juce::File (helperPath())));
            };
            host.loadReference = [this] (const juce::File& file, bool restore) { loads.push_back ({ file.getFullPathName(), restore }); };
        };
        processor->prepareToPlay (48000.0, 512);
        editor = t2test::openEditor (*processor);
        window.setOpaque (true);
        window.setBounds (40, 30, 640, 420);
        window.addAndMakeVisible (*editor);
        editor->setBounds (window.getLocalBounds());
        window.addToDesktop (0);
        window.setVisible (true);
    }

    ~ShownEditor()
    {
        editor.reset();
        window.removeFromDesktop();
        processor.reset();
    }

    semacro::WebView& view() { return dynamic_cast<semacro::WebView&> (editor->getWebEditor().getHost().browser.getView().getComponent()); }

    juce::var valueOf (const juce::String& script)
    {
        std::optional<juce::var> value;
        view().evaluateJavascript (script, [&] (const semacro::WebView::EvaluationResult& result) {
            value = result.getResult() != nullptr ? *result.getResult() : juce::var ("error: " + *result.getError());
        });
        EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return value.has_value(); }, patience)) << script;
        return value.value_or (juce::var());
    }

    /** What the host frames last said of the hover; void before any frame said it. */
    juce::var hovered() { return valueOf ("window.stateFromHost ? window.stateFromHost.referenceDropHovered : null"); }

    void request (const std::string& json)
    {
        semacro::ReqInfo info;
        info.request = Miro::Json::parse (json);
        editor->getWebEditor().getHost().handleRequestSafely (info);
    }

    std::unique_ptr<Tessel2::Processor> processor;
    std::unique_ptr<Tessel2::Editor> editor;
    juce::Component window;
    std::vector<t2test::LoadRecord> loads;
};

std::string uriOf (const juce::File& file) { return juce::URL (file).toString (false).toStdString(); }

/** Drags the URI list over the page and waits for the answer; drops it or leaves. */
bool dragOver (ShownEditor& shown, const std::string& uris, bool dropIt, bool& accepted)
{
    t2test::XdndSource source (uris);
    const auto page = shown.view().getPageWindowId();
    if (! source.isOpen() || page == 0 || ! source.isAware (page))
        return false;
    int rootX = 0, rootY = 0;
    if (! source.rootPosition (page, rootX, rootY))
        return false;
    source.enter (page);
    source.moveTo (rootX + 100, rootY + 80);
    if (! t2test::runMessageLoopUntil ([&] { source.poll(); return source.statusCount() > 0; }, patience))
        return false;
    accepted = source.lastStatusAccepted();
    if (dropIt)
    {
        source.drop();
        return t2test::runMessageLoopUntil ([&] { source.poll(); return source.isFinished(); }, patience);
    }
    source.leave();
    t2test::runMessageLoopFor (std::chrono::milliseconds (200));
    return true;
}
} // namespace

TEST (EditorDrops, ReferenceFilesDraggedOverThePage)
{
    ASSERT_TRUE (juce::File (helperPath()).existsAsFile()) << "T2_WEBVIEW_HELPER does not name the helper program";
    t2test::XdndSource::ignoreXErrorsInThisProcess();
    t2test::TemporaryFolder folder;
    const juce::File root (juce::String (folder.path().string()));
    const auto wav = root.getChildFile ("one.wav");
    const auto other = root.getChildFile ("two.wav");
    const auto text = root.getChildFile ("notes.txt");
    const auto sub = root.getChildFile ("folder.wav");
    t2test::writeWav (wav, 0.1);
    t2test::writeWav (other, 0.1);
    ASSERT_TRUE (text.replaceWithText ("text"));
    ASSERT_TRUE (sub.createDirectory());

    ShownEditor shown;
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] {
        return shown.editor->getWebEditor().getHost().browser.loaded && shown.view().getPageWindowId() != 0
               && shown.editor->getWebEditor().getDropGlue().isInstalled();
    }, patience));
    const auto address = shown.valueOf ("location.href").toString();
    shown.request (R"({"action": "configureReference", "enabled": true})");

    // One WAV: the hover shows, goes on leaving, and a drop loads the file.
    bool accepted = false;
    {
        t2test::XdndSource source (uriOf (wav));
        const auto page = shown.view().getPageWindowId();
        ASSERT_TRUE (source.isAware (page));
        int rootX = 0, rootY = 0;
        ASSERT_TRUE (source.rootPosition (page, rootX, rootY));
        source.enter (page);
        source.moveTo (rootX + 100, rootY + 80);
        ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { source.poll(); return source.statusCount() > 0; }, patience));
        EXPECT_TRUE (source.lastStatusAccepted());
        EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return shown.hovered() == juce::var (true); }, patience));
        source.leave();
        EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { source.poll(); return shown.hovered() == juce::var (false); }, patience));
    }
    ASSERT_TRUE (dragOver (shown, uriOf (wav), true, accepted));
    EXPECT_TRUE (accepted);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return ! shown.loads.empty(); }, patience));
    EXPECT_EQ (shown.loads[0].path, wav.getFullPathName());
    EXPECT_FALSE (shown.loads[0].restoreSelection);
    EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return shown.hovered() == juce::var (false); }, patience));

    // Two files, a folder, a text file: refused, no hover, nothing loads.
    for (const auto& uris : { uriOf (wav) + "\r\n" + uriOf (other), uriOf (sub), uriOf (text) })
    {
        SCOPED_TRACE (uris);
        ASSERT_TRUE (dragOver (shown, uris, true, accepted));
        EXPECT_FALSE (accepted);
        EXPECT_EQ (shown.hovered(), juce::var (false));
    }
    t2test::runMessageLoopFor (std::chrono::milliseconds (200));
    EXPECT_EQ (shown.loads.size(), 1u);

    // Panel off: the drop goes the page's road, whose report the editor ignores.
    shown.request (R"({"action": "configureReference", "enabled": false})");
    ASSERT_TRUE (dragOver (shown, uriOf (wav), true, accepted));
    t2test::runMessageLoopFor (std::chrono::milliseconds (300));
    EXPECT_EQ (shown.loads.size(), 1u);

    // The page never navigated.
    EXPECT_EQ (shown.valueOf ("location.href").toString(), address);
}
