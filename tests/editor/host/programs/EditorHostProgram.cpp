// The web editor host over the real web view, in a window under a virtual X server: the initial
// script as the page's first module sees it, events sent before the load, payloads that need
// escaping, the error overlay of a failed load and the parked browser. Run by CTest through
// xvfb-run; the helper program's path comes in T2_WEBVIEW_HELPER, node's in T2_NODE.

#include "editor/host/WebBasedEditor.h"
#include "editor/webview/WebView.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"
#include "plugin/update/InfoHolder.h"
#include "tests/plugin/PluginTestSupport.h"
#include "tests/support/TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <X11/Xlib.h>

// Declared at global scope because it names the C library's own variable; inside the unnamed
// namespace it would be a different one. Session::capture hands it to posix_spawnp, so the
// screenshot tool inherits the DISPLAY that xvfb-run sets.
extern char** environ;

namespace
{
// A bare virtual X server has no window manager, so some of the properties JUCE sets on its
// windows name atoms that do not exist there; the default handler would end the program.
int ignoreXError (Display*, XErrorEvent*) { return 0; }
// The variable exists only for the call's side effect: the handler is installed during static
// initialisation, before the first test runs.
[[maybe_unused]] const auto xErrorsIgnored = XSetErrorHandler (&ignoreXError);

// Upper limit of one wait, not of a whole test. A condition that calls valueOf starts another wait
// of this length inside the outer one.
constexpr auto patience = std::chrono::seconds (30);
// How long the host waits before it shows a load error, and before its start-up watchdog reports
// a page that never started rendering.
constexpr auto errorDisplayDelay = std::chrono::milliseconds (1200);
constexpr auto startupWatchdogDelay = std::chrono::milliseconds (3500);
// Also fixes where the parked browser shows: its one visible pixel is (399, 299) in window
// coordinates.
constexpr int width = 400, height = 300;

// The classic script registers its listeners while the page is parsed, ahead of the module script,
// which is deferred. The log keeps one entry per event in arrival order, while the payload table
// keeps only the latest payload of an id. The pure red background is neither black nor white to
// the pixel checks, so any browser pixel that shows can be told from the overlay.
const char* const page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>host test page</title>
<style>html, body { margin: 0; background: rgb(255, 0, 0); }</style>
<script>
  window.__t2Log = [];
  window.__t2Payloads = {};
  for (const id of ["ordered", "gui", "productInfo", "pluginInfo", "prefs", "tricky"])
    window.__JUCE__.backend.addEventListener(id, (payload) => {
      window.__t2Log.push(id);
      window.__t2Payloads[id] = payload;
    });
</script>
<script type="module">
  window.__t2FirstModuleSaw = { delay: window.__T2_DELAY_WEB_STARTUP__ === true, diagnostics: window.__T2_WEB_DIAGNOSTICS__ };
</script>
</head><body></body></html>)html";

// An unset variable and an empty one look the same to callers, which test for an empty string.
juce::String env (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? juce::String (value) : juce::String();
}

/** The host's view: a real web view whose results the test can also wait for. */
class ProgramView final : public semacro::BrowserView
{
public:
    class View final : public semacro::WebView
    {
    public:
        View (ProgramView& o, const semacro::WebViewOptions& options) : semacro::WebView (options), owner (o) {}
        void pageFinishedLoading (const juce::String& url) override
        {
            // Counted before the host's callback runs, and whether or not one is set, so
            // waitForLoad doesn't depend on the host.
            ++owner.finishedLoads;
            if (owner.pageFinished)
                owner.pageFinished (url);
        }
        bool pageLoadHadNetworkError (const juce::String& text) override
        {
            // Only the first failure is stamped, and before the host is told. The host's overlay
            // delay therefore can't have started earlier than this time.
            if (owner.failedLoads++ == 0)
                owner.firstFailure = std::chrono::steady_clock::now();
            // The host's answer is passed through; without a callback the result is false.
            return owner.networkError ? owner.networkError (text) : false;
        }
        ProgramView& owner;
    };

