// The page in the real web view, in a window under a virtual X server: the web editor host
// shows the embedded page for a real Tessel2::Processor (no product editor exists, so nothing
// else publishes), and the test drives it with the X server's own pointer. Run by CTest through
// xvfb-run; the helper program's path comes in T2_WEBVIEW_HELPER, the pixel checks shared with
// the Chromium test in T2_PIXEL_CHECKS, the screenshot's folder in T2_WEBVIEW_OUTPUT, and the
// fixture folder of the page's tests (the telemetry frames page_fixtures writes) in
// T2_PAGE_FIXTURES.

#include "editor/host/WebBasedEditor.h"
#include "editor/webview/WebView.h"
#include "plugin/base/SoundEngineeringPlugin.h"
#include "runtime/json/JsonReader.h"
#include "tests/support/TestSupport.h"
#include "tests/web/programs/PageScreen.h"
#include "tests/web/programs/XPointer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <X11/Xlib.h>

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{
// A bare virtual X server has no window manager, so some of the properties JUCE sets on its
// windows name atoms that do not exist there; the default handler would end the program.
int ignoreXError (Display*, XErrorEvent*) { return 0; }
[[maybe_unused]] const auto xErrorsIgnored = XSetErrorHandler (&ignoreXError);

constexpr auto patience = t2test::pagePatience;
// The host's start-up watchdog reports a page that has not said "renderingStarted" by then.
constexpr auto startupWatchdogDelay = std::chrono::milliseconds (3500);
constexpr int width = 1000, height = 600;
const juce::Point<int> windowPosition { 20, 20 };

juce::String env (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String (value) : juce::String();
}

/** The product's web view, which also tells when native code acknowledged the page's
    "renderingStarted" and can give the value of a script. */
class PageView final : public semacro::BrowserView
{
public:
    explicit PageView (const semacro::WebViewOptions& options)
        : view (options.withHelperExecutable (juce::File (env ("T2_WEBVIEW_HELPER"))), *this)
    {
    }

    juce::Component& getComponent() override { return view; }
    void goToURL (const juce::String& url) override { view.goToURL (url); }
    void evaluateJavascript (const juce::String& script) override
    {
        if (! acknowledged && script.contains ("\"acknowledgeRenderingStarted\""))
        {
            acknowledged = true;
            acknowledgedAt = std::chrono::steady_clock::now();
        }
        view.evaluateJavascript (script);
    }
    void setKeyboardCapture (bool capture) override
    {
        view.setWantsKeyboardFocus (capture);
        view.setMouseClickGrabsKeyboardFocus (capture);
    }
    void grabKeyboardFocus() override { view.grabKeyboardFocus(); }
    void giveAwayKeyboardFocus() override { view.giveAwayKeyboardFocus(); }

    juce::var valueOf (const juce::String& script) { return t2test::pageValue (view, script); }

    class View final : public semacro::WebView
    {
    public:
        View (const semacro::WebViewOptions& options, PageView& o) : semacro::WebView (options), owner (o) {}
        void pageFinishedLoading (const juce::String& url) override
        {
            if (owner.pageFinished)
                owner.pageFinished (url);
        }
        bool pageLoadHadNetworkError (const juce::String& text) override
        {
            return owner.networkError ? owner.networkError (text) : false;
        }
        PageView& owner;
    };

    View view;
    bool acknowledged = false;
    std::chrono::steady_clock::time_point acknowledgedAt;
};

/** One processor and its page in a desktop window, shared by the tests in order. */
struct Session
{
    Session()
    {
        processor.reset (createPluginFilter());
        plugin = dynamic_cast<core::SoundEngineeringPlugin*> (processor.get());
        semacro::WebBasedEditor::Services services;
        services.makeView = [this] (const semacro::WebViewOptions& options) {
            auto made = std::make_unique<PageView> (options);
            view = made.get();
            return made;
        };
        host = std::make_unique<semacro::WebBasedEditor> (*plugin, std::move (services));
        window.setOpaque (true);
        window.setBounds (windowPosition.x, windowPosition.y, width, height);
        window.addAndMakeVisible (*host);
        host->setBounds (0, 0, width, height);
        window.addToDesktop (0);
        window.setVisible (true);
        loadStarted = std::chrono::steady_clock::now();
        host->loadPage();
    }

    ~Session()
    {
        host.reset();
        window.removeFromDesktop();
        processor.reset();
    }

    juce::RangedAudioParameter& parameter (const juce::String& id)
    {
        for (auto* p : processor->getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p); ranged != nullptr && ranged->getParameterID() == id)
                return *ranged;
        throw std::runtime_error ("No parameter " + id.toStdString());
    }

    std::size_t historyEntries() const { return plugin->history.getEntries().size(); }

    /** The centre of a page element on the screen. */
    juce::Point<int> screenCentreOf (const juce::String& selector)
    {
        const auto text = view->valueOf ("JSON.stringify((() => { const r = document.querySelector('" + selector
                                         + "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })())")
                              .toString();
        const auto point = juce::JSON::parse (text);
        const auto origin = window.getScreenPosition() + host->getPosition();
        return origin + juce::Point<int> (juce::roundToInt (static_cast<double> (point[0])), juce::roundToInt (static_cast<double> (point[1])));
    }

    void click (juce::Point<int> at)
    {
        pointer.moveTo (at.x, at.y);
        t2test::runMessageLoopFor (std::chrono::milliseconds (60));
        pointer.press();
        pointer.release();
        t2test::runMessageLoopFor (std::chrono::milliseconds (60));
    }

    /** The window as the screen shows it, captured again until `accept` holds or patience runs
        out, and kept as `name` in the output folder. */
    juce::Image captureUntil (const std::function<bool (const juce::Image&)>& accept, const juce::String& name = "page-webview.png")
    {
        return t2test::captureScreenUntil (window.getScreenBounds(), t2test::outputFile (name), accept);
    }

    std::unique_ptr<juce::AudioProcessor> processor;
    core::SoundEngineeringPlugin* plugin = nullptr;
    juce::Component window;
    PageView* view = nullptr;
    std::unique_ptr<semacro::WebBasedEditor> host;
    std::chrono::steady_clock::time_point loadStarted;
    t2test::XPointer pointer;
};

