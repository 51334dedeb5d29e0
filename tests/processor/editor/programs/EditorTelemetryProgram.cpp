// The product's editor from createEditor in a desktop window under a virtual X server, with the
// product's page in the real web view, over a prepared processor with the product's chains that
// a thread of the test feeds with a -6 dBFS 1 kHz sine in 512-sample blocks at the pace of real
// time (the host's audio thread; nothing else would process here). The editor's timer publishes
// "telemetry" frames and the page fetches and acknowledges them: over 5 s every published
// revision is acknowledged exactly once, none later than 2000 ms after it was announced.
// The helper program's path comes in T2_WEBVIEW_HELPER. Run by CTest through xvfb-run.

#include "editor/webview/WebView.h"
#include "tests/processor/editor/EditorTestFixture.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace
{
// A bare virtual X server has no window manager, so some of the properties JUCE sets on its
// windows name atoms that do not exist there; the default handler would end the program.
int ignoreXError (Display*, XErrorEvent*) { return 0; }
[[maybe_unused]] const auto xErrorsIgnored = XSetErrorHandler (&ignoreXError);

using Clock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds (30);
constexpr auto observed = std::chrono::seconds (5);
constexpr auto ackLimit = std::chrono::milliseconds (2000);
constexpr double rate = 48000.0;
constexpr int block = 512;

juce::String helperPath()
{
    const char* value = std::getenv ("T2_WEBVIEW_HELPER");
    return value != nullptr ? juce::String (value) : juce::String();
}

/** What the page was told of the "telemetry" channel and what it answered, by revision. */
struct ChannelLog
{
    struct Entry
    {
        Clock::time_point announced {};
        int announcements = 0;
        Clock::time_point acknowledged {};
        int acknowledgements = 0;
    };

    void announce (std::int64_t revision, const Miro::Json::Value& stateFrame)
    {
        const std::scoped_lock lock (mutex);
        auto& e = entries[revision];
        if (e.announcements++ == 0)
            e.announced = Clock::now();
        if (stateFrame.find ("meterTelemetryRevision") != nullptr)
            lastMeterFrame = stateFrame;
    }
    void acknowledge (std::int64_t revision)
    {
        const std::scoped_lock lock (mutex);
        auto& e = entries[revision];
        if (e.acknowledgements++ == 0)
            e.acknowledged = Clock::now();
    }
    std::map<std::int64_t, Entry> copy()
    {
        const std::scoped_lock lock (mutex);
        return entries;
    }

    Miro::Json::Value meterFrame()
    {
        const std::scoped_lock lock (mutex);
        return lastMeterFrame;
    }

    std::mutex mutex;
    std::map<std::int64_t, Entry> entries;
    /** The state members of the last frame with meter readouts. */
    Miro::Json::Value lastMeterFrame;
};

/** The options again, with the page's "sendCommand" seen on its way to the host. */
semacro::WebViewOptions watchedOptions (const semacro::WebViewOptions& options, ChannelLog& log)
{
    auto watched = semacro::WebViewOptions().withNativeIntegrationEnabled (options.isNativeIntegrationEnabled());
    for (const auto& script : options.getUserScripts())
        watched = watched.withUserScript (script);
    for (const auto& [name, function] : options.getNativeFunctions())
    {
        if (name.toString() != "sendCommand")
        {
            watched = watched.withNativeFunction (name, function);
            continue;
        }
        watched = watched.withNativeFunction (name, [&log, function] (const juce::Array<juce::var>& arguments,
                                                                      semacro::WebViewOptions::NativeFunctionCompletion done) {
            if (! arguments.isEmpty())
            {
                const auto& request = arguments.getReference (0);
                if (request["action"].toString() == "ackBinaryFrame" && request["channel"].toString() == "telemetry")
                    log.acknowledge (static_cast<juce::int64> (request["revision"]));
            }
            function (arguments, std::move (done));
        });
    }
    for (const auto& [id, listener] : options.getEventListeners())
        watched = watched.withEventListener (id, listener);
    watched = watched.withResourceProvider (options.getResourceProvider(), options.getAllowedOrigin());
    for (const auto& server : options.getDevelopmentServers())
        watched = watched.withDevelopmentServer (server);
    return watched.withHelperExecutable (juce::File (helperPath()));
}

/** The product's web view, which notes every "telemetry" descriptor a host frame announces. */
class WatchedView final : public semacro::BrowserView
{
public:
    WatchedView (const semacro::WebViewOptions& options, ChannelLog& l)
        : log (l),
          view (semacro::BrowserView::makeWebView (watchedOptions (options, l)))
    {
        view->pageFinished = [this] (const juce::String& address) {
            if (pageFinished)
                pageFinished (address);
        };
        view->networkError = [this] (const juce::String& text) { return networkError ? networkError (text) : false; };
        view->escapeClaimed = [this] {
            if (escapeClaimed)
                escapeClaimed();
        };
    }

    juce::Component& getComponent() override { return view->getComponent(); }
    void goToURL (const juce::String& url) override { view->goToURL (url); }
    void evaluateJavascript (const juce::String& script) override
    {
        if (const auto frame = t2test::frameOf (script); frame.isObject())
            if (const auto* list = frame.find ("binaryFrames"); list != nullptr && list->isArray())
                for (const auto& d : list->asArray())
                    if (d.at ("channel").asString() == "telemetry")
                        log.announce (d.at ("revision").asInt64(), d.at ("metadata").at ("frame"));
        view->evaluateJavascript (script);
    }
    void setKeyboardCapture (bool capture) override { view->setKeyboardCapture (capture); }
    void grabKeyboardFocus() override { view->grabKeyboardFocus(); }
    void giveAwayKeyboardFocus() override { view->giveAwayKeyboardFocus(); }
    bool setFileDropTarget (semacro::WebViewDropTarget* target) override { return view->setFileDropTarget (target); }
    void setEscapeClaimed (bool claimed) override { view->setEscapeClaimed (claimed); }

private:
    ChannelLog& log;
    std::unique_ptr<semacro::BrowserView> view;
};

/** The host's audio thread: 512-sample blocks of the sine, each when its time has come. */
class RealTimeAudio
{
public:
    explicit RealTimeAudio (Tessel2::Processor& p) : processor (p), thread ([this] { run(); }) {}
    ~RealTimeAudio()
    {
        stop = true;
        thread.join();
    }

    std::atomic<std::int64_t> blocks { 0 };

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        const float amplitude = std::pow (10.0f, -6.0f / 20.0f);
        auto due = Clock::now();
        for (std::int64_t done = 0; ! stop; done += block)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (ch, i, amplitude * static_cast<float> (std::sin (2.0 * M_PI * 1000.0 * static_cast<double> (done + i) / rate)));
            processor.processBlock (buffer, midi);
            blocks.fetch_add (1);
            due += std::chrono::microseconds (static_cast<std::int64_t> (1.0e6 * block / rate));
            std::this_thread::sleep_until (due);
        }
    }

    Tessel2::Processor& processor;
    std::atomic<bool> stop { false };
    std::thread thread;
};
} // namespace