    explicit ProgramView (const semacro::WebViewOptions& options)
        : view (*this, options.withHelperExecutable (juce::File (env ("T2_WEBVIEW_HELPER"))))
    {
    }

    juce::Component& getComponent() override { return view; }
    void goToURL (const juce::String& url) override { view.goToURL (url); }
    void evaluateJavascript (const juce::String& script) override { view.evaluateJavascript (script); }
    void setKeyboardCapture (bool capture) override
    {
        view.setWantsKeyboardFocus (capture);
        view.setMouseClickGrabsKeyboardFocus (capture);
    }
    void grabKeyboardFocus() override { view.grabKeyboardFocus(); }
    void giveAwayKeyboardFocus() override { view.giveAwayKeyboardFocus(); }

    /** Evaluates a script and waits for its value. */
    juce::var valueOf (const juce::String& script)
    {
        // The optional tells "no answer yet" from an answer that is itself undefined.
        std::optional<juce::var> value;
        view.evaluateJavascript (script, [&] (const semacro::WebView::EvaluationResult& result) {
            // A failed script comes back as a string starting with "error: ", so it differs from
            // the expected value and its text appears in the test's output. One of result and
            // error must be set, as the error is read whenever there is no result.
            value = result.getResult() != nullptr ? *result.getResult() : juce::var ("error: " + *result.getError());
        });
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a
        // timeout the caller gets a void var.
        EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return value.has_value(); }, patience)) << script;
        return value.value_or (juce::var());
    }

    // Holds a reference to this object, and its callbacks reach pageFinished and networkError in
    // the base, which is destroyed after this member.
    View view;
    int finishedLoads = 0;
    int failedLoads = 0;
    /** When the first failed load was reported, just before the host heard of it. */
    std::chrono::steady_clock::time_point firstFailure;
};

/** A host in a window of its own, serving the test page (or nothing). */
struct Session
{
    // Builds the host and shows the window but doesn't load the page. Tests call loadPage
    // themselves, which lets them emit events before it.
    explicit Session (std::set<std::string> flags, bool servePage = true)
    {
        plugin.infoHolder = &holder;
        semacro::WebBasedEditor::Services services;
        // The set is captured by copy because the closure moves into the host and is used after
        // this constructor's parameter is gone.
        services.flags = [flags] (const std::string& name) { return flags.count (name) != 0; };
        // Ownership goes to the caller; `view` only observes, and dangles once the host has
        // destroyed its view.
        services.makeView = [this] (const semacro::WebViewOptions& options) {
            auto made = std::make_unique<ProgramView> (options);
            view = made.get();
            return made;
        };
        // The return type is spelled out because the branches return different types. `host` is
        // null until the constructor call below has returned, and again while host.reset()
        // destroys the editor, hence the check before forwarding.
        services.resourceProvider = [this, servePage] (const juce::String& path) -> std::optional<semacro::WebViewOptions::Resource> {
            // Binary frames come from the host's own provider.
            if (path.contains ("__t2_binary/") && host != nullptr)
                return host->resourceProvider (path);
            // With servePage false even the index page is refused, which is how the overlay test
            // gets its failed load.
            if (! servePage || ! path.endsWith ("/index.html"))
                return std::nullopt;
            std::vector<std::byte> bytes;
            for (const char c : std::string (page))
                bytes.push_back (static_cast<std::byte> (c));
            return semacro::WebViewOptions::Resource { std::move (bytes), "text/html; charset=utf-8" };
        };
        host = std::make_unique<semacro::WebBasedEditor> (plugin, std::move (services));
        window.setOpaque (true);
        // Window pixel (0, 0) lies at (60, 40) on the screen; capture uses these bounds to cut the
        // window out of the full screenshot.
        window.setBounds (60, 40, width, height);
        window.addAndMakeVisible (*host);
        host->setBounds (0, 0, width, height);
        // Style flags of 0 ask for no title bar or frame, so the content fills the bounds that
        // capture cuts out.
        window.addToDesktop (0);
        window.setVisible (true);
    }

    ~Session()
    {
        // The editor and its view go while the window is still on the desktop and the plugin still
        // exists.
        host.reset();
        window.removeFromDesktop();
    }