Session& session()
{
    static auto* s = new Session();
    return *s;
}

class PageInTheRealView : public ::testing::Test
{
protected:
    static void TearDownTestSuite() { delete &session(); }
};

// How long the start takes is printed, not asserted: on a loaded machine the web view's own
// process start alone can outlast the watchdog. What is checked is that the page reports its
// rendering, the host hands it the window and the page, not an overlay, is what shows.
TEST_F (PageInTheRealView, RenderingStartsAndThePageShowsWithoutOverlay)
{
    auto& s = session();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.view->acknowledged; }, patience));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (s.view->acknowledgedAt - s.loadStarted);
    std::cout << "renderingStarted acknowledged " << took.count() << " ms after the load started (the watchdog waits "
              << startupWatchdogDelay.count() << " ms); the page's marks (ms since its document started): "
              << s.view->valueOf ("JSON.stringify(window.__t2StartupMarks)").toString() << "\n";
    // Past the watchdog and its display delay the browser still fills the window.
    const auto pastDisplay = s.loadStarted + startupWatchdogDelay + std::chrono::milliseconds (1500);
    if (std::chrono::steady_clock::now() < pastDisplay)
        t2test::runMessageLoopFor (std::chrono::duration_cast<std::chrono::milliseconds> (pastDisplay - std::chrono::steady_clock::now()));
    // The page shows: its header's colour at the top of the window.
    const auto shown = s.captureUntil ([] (const juce::Image& image) {
        const auto c = image.getPixelAt (560, 4);
        return std::abs (c.getRed() - 13) <= 12 && std::abs (c.getBlue() - 17) <= 12;
    });
    ASSERT_TRUE (shown.isValid());
    EXPECT_EQ (shown.getPixelAt (560, 4).getRed(), 13) << "the page did not show";
    ASSERT_EQ (s.host->getNumChildComponents(), 1);
    EXPECT_EQ (s.host->getChildComponent (0)->getBounds(), juce::Rectangle<int> (0, 0, width, height));
    EXPECT_EQ (s.view->valueOf ("document.querySelector('.startup-error') === null"), juce::var (true));
}

