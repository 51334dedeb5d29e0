// The product's editor from createEditor in a desktop window under a virtual X server, with the
// product's page in the real web view, over a prepared processor with the product's chains that
// a thread of the test feeds with a -6 dBFS 1 kHz sine in 512-sample blocks at the pace of real
// time (the host's audio thread; nothing else would process here). The page says
// "renderingStarted" before the host's start-up watchdog would report it missing and no error
// overlay appears; the editor's timer publishes "telemetry" frames and the page fetches and
// acknowledges them: over 5 s every published revision is acknowledged exactly once, none later
// than 2000 ms after it was announced; and a screenshot shows the input meter lit to the row of
// -6 dB. The helper program's path comes in T2_WEBVIEW_HELPER, the screenshot's folder in
// T2_WEBVIEW_OUTPUT. Run by CTest through xvfb-run.

#include "editor/webview/WebView.h"
#include "tests/processor/editor/EditorTestFixture.h"
#include "tests/web/programs/PageScreen.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
// A bare virtual X server has no window manager, so some of the properties JUCE sets on its
// windows name atoms that do not exist there; the default handler would end the program.
int ignoreXError (Display*, XErrorEvent*) { return 0; }
[[maybe_unused]] const auto xErrorsIgnored = XSetErrorHandler (&ignoreXError);

using Clock = std::chrono::steady_clock;
constexpr auto patience = t2test::pagePatience;
constexpr auto observed = std::chrono::seconds (5);
constexpr auto ackLimit = std::chrono::milliseconds (2000);
// The host's start-up watchdog reports a page that has not said "renderingStarted" by then, and
// shows the report as an overlay that much later unless the rendering starts meanwhile.
constexpr auto startupWatchdogDelay = std::chrono::milliseconds (3500);
constexpr auto errorDisplayDelay = std::chrono::milliseconds (1200);
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr double fedLevelDb = -6.0;

juce::String helperPath()
{
    const char* value = std::getenv ("T2_WEBVIEW_HELPER");
    return value != nullptr ? juce::String (value) : juce::String();
}

/** What the page asked of the host ("renderingStarted") and what it was told and answered on the
    "telemetry" channel, by revision. Message thread. */
struct PageLog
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
    void renderingStarted()
    {
        const std::scoped_lock lock (mutex);
        if (! firstRenderingStarted)
            firstRenderingStarted = Clock::now();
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

    std::optional<Clock::time_point> renderingStartedAt()
    {
        const std::scoped_lock lock (mutex);
        return firstRenderingStarted;
    }

    std::mutex mutex;
    std::map<std::int64_t, Entry> entries;
    /** The state members of the last frame with meter readouts. */
    Miro::Json::Value lastMeterFrame;
    /** When the page's first "renderingStarted" reached the host. */
    std::optional<Clock::time_point> firstRenderingStarted;
};