    // Needs a view that has already been made. Either outcome ends the wait, so a failed load
    // returns false at once instead of using up the patience.
    bool waitForLoad()
    {
        return t2test::runMessageLoopUntil ([this] { return view->finishedLoads > 0 || view->failedLoads > 0; }, patience)
               && view->finishedLoads > 0;
    }

    /** The window as the screen shows it, captured until `accept` holds or patience runs out. */
    juce::Image capture (const std::function<bool (const juce::Image&)>& accept)
    {
        const auto shot = juce::File (env ("T2_WEBVIEW_OUTPUT").isNotEmpty() ? env ("T2_WEBVIEW_OUTPUT")
                                                                                : juce::File::getCurrentWorkingDirectory().getFullPathName())
                              .getChildFile ("editor-host-screenshot.png");
        // One deadline covers all attempts, but it is checked after a shot, so at least one is
        // taken.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        juce::Image image;
        for (;;)
        {
            // Lets painting, timers and browser messages proceed before each shot; the message
            // loop stands still while the screenshot tool runs.
            t2test::runMessageLoopFor (std::chrono::milliseconds (300));
            // Without this, a failed run of the tool would leave the previous shot to be loaded as
            // if it were new.
            shot.deleteFile();
            const auto path = shot.getFullPathName().toStdString();
            // Captures the whole virtual screen rather than asking JUCE to paint the component, so
            // the browser's own window is in the picture too.
            const char* argv[] = { "import", "-window", "root", path.c_str(), nullptr };
            pid_t pid = 0;
            int status = -1;
            // If the spawn fails, status stays -1 and the expectation below reports it. Otherwise
            // waitpid reaps the child, and 0 means a normal exit with code 0.
            if (posix_spawnp (&pid, "import", nullptr, nullptr, const_cast<char**> (argv), environ) == 0)
                waitpid (pid, &status, 0);
            EXPECT_EQ (status, 0) << "ImageMagick's import is missing or failed";
            const auto screen = juce::ImageFileFormat::loadFrom (shot);
            // After the crop, image coordinates are window coordinates. An unreadable shot leaves
            // the image of an earlier round in place.
            if (screen.isValid())
                image = screen.getClippedImage (window.getScreenBounds());
            // At the deadline the last image is returned even though `accept` refused it, and it
            // may be invalid if no shot could be read. Callers must check the picture again.
            if ((image.isValid() && accept (image)) || std::chrono::steady_clock::now() >= deadline)
                return image;
        }
    }

    // Declaration order matters: members are destroyed in reverse, so the holder outlives the
    // plugin that points to it, and the plugin and window outlive the host.
    product::InfoHolder holder { std::string() };
    t2test::TestPlugin plugin;
    juce::Component window;
    ProgramView* view = nullptr;
    std::unique_ptr<semacro::WebBasedEditor> host;
};

// The two tests leave a wide gap. A grey of 128, as on the smoothed edge of a letter, is neither
// black nor white, and nor is the page's red.
bool isBlack (juce::Colour c) { return c.getRed() < 16 && c.getGreen() < 16 && c.getBlue() < 16; }
bool isWhite (juce::Colour c) { return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200; }

/** Runs node on a script and gives its standard output. */
std::string runNode (const std::string& script)
{
    // Failures are returned as text in parentheses, which then shows up in the caller's failed
    // comparison.
    const auto node = env ("T2_NODE");
    if (node.isEmpty())
        return "(node is missing)";
    // Passing the script in a file keeps command-line quoting away from the literal under test.
    const auto file = juce::File::createTempFile (".js");
    file.replaceWithText (juce::String::fromUTF8 (script.c_str()));
    juce::ChildProcess process;
    if (! process.start (juce::StringArray { node, file.getFullPathName() }))
        return "(node did not start)";
    // Blocks until node closes its output. ChildProcess captures the error stream as well by
    // default, so a syntax error is visible in the result.
    const auto output = process.readAllProcessOutput();
    file.deleteFile();
    return output.toStdString();
}
} // namespace