TEST_F (PageInTheRealView, AQueryRoundTripDecodesTheParameterTable)
{
    auto& s = session();
    s.view->valueOf (R"js(window.__t2Check = null;
      (async () => {
        const equal = (a, b) => {
          if (typeof a !== typeof b || Array.isArray(a) !== Array.isArray(b)) return false;
          if (a === null || typeof a !== "object") return a === b;
          const ka = Object.keys(a), kb = Object.keys(b);
          return ka.length === kb.length && ka.every((k) => equal(a[k], b[k]));
        };
        const answer = await window.__t2Page.bridge.query("getParameters");
        const file = await (await fetch("./common/Parameters.json", { cache: "no-store" })).json();
        window.__t2Check = JSON.stringify({ equal: equal(answer, file), count: Object.keys(answer.parameters).length });
      })().catch((e) => { window.__t2Check = "error: " + e.message; });
      true)js");
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return ! s.view->valueOf ("window.__t2Check").isVoid() && s.view->valueOf ("window.__t2Check !== null") == juce::var (true); }, patience));
    const auto check = juce::JSON::parse (s.view->valueOf ("window.__t2Check").toString());
    EXPECT_EQ (check["equal"], juce::var (true)) << s.view->valueOf ("window.__t2Check").toString();
    EXPECT_EQ (static_cast<int> (check["count"]), 74);
}

TEST_F (PageInTheRealView, AKnobDragChangesTheParameterWithOneUndoStepAndUndoRedoAndResetFollow)
{
    auto& s = session();
    ASSERT_TRUE (s.pointer.isAvailable());
    auto& gain = s.parameter ("out_gain");
    const float before = gain.getValue();
    const auto entries = s.historyEntries();
    const auto knob = s.screenCentreOf ("[data-param=\"out_gain\"] canvas");
    s.view->valueOf ("window.__t2Pointer = []; for (const t of ['pointerdown','pointermove','pointerup','mousedown']) document.addEventListener(t, (e) => window.__t2Pointer.push(t + ' ' + e.clientX + ',' + e.clientY), true); true");

    // Drag down by 40 pixels: a fifth of the range, downwards.
    s.pointer.moveTo (knob.x, knob.y);
    t2test::runMessageLoopFor (std::chrono::milliseconds (80));
    s.pointer.press();
    for (int dy = 5; dy <= 40; dy += 5)
    {
        t2test::runMessageLoopFor (std::chrono::milliseconds (30));
        s.pointer.moveTo (knob.x, knob.y + dy);
    }
    t2test::runMessageLoopFor (std::chrono::milliseconds (60));
    s.pointer.release();
    const bool recorded = t2test::runMessageLoopUntil ([&] { return s.historyEntries() > entries; }, std::chrono::seconds (5));
    ASSERT_TRUE (recorded) << "pointer events the page saw: " << s.view->valueOf ("window.__t2Pointer.slice(0, 6).join('; ')").toString();
    t2test::runMessageLoopFor (std::chrono::milliseconds (300));
    const float dragged = gain.getValue();
    EXPECT_LT (dragged, before);
    EXPECT_NEAR (dragged, std::max (0.0f, before - 0.2f), 0.03f);
    EXPECT_EQ (s.historyEntries(), entries + 1);

    s.pointer.moveTo (knob.x + 300, knob.y + 300);
    s.click (s.screenCentreOf (".header-button.undo"));
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return gain.getValue() == before; }, patience));
    EXPECT_EQ (gain.getValue(), before);

    s.click (s.screenCentreOf (".header-button.redo"));
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return gain.getValue() == dragged; }, patience));
    EXPECT_EQ (gain.getValue(), dragged);

    s.pointer.moveTo (knob.x, knob.y);
    t2test::runMessageLoopFor (std::chrono::milliseconds (80));
    s.pointer.press();
    s.pointer.release();
    t2test::runMessageLoopFor (std::chrono::milliseconds (40));
    s.pointer.press();
    s.pointer.release();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return gain.getValue() == gain.getDefaultValue(); }, patience));
    EXPECT_EQ (gain.getValue(), gain.getDefaultValue());
}