/** The options again, with the page's "sendCommand" seen on its way to the host. */
semacro::WebViewOptions watchedOptions (const semacro::WebViewOptions& options, PageLog& log)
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
                const auto action = request["action"].toString();
                if (action == "ackBinaryFrame" && request["channel"].toString() == "telemetry")
                    log.acknowledge (static_cast<juce::int64> (request["revision"]));
                else if (action == "renderingStarted")
                    log.renderingStarted();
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
    WatchedView (const semacro::WebViewOptions& options, PageLog& l)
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

    /** The real web view, for scripts whose values the test reads. */
    semacro::WebView& page()
    {
        auto* web = dynamic_cast<semacro::WebView*> (&view->getComponent());
        jassert (web != nullptr);
        return *web;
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
    PageLog& log;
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
        const float amplitude = std::pow (10.0f, static_cast<float> (fedLevelDb) / 20.0f);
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

/** Any error the host held for its overlay, pending or shown, noted the moment it appears: the
    overlay may come and go between two looks of a test. */
class OverlayWatch final : private juce::Timer
{
public:
    explicit OverlayWatch (semacro::WebBasedEditor& h) : host (h) { startTimer (10); }
    ~OverlayWatch() override { stopTimer(); }

    /** The first error seen, empty when none was. */
    juce::String seen;
    bool shown = false;

private:
    void timerCallback() override
    {
        if (seen.isEmpty())
            seen = host.shownError.isNotEmpty() ? host.shownError : host.pendingError;
        shown = shown || host.shownError.isNotEmpty();
    }

    semacro::WebBasedEditor& host;
};

/** The prepared processor, its editor in a desktop window and the audio thread, shared by the
    tests in order. */
struct Session
{
    Session()
    {
        processor = std::make_unique<Tessel2::Processor>();
        processor->testHooks.configureWebHost = [this] (Tessel2::WebHostServices& host) {
            host.services.flags = [] (const std::string&) { return false; };
            host.services.log = [] (const juce::String& line) { std::fprintf (stderr, "%s\n", line.toRawUTF8()); };
            host.services.makeView = [this] (const semacro::WebViewOptions& options) {
                auto made = std::make_unique<WatchedView> (options, log);
                view = made.get();
                return made;
            };
        };
        processor->prepareToPlay (rate, block);
        // The editor loads the page and arms the watchdog as it is made: its delay counts from
        // no earlier than this.
        loadStarted = Clock::now();
        editor = t2test::openEditor (*processor);
        if (editor == nullptr || view == nullptr)
            return;
        watch = std::make_unique<OverlayWatch> (web().getHost());
        window = std::make_unique<juce::DocumentWindow> ("Tessel2", juce::Colours::black, juce::DocumentWindow::closeButton);
        window->setUsingNativeTitleBar (true);
        window->setContentNonOwned (editor.get(), true);
        window->setVisible (true);
        shown = Clock::now();
        audio = std::make_unique<RealTimeAudio> (*processor);
    }

    ~Session()
    {
        audio.reset();
        watch.reset();
        if (window != nullptr)
            window->clearContentComponent();
        window.reset();
        editor.reset();
        processor.reset();
    }

    [[nodiscard]] bool ready() const { return processor->getPreparationGeneration() > 0 && editor != nullptr && view != nullptr; }
    Tessel2::WebEditor& web() { return editor->getWebEditor(); }
    semacro::WebBasedEditor& host() { return web().getHost(); }

    PageLog log;
    std::unique_ptr<Tessel2::Processor> processor;
    WatchedView* view = nullptr;
    std::unique_ptr<Tessel2::Editor> editor;
    std::unique_ptr<OverlayWatch> watch;
    std::unique_ptr<juce::DocumentWindow> window;
    std::unique_ptr<RealTimeAudio> audio;
    Clock::time_point loadStarted;
    Clock::time_point shown;
};

Session& session()
{
    static auto* s = new Session();
    return *s;
}

long long millisecondsBetween (Clock::time_point from, Clock::time_point to)
{
    return static_cast<long long> (std::chrono::duration_cast<std::chrono::milliseconds> (to - from).count());
}

class EditorLiveRun : public ::testing::Test
{
protected:
    static void TearDownTestSuite() { delete &session(); }

    void SetUp() override
    {
        ASSERT_TRUE (juce::File (helperPath()).existsAsFile()) << "T2_WEBVIEW_HELPER does not name the helper program";
        ASSERT_TRUE (session().ready()) << "the processor was not prepared or its editor has no web view";
    }
};

TEST_F (EditorLiveRun, EveryPublishedFrameIsAcknowledgedOnceAndWithinTwoSeconds)
{
    auto& s = session();
    auto& log = s.log;
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.host().renderingStarted && ! log.copy().empty(); }, patience))
        << "the page did not start, or no telemetry frame was announced";
    std::printf ("first telemetry frame announced %lld ms after the window showed\n", millisecondsBetween (s.shown, Clock::now()));
    EXPECT_TRUE (s.web().isPageVisible());
    EXPECT_TRUE (s.web().isMeteringActive());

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
                 static_cast<long long> (s.audio->blocks.load()));
    // Frames kept coming (the page paces them; the figure above says how fast).
    EXPECT_GE (lastRevision - first + 1, 10);

    // They carry the processor's own readouts of the sine: its peak is the amplitude (a
    // sample falls on every crest), its RMS 3.01 dB below.
    const auto meter = log.meterFrame();
    ASSERT_TRUE (meter.isObject()) << "no frame carried meter readouts";
    EXPECT_NEAR (meter.at ("meterInputPeakDb").asDouble(), fedLevelDb, 0.01);
    EXPECT_NEAR (meter.at ("meterInputRms400Db").asDouble(), fedLevelDb - 3.0103, 0.05);
}

// The watchdog's delay counts from the page load, which the editor starts as it is made; the
// page's first "renderingStarted" must reach the host within it. Then, past the watchdog and the
// overlay's display delay, the host never held an error for its overlay, hands the whole editor
// to the browser, and the page shows neither a start-up error nor start-up steps.
TEST_F (EditorLiveRun, RenderingStartsWithinTheWatchdogDelayAndNoOverlayAppears)
{
    auto& s = session();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.log.renderingStartedAt().has_value() && s.host().renderingStarted; }, patience))
        << "the page never said renderingStarted";
    const auto took = millisecondsBetween (s.loadStarted, *s.log.renderingStartedAt());
    std::printf ("renderingStarted reached the host %lld ms after the editor was made (the watchdog waits %lld ms)\n", took,
                 static_cast<long long> (startupWatchdogDelay.count()));
    EXPECT_LE (took, startupWatchdogDelay.count());

    const auto pastDisplay = s.loadStarted + startupWatchdogDelay + errorDisplayDelay + std::chrono::milliseconds (300);
    if (Clock::now() < pastDisplay)
        t2test::runMessageLoopFor (std::chrono::duration_cast<std::chrono::milliseconds> (pastDisplay - Clock::now()));
    auto& host = s.host();
    EXPECT_TRUE (s.watch->seen.isEmpty()) << "the host held an error for its overlay: " << s.watch->seen;
    EXPECT_FALSE (s.watch->shown);
    EXPECT_TRUE (host.shownError.isEmpty());
    EXPECT_TRUE (host.lastFrontendIssue.isEmpty()) << "the page reported an error: " << host.lastFrontendIssue;
    EXPECT_EQ (host.browser.getBounds(), host.getLocalBounds()) << "the browser is still parked";
    auto& page = s.view->page();
    EXPECT_EQ (t2test::pageValue (page, "window.__t2Page.renderingAcknowledged === true"), juce::var (true));
    EXPECT_EQ (t2test::pageValue (page, "document.querySelector('.startup-error') === null"), juce::var (true));
    EXPECT_EQ (t2test::pageValue (page, "document.getElementById('overlay').childElementCount"), juce::var (0));
}