TEST (EditorHostProgram, TheInitialScriptIsSeenByThePagesFirstModule)
{
    Session s ({ "DelayWebStartup.txt", "EnableWebDiagnostics.txt" });
    s.host->loadPage();
    ASSERT_TRUE (s.waitForLoad());
    // Polls for the object, because valueOf on a missing one would give nothing to compare. The
    // strict `!== undefined` yields a real boolean.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.view->valueOf ("window.__t2FirstModuleSaw !== undefined") == juce::var (true); }, patience));
    // JSON.stringify keeps the order of the page's object literal, so comparing the text is
    // stable.
    EXPECT_EQ (s.view->valueOf ("JSON.stringify(window.__t2FirstModuleSaw)").toString(), R"({"delay":true,"diagnostics":true})");
}

TEST (EditorHostProgram, EarlyEventsArriveInOrderBeforeTheResetsPushes)
{
    // The three events are emitted while no page is loaded, so the host has to keep them until the
    // page can receive them.
    Session s ({});
    for (int i = 1; i <= 3; ++i)
        s.host->emitJson ("ordered", Miro::Json::Object { { "n", i } });
    s.host->loadPage();
    ASSERT_TRUE (s.waitForLoad());
    // Seven is the three early events plus the four pushes. Using >= lets a surplus event end the
    // wait and then fail the exact comparison of the log.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return static_cast<int> (s.view->valueOf ("window.__t2Log.length")) >= 7; }, patience));
    EXPECT_EQ (s.view->valueOf ("window.__t2Log.join(',')").toString(), "ordered,ordered,ordered,gui,productInfo,pluginInfo,prefs");
    // Each "ordered" event overwrote the one before it, so 3 shows that the last emitted was also
    // the last delivered.
    EXPECT_EQ (s.view->valueOf ("window.__t2Payloads.ordered.n"), juce::var (3));
    EXPECT_EQ (s.view->valueOf ("window.__t2Payloads.gui.__t2Revision"), juce::var (1));
}

TEST (EditorHostProgram, AwkwardPayloadsArriveUnchanged)
{
    Session s ({});
    s.host->loadPage();
    ASSERT_TRUE (s.waitForLoad());
    // Each entry holds something that can end or alter a JavaScript literal or a script element:
    // quotes, backslashes, including one at the very end, line breaks, U+2028 and U+2029,
    // characters that take a surrogate pair, and a closing script tag.
    const Miro::Json::Value payload = Miro::Json::Object {
        { "apostrophes", "it's 'quoted'" },
        { "backslashes", "C:\\path\\to\\file \\\\ end\\" },
        { "quote", "say \"hi\"" },
        { "cr", "a\rb\r\n" },
        { "separators", "\xe2\x80\xa8 and \xe2\x80\xa9" },
        { "astral", "\xf0\x9f\x8e\xb5 \xf0\x9d\x84\x9e" },
        { "script", "</script><script>alert(1)</script>" },
    };
    s.host->emitJson ("tricky", payload);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.view->valueOf ("'tricky' in window.__t2Payloads") == juce::var (true); }, patience));
    const auto seen = s.view->valueOf ("JSON.stringify(window.__t2Payloads.tricky)").toString().toStdString();
    // Compares parsed values, so a different but equivalent way of escaping the text doesn't
    // matter.
    EXPECT_EQ (Miro::Json::parse (seen), payload) << seen;

    // The same literal in another engine.
    const auto escaped = semacro::WebBasedEditor::escapeForJavaScript (juce::String::fromUTF8 (Miro::Json::toString (payload, 0).c_str()));
    // Two layers are undone: node reads the quoted literal back into JSON text, and JSON.parse
    // turns that into the object. One backslash in the payload is two in the JSON text and must be
    // four in the literal.
    const auto printed = runNode (("process.stdout.write(JSON.stringify(JSON.parse('" + escaped + "')));").toStdString());
    EXPECT_EQ (Miro::Json::parse (printed), payload) << printed;
}