TEST_F (PageInTheRealView, TheScreenshotShowsTheColoursOfTheChromiumChecks)
{
    auto& s = session();
    s.pointer.moveTo (s.window.getScreenX() + 990, s.window.getScreenY() + 300);
    t2test::runMessageLoopFor (std::chrono::milliseconds (400));
    const auto checks = juce::JSON::parse (juce::File (env ("T2_PIXEL_CHECKS")).loadFileAsString());
    ASSERT_TRUE (checks.isObject()) << "T2_PIXEL_CHECKS names no pixel check file";
    const int tolerance = checks["tolerance"];
    const auto matches = [&] (const juce::Image& image) {
        for (const auto& check : *checks["checks"].getArray())
        {
            const auto c = image.getPixelAt (check["x"], check["y"]);
            const auto& rgb = *check["rgb"].getArray();
            if (std::abs (c.getRed() - static_cast<int> (rgb[0])) > tolerance || std::abs (c.getGreen() - static_cast<int> (rgb[1])) > tolerance
                || std::abs (c.getBlue() - static_cast<int> (rgb[2])) > tolerance)
                return false;
        }
        return true;
    };
    const auto image = s.captureUntil (matches);
    ASSERT_TRUE (image.isValid());
    ASSERT_EQ (image.getWidth(), width);
    for (const auto& check : *checks["checks"].getArray())
    {
        const auto c = image.getPixelAt (check["x"], check["y"]);
        const auto& rgb = *check["rgb"].getArray();
        const int want[3] = { rgb[0], rgb[1], rgb[2] };
        const int got[3] = { c.getRed(), c.getGreen(), c.getBlue() };
        std::cout << "pixel check " << check["name"].toString() << " (" << static_cast<int> (check["x"]) << ", "
                  << static_cast<int> (check["y"]) << "): Chromium " << want[0] << "," << want[1] << "," << want[2]
                  << "; web view " << got[0] << "," << got[1] << "," << got[2] << "\n";
        for (int i = 0; i < 3; ++i)
            EXPECT_LE (std::abs (got[i] - want[i]), tolerance) << check["name"].toString();
    }
}

using t2test::sameColour;
using t2test::topLitRow;