// The input meter's bars show each frame's channel peaks, with the held peak ("meterInputPeakDb")
// as a line above them when it is higher. The meter has no fall of its own: the publisher holds
// the largest peaks since the previous frame and the page draws them as they come, so for the
// steady -6 dBFS sine every frame reads -6.0 dB (the first test checks the readout to 0.01 dB).
// The margin, 0.5 dB either side turned into rows by the page's own scale, covers a frame drawn
// while the readouts still settle and the rounding of a level to a pixel row; on the editor's
// bar (106 rows for 60 dB) it holds the -6 dB row and the one above it. Every row above the top
// lit one is unlit, every row below it lit.
TEST_F (EditorLiveRun, AScreenshotShowsTheInputPeakMeterLitToTheRowOfMinusSixDb)
{
    constexpr double ballisticsMarginDb = 0.5;
    auto& s = session();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.host().renderingStarted && s.log.meterFrame().isObject(); }, patience));
    auto& page = s.view->page();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] {
        return t2test::pageValue (page, "Math.abs(Number(window.stateFromHost && window.stateFromHost.meterInputPeakDb) - (" + juce::String (fedLevelDb)
                                            + ")) < " + juce::String (ballisticsMarginDb))
               == juce::var (true);
    }, patience)) << "the page never took a frame with the input peak near " << fedLevelDb << " dB";

    const auto bars = t2test::meterBarsOf (page, "input");
    const int expected = t2test::meterRowOf (page, bars, fedLevelDb);
    const int highest = t2test::meterRowOf (page, bars, fedLevelDb + ballisticsMarginDb);
    const int lowest = t2test::meterRowOf (page, bars, fedLevelDb - ballisticsMarginDb);
    ASSERT_TRUE (bars.top < highest && lowest < bars.bottom) << "the rows " << highest << " .. " << lowest << " are off the bars "
                                                             << bars.top << " .. " << bars.bottom;
    const auto within = [&] (int row) { return row >= highest && row <= lowest; };

    const auto bounds = page.getScreenBounds();
    const auto image = t2test::captureScreenUntil (bounds, t2test::outputFile ("live-input-minus6dB.png"), [&] (const juce::Image& shot) {
        for (const int x : bars.columns)
            if (! within (t2test::topLitRow (shot, x, bars.top, bars.bottom)))
                return false;
        return true;
    });
    ASSERT_TRUE (image.isValid());
    ASSERT_EQ (image.getBounds(), bounds.withZeroOrigin()) << "the web view is not wholly on the screen";
    const auto state = juce::JSON::parse (t2test::pageValue (page, "JSON.stringify({ peak: window.stateFromHost.meterInputPeakDb, "
                                                                   "l: window.stateFromHost.meterInputPeakLDb, r: window.stateFromHost.meterInputPeakRDb, "
                                                                   "truePeak: window.stateFromHost.meterTruePeakEnabled })")
                                              .toString());
    for (const int x : bars.columns)
    {
        SCOPED_TRACE ("column " + std::to_string (x));
        const int lit = t2test::topLitRow (image, x, bars.top, bars.bottom);
        std::printf ("input meter column %d: top lit row %d; -6 dB is row %d, the margin rows %d .. %d (bar rows %d .. %d)\n", x, lit,
                     expected, highest, lowest, bars.top, bars.bottom - 1);
        EXPECT_TRUE (within (lit)) << "top lit row " << lit << ", the scale's " << expected << " for " << fedLevelDb << " dB";
        for (int y = bars.top; y < lit; ++y)
            EXPECT_TRUE (t2test::sameColour (image.getPixelAt (x, y), t2test::meterTrackColour, 6)) << "lit above the level at row " << y;
        for (int y = lit; y < bars.bottom; ++y)
            EXPECT_FALSE (t2test::sameColour (image.getPixelAt (x, y), t2test::meterTrackColour, 6)) << "unlit below the level at row " << y;
    }
    std::printf ("the page's state at the screenshot: input peak %s dB, left %s dB, right %s dB, true peak shown: %s\n",
                 state["peak"].toString().toRawUTF8(), state["l"].toString().toRawUTF8(), state["r"].toString().toRawUTF8(),
                 static_cast<bool> (state["truePeak"]) ? "yes" : "no");
}
} // namespace