TEST (EditorHostProgram, HostFramesAndBinaryFramesReachThePage)
{
    Session s ({});
    s.host->loadPage();
    ASSERT_TRUE (s.waitForLoad());
    const auto waitFor = [&] (const juce::String& condition) {
        return t2test::runMessageLoopUntil ([&] { return s.view->valueOf (condition) == juce::var (true); }, patience);
    };

    // A frame that isn't an object reaches the page wrapped, as the `value` of stateFromHost.
    s.host->sendHostFrame (Miro::Json::Value (5));
    ASSERT_TRUE (waitFor ("window.stateFromHost !== undefined && window.stateFromHost.value === 5"));

    // The two frames show different merge rules: paramValues is merged key by key, so A survives,
    // while referenceAudio is replaced whole, so `old` disappears.
    s.host->sendHostFrame (Miro::Json::parse (R"({"paramValues": {"A": 0.25}, "referenceAudio": {"name": "x", "old": true}})"));
    s.host->sendHostFrame (Miro::Json::parse (R"({"paramValues": {"B": 0.5}, "referenceAudio": {"name": "y"}})"));
    // B comes only with the second frame, so once it is there both frames have been applied.
    ASSERT_TRUE (waitFor ("window.stateFromHost.paramValues.B === 0.5"));
    EXPECT_EQ (s.view->valueOf ("JSON.stringify(window.stateFromHost.paramValues)").toString(), R"({"A":0.25,"B":0.5})");
    EXPECT_EQ (s.view->valueOf ("JSON.stringify(window.stateFromHost.referenceAudio)").toString(), R"({"name":"y"})");

    // The page fetches the announced block, checks its size and type, and acknowledges it.
    s.view->valueOf (R"(window.addEventListener('t2:host-frame', (e) => {
        for (const d of (e.detail.binaryFrames || [])) {
          window.__t2Announced = (window.__t2Announced || 0) + 1;
          fetch(d.url, { cache: 'no-store' }).then(async (r) => {
            const bytes = new Uint8Array(await r.arrayBuffer());
            window.__t2Fetched = { ok: r.ok, type: r.headers.get('content-type'), length: bytes.length, expected: d.byteLength, first: bytes[0] };
            if (window.__t2Ack !== false)
              window.__JUCE__.getNativeFunction('sendCommand')({ action: 'ackBinaryFrame', channel: d.channel, revision: d.revision });
          });
        }
      }); true)");
    // The cast keeps the low eight bits, so the pattern wraps: index 36 gives 252 and index 37
    // gives 259 - 256 = 3. Byte 0 is 0, the `first` expected below.
    std::vector<std::byte> block (1000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::byte> (i * 7);
    Miro::Json::Object frame;
    // Publishing returns the descriptor that the page's listener reads; the page learns of the
    // block only when a host frame carries it.
    frame["binaryFrames"] = Miro::Json::Array { s.host->publishBinaryFrame ("meter", block, nullptr) };
    s.host->sendHostFrame (Miro::Json::Value (std::move (frame)));
    ASSERT_TRUE (waitFor ("window.__t2Fetched !== undefined"));
    EXPECT_EQ (s.view->valueOf ("JSON.stringify(window.__t2Fetched)").toString(),
               R"({"ok":true,"type":"application/octet-stream","length":1000,"expected":1000,"first":0})");
    // The acknowledgement travels back through sendCommand after the fetch, so it has to be waited
    // for. It must have arrived before the next block is published on this channel.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.host->canPublishBinaryFrame ("meter") && ! s.host->binaryFrames.at ("meter").awaitingAck; }, patience));

    // Without an acknowledgement the block is announced again about 2000 ms later.
    s.view->valueOf ("window.__t2Ack = false; window.__t2Announced = 0; true");
    // The object was moved from above; clearing puts it in a known state before it is filled
    // again.
    frame.clear();
    frame["binaryFrames"] = Miro::Json::Array { s.host->publishBinaryFrame ("meter", block, nullptr) };
    s.host->sendHostFrame (Miro::Json::Value (std::move (frame)));
    // Each turn also sends an empty frame, so the host keeps having frames to send during the
    // wait. A count of 2 is the first announcement plus one repeat.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] {
        s.host->sendHostFrame (Miro::Json::Object {});
        return static_cast<int> (s.view->valueOf ("window.__t2Announced")) >= 2;
    }, patience));
    EXPECT_TRUE (s.host->binaryFrames.at ("meter").awaitingAck);
}