struct Rect
{
    int left, top, right, bottom;
    bool contains (int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

/** The whole pixels an element covers in the window. */
Rect rectOf (PageView& view, const juce::String& selector)
{
    const auto r = juce::JSON::parse (view.valueOf ("JSON.stringify((() => { const r = document.querySelector('" + selector
                                                    + "').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; })())")
                                          .toString());
    return { static_cast<int> (std::floor (static_cast<double> (r[0]))), static_cast<int> (std::floor (static_cast<double> (r[1]))),
             static_cast<int> (std::ceil (static_cast<double> (r[2]))), static_cast<int> (std::ceil (static_cast<double> (r[3]))) };
}

// The two "telemetry" frames that page_fixtures writes from chosen values (output peak -20 dB,
// then -6 dB with another scope figure and output spectrum), replayed through the calls the
// editor's publisher makes. The page draws from what it fetched: the output meter is lit to the
// row its own scale gives, and between the two screenshots only the meter, scope and spectrum
// areas change.
TEST_F (PageInTheRealView, ReplayedTelemetryFramesLightTheOutputMeterAndChangeOnlyTheMeteringAreas)
{
    auto& s = session();
    const auto fixtureFile = juce::File (env ("T2_PAGE_FIXTURES")).getChildFile ("telemetry-fixtures.json");
    ASSERT_TRUE (env ("T2_PAGE_FIXTURES").isNotEmpty() && fixtureFile.existsAsFile()) << "T2_PAGE_FIXTURES names no fixture folder";
    const auto fixtures = Miro::Json::parse (fixtureFile.loadFileAsString().toStdString());
    std::vector<const Miro::Json::Value*> screens;
    for (const auto& frame : fixtures.at ("frames").asArray())
        if (frame.at ("source").asString() == "chosen")
            screens.push_back (&frame);
    ASSERT_EQ (screens.size(), 2u);

    s.pointer.moveTo (s.window.getScreenX() + 990, s.window.getScreenY() + 300);
    const auto track = t2test::meterTrackColour;
    constexpr int colourTolerance = 16;
    std::vector<juce::Image> shots;
    for (std::size_t i = 0; i < screens.size(); ++i)
    {
        const auto& fixture = *screens[i];
        juce::MemoryOutputStream decoded;
        ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, juce::String (fixture.at ("payloadBase64").asString())));
        const auto* data = static_cast<const std::byte*> (decoded.getData());
        std::vector<std::byte> payload (data, data + decoded.getDataSize());
        const double peakDb = fixture.at ("values").at ("meterOutputPeakDb").asDouble();
        const int drawnBefore = static_cast<int> (s.view->valueOf ("window.__t2Page.metering.drawn"));
        const int acceptedBefore = static_cast<int> (s.view->valueOf ("window.__t2Page.telemetry.accepted"));

        auto descriptor = s.host->publishBinaryFrame ("telemetry", std::move (payload), fixture.at ("descriptor").at ("metadata"));
        EXPECT_FALSE (s.host->canPublishBinaryFrame ("telemetry"));
        const auto sent = std::chrono::steady_clock::now();
        s.host->sendHostFrame (Miro::Json::Object { { "binaryFrames", Miro::Json::Array { descriptor } } });
        // The channel opens again only on the page's acknowledgement or 2000 ms after the
        // announcement: open within 1500 ms, it was acknowledged. How soon is printed, not
        // asserted (a loaded machine may take a few hundred milliseconds).
        ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.host->canPublishBinaryFrame ("telemetry"); }, std::chrono::milliseconds (1500)))
            << "the page did not acknowledge the frame";
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - sent);
        std::cout << "frame " << i + 1 << " (output peak " << peakDb << " dB) acknowledged after " << waited.count() << " ms\n";
        ASSERT_TRUE (t2test::runMessageLoopUntil ([&] {
            return static_cast<int> (s.view->valueOf ("window.__t2Page.telemetry.accepted")) == acceptedBefore + 1
                   && static_cast<int> (s.view->valueOf ("window.__t2Page.metering.drawn")) > drawnBefore;
        }, patience)) << "the page did not take and draw the frame";

        const auto bars = t2test::meterBarsOf (s.view->view, "output");
        const int expected = t2test::meterRowOf (s.view->view, bars, peakDb);
        const int top = bars.top, bottom = bars.bottom;
        const auto& columns = bars.columns;
        ASSERT_TRUE (expected >= top && expected <= bottom) << "the scale's row " << expected << " is off the bar";
        const auto name = "page-webview-telemetry-" + juce::String (static_cast<int> (i + 1)) + ".png";
        const auto image = s.captureUntil ([&] (const juce::Image& shot) {
            for (const int x : columns)
                if (std::abs (topLitRow (shot, x, top, bottom, track) - expected) > 1)
                    return false;
            return true;
        }, name);
        ASSERT_TRUE (image.isValid());
        for (const int x : columns)
        {
            const int lit = topLitRow (image, x, top, bottom, track);
            EXPECT_LE (std::abs (lit - expected), 1) << "output peak " << peakDb << " dB: top lit row " << lit << ", the scale's " << expected;
            for (int y = top; y < lit; ++y)
                EXPECT_TRUE (sameColour (image.getPixelAt (x, y), track, 6)) << "lit above the level at row " << y;
        }
        shots.push_back (image);
    }

    // Between the two, only the meter strip, the scope and the spectrum view change.
    const Rect areas[] { rectOf (*s.view, ".meter-strip"), rectOf (*s.view, ".scope"), rectOf (*s.view, ".pane-spectrum") };
    int changed[3] {};
    int changedElsewhere = 0;
    for (int y = 0; y < shots[0].getHeight(); ++y)
        for (int x = 0; x < shots[0].getWidth(); ++x)
        {
            if (sameColour (shots[0].getPixelAt (x, y), shots[1].getPixelAt (x, y), colourTolerance))
                continue;
            bool inside = false;
            for (int a = 0; a < 3; ++a)
                if (areas[a].contains (x, y))
                {
                    ++changed[a];
                    inside = true;
                }
            if (! inside && ++changedElsewhere <= 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") changed outside the metering areas";
        }
    EXPECT_EQ (changedElsewhere, 0);
    for (int a = 0; a < 3; ++a)
        EXPECT_GT (changed[a], 0) << "area " << a << " (meter strip, scope, spectrum) did not change";
    std::cout << "changed pixels (tolerance " << colourTolerance << " per channel): meter strip " << changed[0] << ", scope " << changed[1]
              << ", spectrum " << changed[2] << ", elsewhere " << changedElsewhere << "\n";
}
} // namespace