TEST (EditorTelemetry, EveryPublishedFrameIsAcknowledgedOnceAndWithinTwoSeconds)
{
    ASSERT_TRUE (juce::File (helperPath()).existsAsFile()) << "T2_WEBVIEW_HELPER does not name the helper program";

    ChannelLog log;
    auto processor = std::make_unique<Tessel2::Processor>();
    processor->testHooks.configureWebHost = [&log] (Tessel2::WebHostServices& host) {
        host.services.flags = [] (const std::string&) { return false; };
        host.services.log = [] (const juce::String& line) { std::fprintf (stderr, "%s\n", line.toRawUTF8()); };
        host.services.makeView = [&log] (const semacro::WebViewOptions& options) {
            return std::make_unique<WatchedView> (options, log);
        };
    };
    processor->prepareToPlay (rate, block);
    ASSERT_GT (processor->getPreparationGeneration(), 0u);

    auto editor = t2test::openEditor (*processor);
    ASSERT_NE (editor, nullptr);
    {
        juce::DocumentWindow window ("Tessel2", juce::Colours::black, juce::DocumentWindow::closeButton);
        window.setUsingNativeTitleBar (true);
        window.setContentNonOwned (editor.get(), true);
        window.setVisible (true);
        auto& web = editor->getWebEditor();

        RealTimeAudio audio (*processor);
        const auto loadStarted = Clock::now();
        ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return web.getHost().renderingStarted && ! log.copy().empty(); }, patience))
            << "the page did not start, or no telemetry frame was announced";
        std::printf ("first telemetry frame announced %lld ms after the window showed\n",
                     static_cast<long long> (std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - loadStarted).count()));
        EXPECT_TRUE (web.isPageVisible());
        EXPECT_TRUE (web.isMeteringActive());

        // Five seconds of frames; then the last ones announced get their time to come back.
        t2test::runMessageLoopFor (observed);
        const auto end = Clock::now();
        const auto lastRevision = log.copy().rbegin()->first;
        t2test::runMessageLoopUntil ([&] {
            const auto entries = log.copy();
            for (auto r = entries.begin(); r != entries.end() && r->first <= lastRevision; ++r)
                if (r->second.acknowledgements == 0 && Clock::now() - r->second.announced <= ackLimit)
                    return false;
            return true;
        }, ackLimit + std::chrono::milliseconds (200));

        const auto entries = log.copy();
        const auto first = entries.begin()->first;
        std::int64_t slowest = 0;
        for (std::int64_t revision = first; revision <= lastRevision; ++revision)
        {
            SCOPED_TRACE ("revision " + std::to_string (revision));
            const auto found = entries.find (revision);
            ASSERT_NE (found, entries.end()) << "a revision was never announced";
            const auto& e = found->second;
            EXPECT_EQ (e.acknowledgements, 1);
            EXPECT_EQ (e.announcements, 1) << "announced again: it was overdue";
            if (e.acknowledgements > 0)
            {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (e.acknowledged - e.announced);
                EXPECT_LE (took, ackLimit);
                slowest = std::max<std::int64_t> (slowest, took.count());
            }
        }
        const auto seconds = std::chrono::duration<double> (end - entries.begin()->second.announced).count();
        std::printf ("%lld telemetry frames in %.1f s (%.1f a second), each acknowledged once, the slowest after %lld ms; "
                     "%lld audio blocks processed\n",
                     static_cast<long long> (lastRevision - first + 1), seconds,
                     static_cast<double> (lastRevision - first + 1) / seconds, static_cast<long long> (slowest),
                     static_cast<long long> (audio.blocks.load()));
        // Frames kept coming (the page paces them; the figure above says how fast).
        EXPECT_GE (lastRevision - first + 1, 10);

        // They carry the processor's own readouts of the sine: its peak is the amplitude (a
        // sample falls on every crest), its RMS 3.01 dB below.
        const auto meter = log.meterFrame();
        ASSERT_TRUE (meter.isObject()) << "no frame carried meter readouts";
        EXPECT_NEAR (meter.at ("meterInputPeakDb").asDouble(), -6.0, 0.01);
        EXPECT_NEAR (meter.at ("meterInputRms400Db").asDouble(), -6.0 - 3.0103, 0.05);

        window.clearContentComponent();
    }
    editor.reset();
    processor.reset();
}