TEST (EditorHostProgram, AFailedLoadShowsTheOverlayAfterItsDelay)
{
    Session s ({}, false);
    // Taken before loadPage, so the time measured from here is never shorter than the watchdog's
    // own.
    const auto loaded = std::chrono::steady_clock::now();
    s.host->loadPage();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return s.view->failedLoads > 0; }, patience));
    EXPECT_EQ (s.view->finishedLoads, 0);
    // An overlay shows the delay after the failure, or the delay after the watchdog's report;
    // on a loaded machine the message loop may see the failure only after one of those. The
    // margin covers the timers' millisecond counter.
    const auto now = std::chrono::steady_clock::now();
    const auto margin = std::chrono::milliseconds (50);
    // The check runs only within 1150 ms of the failure and 4650 ms of the load (3500 + 1200 -
    // 50). Past either limit an overlay may rightly be showing, so it is skipped.
    if (now - s.view->firstFailure < errorDisplayDelay - margin
        && now - loaded < startupWatchdogDelay + errorDisplayDelay - margin)
    {
        EXPECT_TRUE (s.host->shownError.isEmpty()) << "the overlay waits for its delay";
    }

    // The area 28 pixels in from each edge, 344 by 244 here. The overlay's text must lie wholly
    // inside it.
    const juce::Rectangle<int> text (28, 28, width - 56, height - 56);
    // One white pixel in the text area is enough to stop capturing; the stricter checks follow on
    // the returned image.
    const auto image = s.capture ([&] (const juce::Image& shot) {
        for (int y = text.getY(); y < text.getBottom(); ++y)
            for (int x = text.getX(); x < text.getRight(); ++x)
                if (isWhite (shot.getPixelAt (x, y)))
                    return true;
        return false;
    });
    ASSERT_TRUE (image.isValid());
    EXPECT_FALSE (s.host->shownError.isEmpty());
    int inside = 0, outside = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            if (x == width - 1 && y == height - 1)
                continue; // the parked browser's own pixel
            const auto c = image.getPixelAt (x, y);
            // White is counted on both sides of the border. Outside, any other colour must be
            // black; inside, in-between shades are allowed for smoothed letters.
            if (isWhite (c))
                ++(text.contains (x, y) ? inside : outside);
            else if (! text.contains (x, y))
            {
                EXPECT_TRUE (isBlack (c)) << x << ", " << y << ": " << c.toDisplayString (false);
            }
        }
    // A few stray white pixels would satisfy the capture, but not this.
    EXPECT_GT (inside, 50);
    EXPECT_EQ (outside, 0);
}

TEST (EditorHostProgram, AParkedBrowserShowsOnlyItsTopLeftPixel)
{
    Session s ({});
    s.host->loadPage();
    ASSERT_TRUE (s.waitForLoad());
    // Waits until the page's red shows in the bottom right corner of the window, where the
    // browser's top left pixel is parked.
    const auto image = s.capture ([&] (const juce::Image& shot) {
        const auto corner = shot.getPixelAt (width - 1, height - 1);
        return corner.getRed() > 200 && corner.getGreen() < 60;
    });
    ASSERT_TRUE (image.isValid());
    // Counts every pixel but the corner, so a browser that is parked even one pixel too far in
    // shows up as a number.
    int nonBlack = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (! (x == width - 1 && y == height - 1) && ! isBlack (image.getPixelAt (x, y)))
                ++nonBlack;
    EXPECT_EQ (nonBlack, 0);
    // Checked again because capture also returns an unaccepted image when its time runs out.
    const auto corner = image.getPixelAt (width - 1, height - 1);
    EXPECT_TRUE (corner.getRed() > 200 && corner.getGreen() < 60) << corner.toDisplayString (false);
}
