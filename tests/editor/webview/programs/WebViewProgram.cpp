// The web view in a real window under a virtual X server: one view serves a test page from memory
// and the cases below drive it through the page's bridge, the resource provider, the load hooks,
// a synthetic file drag and a screenshot. The helper's lifetime is checked with processes of its
// own. Run by CTest through xvfb-run; the helper program's path comes in T2_WEBVIEW_HELPER.

#include "editor/webview/BridgeJson.h"
#include "editor/webview/WebView.h"
#include "editor/webview/WebViewHelperProcess.h"
#include "tests/editor/webview/programs/SyntheticPointer.h"
#include "tests/editor/webview/programs/XdndSource.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. The spawn calls below pass it on so that children
// get the same environment.
extern char** environ;

namespace
{
using semacro::WebView;
using semacro::WebViewDropTarget;

// The longest a wait may take. Waits end as soon as their condition holds, so a generous limit
// costs time only when something fails.
constexpr auto patience = std::chrono::seconds (30);
// Exactly two by two of the test page's 200 by 150 quadrants, so the pattern fills the window.
constexpr int windowWidth = 400, windowHeight = 300;

// The first script line pushes onto an array that the user script must already have made, so the
// page breaks visibly if the two run in the wrong order. __t2Run starts an async body, returns
// true at once and stores the outcome under a name, which native code then polls for. It deletes
// the old outcome first, so a reused name cannot show a stale one. An undefined value is stored as
// text to keep it apart from a missing one.
const char* const testPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>web view test page</title>
<style>
  html, body { margin: 0; padding: 0; overflow: hidden; background: #000; }
  .q { position: absolute; width: 200px; height: 150px; }
  #tl { left: 0; top: 0; background: rgb(255, 0, 0); }
  #tr { left: 200px; top: 0; background: rgb(0, 255, 0); }
  #bl { left: 0; top: 150px; background: rgb(0, 0, 255); }
  #br { left: 200px; top: 150px; }
</style>
<script>
  window.__t2Order.push("page");
  window.__t2Events = [];
  window.__t2BridgeErrors = [];
  window.__t2Results = {};
  window.__JUCE__.backend.addEventListener("ordered", (payload) => window.__t2Events.push(payload));
  window.__JUCE__.backend.addEventListener("__bridgeError", (payload) => window.__t2BridgeErrors.push(payload.message));
  window.__t2MouseDowns = 0;
  document.addEventListener("mousedown", () => ++window.__t2MouseDowns);
  window.__t2Run = (name, body) => {
    delete window.__t2Results[name];
    Promise.resolve().then(body).then(
      (value) => { window.__t2Results[name] = { ok: true, value: value === undefined ? "(undefined)" : value }; },
      (error) => { window.__t2Results[name] = { ok: false, error: String(error && error.message || error) }; });
    return true;
  };
</script></head>
<body>
<div class="q" id="tl"></div><div class="q" id="tr"></div><div class="q" id="bl"></div>
<canvas class="q" id="br" width="200" height="150"></canvas>
<script>
  const context = document.getElementById("br").getContext("2d");
  context.fillStyle = "rgb(255, 255, 255)";
  context.fillRect(0, 0, 200, 150);
  context.fillStyle = "rgb(255, 255, 0)";
  context.fillRect(50, 50, 100, 50);
</script>
</body></html>)html";

// Holds each byte value three times, then a line ending, a NUL and a word: 3 * 256 + 6 = 774
// bytes. Text conversion, newline changes or a stop at NUL on the way to the page would alter it.
std::vector<std::byte> binaryResource()
{
    std::vector<std::byte> bytes;
    for (int repeat = 0; repeat < 3; ++repeat)
        for (int i = 0; i < 256; ++i)
            bytes.push_back (static_cast<std::byte> (i));
    // The explicit length keeps the NUL in the middle; without it the string would end after
    // "\r\n".
    for (const char c : std::string ("\r\n\0end", 6))
        bytes.push_back (static_cast<std::byte> (c));
    return bytes;
}

std::vector<std::byte> bytesOf (const std::string& text)
{
    std::vector<std::byte> bytes;
    for (const char c : text)
        bytes.push_back (static_cast<std::byte> (c));
    return bytes;
}

// An unset variable gives an empty path, which the suite's set-up then rejects as not being a
// file.
juce::String helperPath()
{
    const char* path = std::getenv ("T2_WEBVIEW_HELPER");
    return path != nullptr ? juce::String (path) : juce::String();
}

// Keeps the outcome of each load. A load is expected to end in one of the two lists, so callers
// wait for either to grow and then look at which one it was.
class RecordingView final : public WebView
{
public:
    using WebView::WebView;

    void pageFinishedLoading (const juce::String& url) override { finished.add (url); }
    bool pageLoadHadNetworkError (const juce::String& error) override
    {
        errors.add (error);
        return true;
    }

    juce::StringArray finished, errors;
};

// Gives the answer the test has set and notes what it was asked. Changing the answer between drags
// lets one target play both a taker and a mere observer.
class RecordingDropTarget final : public WebViewDropTarget
{
public:
    Answer fileDragMoved (const juce::StringArray& paths, juce::Point<float> position) override
    {
        movedPaths = paths;
        movedAt = position;
        ++moves;
        return answer;
    }

    void fileDragExited() override { ++exits; }

    Answer filesDropped (const juce::StringArray& paths, juce::Point<float>) override
    {
        droppedPaths = paths;
        ++drops;
        return answer;
    }

    Answer answer = Answer::passToPage;
    juce::StringArray movedPaths, droppedPaths;
    juce::Point<float> movedAt;
    int moves = 0, exits = 0, drops = 0;
};

/** Starts a program with posix_spawnp and waits for it; returns its exit status or -1. */
int runProgram (std::vector<std::string> arguments)
{
    // argv points into the strings of the by-value parameter, which live until the child has been
    // waited for. The list must hold at least the program's name.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    pid_t child = -1;
    if (posix_spawnp (&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means try again.
    while (waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A child killed by a signal has no exit status and also counts as -1.
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/** Reads one line from a socket or pipe within the time allowed. */
std::string readLine (int fd, std::chrono::milliseconds timeout)
{
    // Takes one byte at a time, so nothing after the newline is consumed and the descriptor can
    // still be read by others. A timeout, an error or the end of the stream returns an empty
    // string, and a partial line is dropped.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Waits in slices of 100 ms so that the deadline is looked at again even when no data
        // comes.
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, 100) <= 0)
            continue;
        if (::read (fd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return {};
}

//==============================================================================
class WebViewProgram : public ::testing::Test
{
public:
    // Builds one window, view and page for the whole suite. Later cases therefore see what earlier
    // ones left behind: lists such as errors keep growing, which is why cases note a count first
    // or clear a list before they act.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE (juce::File (helperPath()).existsAsFile()) << "T2_WEBVIEW_HELPER does not name the helper program";

        t2test::XdndSource::ignoreXErrorsInThisProcess();
        state = std::make_unique<State>();
        // The callbacks below hold this reference, so the state must outlive the view that owns
        // them.
        auto& s = *state;

        auto options = WebView::Options()
                           .withNativeIntegrationEnabled()
                           .withUserScript ("window.__t2Order = ['user:' + typeof window.__JUCE__];")
                           .withKeepPageLoadedWhenBrowserIsHidden()
                           .withNativeFunction ("echo", [] (const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion complete) {
                               complete (args.isEmpty() ? juce::var() : args[0]);
                           })
                           .withNativeFunction ("echoFromThread", [] (const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion complete) {
                               // The value and the completion are copied into the thread, because
                               // the argument list may be gone by the time it runs. This covers
                               // completing away from the message thread.
                               std::thread ([value = args.isEmpty() ? juce::var() : args[0], complete] { complete (value); }).detach();
                           })
                           .withNativeFunction ("fail", [] (const juce::Array<juce::var>&, WebView::NativeFunctionCompletion) {
                               // The page is expected to see this text as the error of its
                               // rejected promise.
                               throw std::runtime_error ("The native side refused.");
                           })
                           .withNativeFunction ("never", [] (const juce::Array<juce::var>&, WebView::NativeFunctionCompletion) {})
                           .withNativeFunction ("perArgument", [] (const juce::Array<juce::var>& args, WebView::NativeFunctionCompletion complete) {
                               // Completes once per argument, so a call with two arguments tries
                               // to answer twice.
                               for (const auto& arg : args)
                                   complete (arg);
                           })
                           .withEventListener ("frontendLog", [&s] (const juce::var& payload) { s.frontendLogs.push_back (payload); })
                           .withEventListener ("__juce__fileDrop", [&s] (const juce::var& payload) { s.fileDrops.push_back (payload); })
                           .withResourceProvider (
                               [&s] (const juce::String& path) -> std::optional<WebView::Resource> {
                                   // Noted before any trimming, so cases can check the exact path
                                   // and query the provider was given.
                                   s.requestedPaths.add (path);
                                   // Reduces the path to the bare file name: "//data.bin?v=2"
                                   // becomes "data.bin?v=2" and then "data.bin".
                                   const auto name = path.fromLastOccurrenceOf ("/", false, false).upToFirstOccurrenceOf ("?", false, false);
                                   if (name == "index.html")
                                       return WebView::Resource { bytesOf (testPage), "text/html; charset=utf-8" };
                                   if (name == "data.bin")
                                       return WebView::Resource { binaryResource(), "application/octet-stream" };
                                   // An empty type is passed on purpose, to see that the response
                                   // then carries no content-type header.
                                   if (name == "plain")
                                       return WebView::Resource { bytesOf ("no type"), {} };
                                   // No resource means the load or the fetch fails.
                                   return std::nullopt;
                               },
                               juce::String ("https://maker.example"))
                           .withHelperExecutable (juce::File (helperPath()));

        s.view = std::make_unique<RecordingView> (options);
        s.window.setOpaque (true);
        // The window stands away from the screen's corner, so a mix-up of page and screen
        // coordinates shows as an offset of (60, 40).
        s.window.setBounds (60, 40, windowWidth, windowHeight);
        s.window.addAndMakeVisible (*s.view);
        s.view->setBounds (0, 0, windowWidth, windowHeight);
        s.window.addToDesktop (0);
        s.window.setVisible (true);

        // Sent before the page exists: these wait and reach the page in order once it has loaded.
        for (int i = 1; i <= 3; ++i)
            s.view->evaluateJavascript ("window.__JUCE__.backend.emitByBackend(\"ordered\", '{\"n\":" + juce::String (i) + "}');");
        // Also queued before the page exists. Its answer tells whether the script waited for the
        // page's own script or ran too early.
        s.view->evaluateJavascript ("window.__t2Order.join(',')", [&s] (const WebView::EvaluationResult& result) {
            s.earlyEvaluation = result.getResult() != nullptr ? result.getResult()->toString() : "error";
        });

        s.view->goToURL (WebView::getResourceProviderRoot() + "/index.html");
        // Waits for success or failure alike, so a failed load is reported at once by the next
        // line and does not use up the full wait.
        ASSERT_TRUE (t2test::runMessageLoopUntil ([&s] { return ! s.view->finished.isEmpty() || ! s.view->errors.isEmpty(); }, patience));
        ASSERT_TRUE (s.view->errors.isEmpty()) << s.view->errors.joinIntoString ("\n");
    }

    static void TearDownTestSuite()
    {
        // The view goes first. Its callbacks write to the lists in the state, and those are
        // declared after the view, so plain destruction of the state would remove them while the
        // view still existed. The state is null when set-up stopped at its first check.
        if (state != nullptr)
            state->view.reset();
        state.reset();
    }

protected:
    struct State
    {
        // Declared before the view, so the parent component outlives its child.
        juce::Component window;
        std::unique_ptr<RecordingView> view;
        std::vector<juce::var> frontendLogs, fileDrops;
        juce::StringArray requestedPaths;
        juce::String earlyEvaluation;
    };

    static inline std::unique_ptr<State> state;

    RecordingView& view() { return *state->view; }

    /** Evaluates a script and waits for its result. */
    WebView::EvaluationResult evaluate (const juce::String& script)
    {
        // The answer arrives while the message loop runs below, which makes the call look
        // synchronous to the case. Silence for the whole wait becomes an error result.
        std::optional<WebView::EvaluationResult> outcome;
        view().evaluateJavascript (script, [&outcome] (const WebView::EvaluationResult& result) { outcome = result; });
        if (! t2test::runMessageLoopUntil ([&outcome] { return outcome.has_value(); }, patience))
            return WebView::EvaluationResult::withError ("no answer in time");
        return *outcome;
    }

    // For scripts that are expected to succeed. An error is recorded as a test failure, but a void
    // value is still returned and the case goes on.
    juce::var valueOf (const juce::String& script)
    {
        const auto result = evaluate (script);
        EXPECT_EQ (result.getError(), nullptr) << script << ": " << (result.getError() != nullptr ? *result.getError() : "");
        return result.getResult() != nullptr ? *result.getResult() : juce::var();
    }

    /** Runs an async function body in the page and waits for its outcome, {"ok", "value"|"error"}. */
    juce::var runInPage (const juce::String& name, const juce::String& body)
    {
        // The name and the body are pasted into the script as they are, so the name must not
        // contain a single quote.
        valueOf ("window.__t2Run('" + name + "', async () => { " + body + " })");
        juce::var outcome;
        t2test::runMessageLoopUntil ([&] {
            // A result that is not there yet reads as null, which is no object, so polling goes
            // on. Each poll is an evaluation of its own, so the message loop runs nested inside
            // this condition. After a timeout the caller gets void, whose "ok" reads as false.
            outcome = valueOf ("window.__t2Results['" + name + "'] || null");
            return outcome.isObject();
        }, patience);
        return outcome;
    }

    /** Where a point of the page lies on the screen. */
    juce::Point<int> onScreen (int x, int y) { return view().getScreenPosition() + juce::Point<int> (x, y); }
};

TEST_F (WebViewProgram, PageFromMemoryLoadsAfterTheUserScriptAndReceivesEarlyEventsInOrder)
{
    EXPECT_TRUE (view().finished[0].startsWith (WebView::getResourceProviderRoot())) << view().finished[0];
    EXPECT_TRUE (state->requestedPaths.contains ("//index.html")) << state->requestedPaths.joinIntoString (", ");

    // The user script runs first, with the bridge already in place, then the page's own script.
    EXPECT_EQ (valueOf ("window.__t2Order.join(',')").toString(), "user:object,page");
    // The same text as a later evaluation gives, although this one was sent before the page was
    // requested. It therefore ran after the page's script.
    EXPECT_EQ (state->earlyEvaluation, "user:object,page");

    // The page's listener exists only once its script has run, so an event sent too early would be
    // missing from this list.
    EXPECT_EQ (valueOf ("JSON.stringify(window.__t2Events)").toString(), R"([{"n":1},{"n":2},{"n":3}])");
    // Browsers withhold some interfaces, such as crypto.subtle, from pages that are not a secure
    // context.
    EXPECT_EQ (valueOf ("window.isSecureContext"), juce::var (true));
}

TEST_F (WebViewProgram, FetchFromTheProviderGetsExactlyTheBytesAndTheHeaders)
{
    // The query string must reach the provider but not affect which file it picks. The bytes come
    // back as an array of numbers, so no text encoding can hide a change.
    const auto data = runInPage ("data", R"js(
        const response = await fetch("data.bin?v=2");
        const bytes = new Uint8Array(await response.arrayBuffer());
        return { status: response.status, type: response.headers.get("content-type"),
                 origin: response.headers.get("access-control-allow-origin"), bytes: Array.from(bytes) };)js");
    ASSERT_TRUE (static_cast<bool> (data["ok"])) << data["error"].toString();
    EXPECT_EQ (static_cast<int> (data["value"]["status"]), 200);
    EXPECT_EQ (data["value"]["type"].toString(), "application/octet-stream");
    // The header must name the one origin given to withResourceProvider.
    EXPECT_EQ (data["value"]["origin"].toString(), "https://maker.example");
    // The page's address is the root followed by "/index.html", so its relative requests keep the
    // double slash.
    EXPECT_TRUE (state->requestedPaths.contains ("//data.bin?v=2")) << state->requestedPaths.joinIntoString (", ");

    const auto expected = binaryResource();
    const auto* received = data["value"]["bytes"].getArray();
    ASSERT_NE (received, nullptr);
    // Checks the length, 774, before the loop indexes the array. The loop stops at the first wrong
    // byte and names its position.
    ASSERT_EQ (received->size(), static_cast<int> (expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ (static_cast<int> ((*received)[static_cast<int> (i)]), static_cast<int> (expected[i])) << "byte " << i;

    const auto untyped = runInPage ("plain", R"js(
        const response = await fetch("plain");
        return { type: response.headers.get("content-type"), text: await response.text() };)js");
    ASSERT_TRUE (static_cast<bool> (untyped["ok"])) << untyped["error"].toString();
    // headers.get gives null for an absent header, and null arrives here as void.
    EXPECT_TRUE (untyped["value"]["type"].isVoid()) << untyped["value"]["type"].toString();
    EXPECT_EQ (untyped["value"]["text"].toString(), "no type");

    // The fetch itself must reject. Had it resolved, even with an error status, the body would
    // have gone on to return "served" and "ok" would be true.
    const auto absent = runInPage ("absent", R"js(await fetch("nothing-here.js"); return "served";)js");
    EXPECT_FALSE (static_cast<bool> (absent["ok"]));
}

TEST_F (WebViewProgram, NativeFunctionsAnswerThroughPromises)
{
    // In this raw string the backslashes reach JavaScript untouched, so quotes, a backslash, a
    // surrogate pair and a newline cross the bridge in both directions.
    const auto echoed = runInPage ("echo", R"js(
        return await window.__JUCE__.getNativeFunction("echo")({ action: "x", list: [1, 2.5, "three", null, true], text: "it's \"quoted\" \\ \u00e9 \ud83c\udfb5\n" });)js");
    ASSERT_TRUE (static_cast<bool> (echoed["ok"])) << echoed["error"].toString();
    const auto& value = echoed["value"];
    EXPECT_EQ (value["action"].toString(), "x");
    // Comparing the printed list also checks the types: 1 must not come back as 1.0, nor true as
    // 1.
    EXPECT_EQ (juce::JSON::toString (value["list"], true), R"([1, 2.5, "three", null, true])");
    EXPECT_EQ (value["text"].toString(), juce::String::fromUTF8 ("it's \"quoted\" \\ \xc3\xa9 \xf0\x9f\x8e\xb5\n"));

    const auto fromThread = runInPage ("thread", R"js(return await window.__JUCE__.getNativeFunction("echoFromThread")(42);)js");
    EXPECT_EQ (static_cast<int> (fromThread["value"]), 42);

    const auto failed = runInPage ("fail", R"js(return await window.__JUCE__.getNativeFunction("fail")();)js");
    EXPECT_FALSE (static_cast<bool> (failed["ok"]));
    // The page gets the exception's own text with nothing added.
    EXPECT_EQ (failed["error"].toString(), "The native side refused.");

    const auto unknown = runInPage ("unknown", R"js(return await window.__JUCE__.getNativeFunction("noSuchFunction")(1);)js");
    EXPECT_FALSE (static_cast<bool> (unknown["ok"]));
    EXPECT_TRUE (unknown["error"].toString().contains ("noSuchFunction")) << unknown["error"].toString();

    // Completing once per argument: the page's promise takes the first answer.
    const auto perArgument = runInPage ("perArgument", R"js(return await window.__JUCE__.getNativeFunction("perArgument")("first", "second");)js");
    EXPECT_EQ (perArgument["value"].toString(), "first");

    // A function that never answers leaves nothing waiting: every promise settles with undefined.
    const auto never = runInPage ("never", R"js(
        const calls = [];
        for (let i = 0; i < 200; ++i)
          calls.push(window.__JUCE__.getNativeFunction("never")({ action: "paramChange", i: i }));
        const values = await Promise.all(calls);
        return values.every((v) => v === undefined) ? values.length : "a call got " + JSON.stringify(values.find((v) => v !== undefined));)js");
    // The body returns the number of calls when all of them gave undefined, and otherwise a text
    // that shows the first other value.
    ASSERT_TRUE (static_cast<bool> (never["ok"])) << never["error"].toString();
    EXPECT_EQ (static_cast<int> (never["value"]), 200);

    // The page sees the names in the order in which the options added them.
    EXPECT_EQ (valueOf ("JSON.stringify(window.__JUCE__.nativeFunctionNames)").toString(),
               R"(["echo","echoFromThread","fail","never","perArgument"])");
}

TEST_F (WebViewProgram, EventsFromThePageReachNativeListeners)
{
    // Removes anything an earlier case logged, so that index 0 below is this case's event.
    state->frontendLogs.clear();
    valueOf (R"js(window.__JUCE__.backend.emitEvent("frontendLog", { kind: "error", payload: { line: 3 } }); true)js");
    // The page posts its event asynchronously, so it can arrive after the evaluation has returned.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([] { return ! state->frontendLogs.empty(); }, patience));
    EXPECT_EQ (state->frontendLogs[0]["kind"].toString(), "error");
    EXPECT_EQ (static_cast<int> (state->frontendLogs[0]["payload"]["line"]), 3);

    // Native events reach the page's listeners until they are removed.
    EXPECT_EQ (valueOf (R"js(
        const seen = [];
        const registration = window.__JUCE__.backend.addEventListener("removable", (p) => seen.push(p));
        window.__JUCE__.backend.emitByBackend("removable", '{"first": true}');
        window.__JUCE__.backend.removeEventListener(registration);
        window.__JUCE__.backend.emitByBackend("removable", '{"second": true}');
        JSON.stringify(seen))js").toString(), R"([{"first":true}])");

    // An event nothing listens to is answered with a bridge error on the page.
    valueOf ("window.__t2BridgeErrors = []; window.__JUCE__.backend.emitEvent('nobodyListens', 1); true");
    // The answer passes through native code and back, hence the polling. The condition evaluates a
    // script and so runs the message loop itself.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([this] { return static_cast<int> (valueOf ("window.__t2BridgeErrors.length")) > 0; }, patience));
    EXPECT_TRUE (valueOf ("window.__t2BridgeErrors[0]").toString().contains ("nobodyListens"));
}

TEST_F (WebViewProgram, EvaluationGivesTheResultOrTheError)
{
    // The parentheses make the braces an object literal; without them JavaScript would read a
    // block.
    const auto object = evaluate ("({ a: 1, b: [true, 'x'] })");
    ASSERT_NE (object.getResult(), nullptr);
    EXPECT_EQ (static_cast<int> ((*object.getResult())["a"]), 1);
    EXPECT_EQ ((*object.getResult())["b"][1].toString(), "x");

    const auto undefinedValue = evaluate ("undefined");
    // Undefined is a success without a value: the result pointer is set and the value behind it is
    // void. A script that throws gives an error pointer.
    ASSERT_NE (undefinedValue.getResult(), nullptr);
    EXPECT_TRUE (undefinedValue.getResult()->isVoid());

    const auto thrown = evaluate ("throw new Error('evaluation failed here')");
    ASSERT_NE (thrown.getError(), nullptr);
    EXPECT_TRUE (thrown.getError()->contains ("evaluation failed here")) << *thrown.getError();
}

TEST_F (WebViewProgram, MalformedMessagesFromThePageAreAnsweredAndHarmless)
{
    // Twelve messages are posted. The two with "nobody:..." ids name a call and are answered as
    // calls, so the other ten should each raise a bridge error. Among those are balanced nesting
    // 5000 deep, which is valid JSON but has to be refused, and two values that are not strings at
    // all.
    valueOf (R"js(
        window.__t2BridgeErrors = [];
        const post = (m) => window.webkit.messageHandlers.t2bridge.postMessage(m);
        post("{not json");
        post("[]");
        post("{\"kind\": 7}");
        post("{\"kind\": \"invoke\", \"name\": \"echo\", \"args\": []}");
        post("{\"kind\": \"invoke\", \"callId\": \"nobody:1\", \"name\": 5, \"args\": []}");
        post("{\"kind\": \"invoke\", \"callId\": \"nobody:2\", \"name\": \"echo\", \"args\": 5}");
        post("{\"kind\": \"event\"}");
        post("[".repeat(100000));
        post("{\"kind\": \"event\", \"eventId\": \"frontendLog\", \"payload\": " + "[".repeat(5000) + "]".repeat(5000) + "}");
        post("\u0000\ud800");
        post(12);
        post({ kind: "invoke" });
        true)js");

    // Each message that names no call of the page's gets an error answer on the page.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([this] { return static_cast<int> (valueOf ("window.__t2BridgeErrors.length")) >= 10; }, patience))
        << valueOf ("JSON.stringify(window.__t2BridgeErrors)").toString();

    // The bridge works as before.
    const auto echoed = runInPage ("afterMalformed", R"js(return await window.__JUCE__.getNativeFunction("echo")("still here");)js");
    // A round trip shows that the channel, the parser and the page are still working after the bad
    // input.
    EXPECT_EQ (echoed["value"].toString(), "still here");
}

TEST_F (WebViewProgram, NavigationAwayFromTheAppAndNewWindowsAreRefused)
{
    // Noted first, because the case ends by checking that the address has not changed.
    const auto pageAddress = valueOf ("location.href").toString();
    // The marker lives in the document's window object, so it is lost if any of these attempts
    // loads another page. The page tries a new window, a clicked link and a direct change of
    // address.
    valueOf (R"js(
        window.__t2Marker = "same document";
        window.open("https://example.com/");
        const link = document.createElement("a");
        link.href = "https://example.com/elsewhere";
        document.body.appendChild(link);
        link.click();
        location.href = "file:///etc/passwd";
        true)js");

    // Earlier cases share this list, so the new error is the one at the old size.
    const auto errorsBefore = view().errors.size();
    // The same limit applies when native code asks for the address, and here the refusal is
    // reported through the error hook.
    view().goToURL ("file:///etc/hostname");
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return view().errors.size() > errorsBefore; }, patience));
    EXPECT_TRUE (view().errors[errorsBefore].contains ("may not be loaded")) << view().errors[errorsBefore];

    // The page is the same document, and it still talks to native code.
    const auto echoed = runInPage ("afterNavigation", R"js(return await window.__JUCE__.getNativeFunction("echo")(location.href);)js");
    // The call returns the page's own address, so one answer shows both that the bridge works and
    // that the page stayed.
    EXPECT_EQ (echoed["value"].toString(), pageAddress);
    EXPECT_EQ (valueOf ("window.__t2Marker").toString(), "same document");
}

TEST_F (WebViewProgram, LoadErrorCallsTheHookAndShowsNoErrorPage)
{
    const auto pageAddress = valueOf ("location.href").toString();
    const auto errorsBefore = view().errors.size();
    const auto finishedBefore = view().finished.size();

    // The provider knows no such name and returns nothing, so this load starts and then fails,
    // unlike an address that is refused beforehand.
    view().goToURL (WebView::getResourceProviderRoot() + "missing.html");
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return view().errors.size() > errorsBefore; }, patience));
    // A failed load must not also count as a finished one.
    EXPECT_EQ (view().finished.size(), finishedBefore);

    // The earlier page is still in place, with its own address and title and no error text
    // instead.
    EXPECT_EQ (valueOf ("location.href").toString(), pageAddress);
    EXPECT_EQ (valueOf ("document.title").toString(), "web view test page");
}

TEST_F (WebViewProgram, ScreenshotShowsThePagesTestPattern)
{
    // The image goes to the named folder, or to the working directory when the variable is unset.
    const char* outputFolder = std::getenv ("T2_WEBVIEW_OUTPUT");
    const juce::File folder (outputFolder != nullptr ? juce::String (outputFolder) : juce::File::getCurrentWorkingDirectory().getFullPathName());
    const auto shot = folder.getChildFile ("webview-screenshot.png");
    // Without this, a picture left from an earlier run could be loaded and pass.
    shot.deleteFile();

    // Let the page paint after the earlier cases; then capture the screen as a person would see it.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([this] {
        return valueOf ("document.readyState").toString() == "complete";
    }, patience));
    valueOf ("window.scrollTo(0, 0); true");

    struct Probe
    {
        int x, y;
        juce::Colour colour;
    };
    // Points are in page coordinates. The canvas starts at (200, 150), so (220, 165) is its point
    // (20, 15), outside the yellow rectangle, and (300, 225) is (100, 75), inside it. The last two
    // lie close to opposite corners and would catch a page that is shifted or does not fill the
    // window.
    const Probe probes[] = {
        { 100, 75, juce::Colour (255, 0, 0) },    // top left
        { 300, 75, juce::Colour (0, 255, 0) },    // top right
        { 100, 225, juce::Colour (0, 0, 255) },   // bottom left
        { 220, 165, juce::Colour (255, 255, 255) }, // bottom right, canvas
        { 300, 225, juce::Colour (255, 255, 0) }, // the canvas's inner rectangle
        { 2, 2, juce::Colour (255, 0, 0) },
        { 397, 297, juce::Colour (255, 255, 255) },
    };
    // Allows each channel to be off by 8 of 255. Any two different colours in the pattern differ
    // by 255 in at least one channel, so the slack cannot confuse them.
    const auto near = [] (juce::uint8 a, juce::uint8 b) { return std::abs (int (a) - int (b)) <= 8; };
    const auto matches = [&] (const juce::Image& image, const Probe& probe) {
        // The picture shows the whole root window, so its pixels are addressed by screen position.
        const auto at = onScreen (probe.x, probe.y);
        const auto seen = image.getPixelAt (at.x, at.y);
        return near (seen.getRed(), probe.colour.getRed()) && near (seen.getGreen(), probe.colour.getGreen())
               && near (seen.getBlue(), probe.colour.getBlue());
    };

    // Capture the screen as a person would see it. A busy machine can take a while to composite
    // the page's first frame, so capture again until the pattern shows or patience runs out.
    juce::Image image;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;)
    {
        // The capture below blocks this thread, so the message loop gets its time to run first.
        t2test::runMessageLoopFor (std::chrono::milliseconds (500));
        ASSERT_EQ (runProgram ({ "import", "-window", "root", shot.getFullPathName().toStdString() }), 0)
            << "ImageMagick's import is missing or failed (scripts/install-deps installs it)";
        image = juce::ImageFileFormat::loadFrom (shot);
        ASSERT_TRUE (image.isValid());
        // At the deadline the loop also stops with the last picture, and the checks below then say
        // which points are wrong.
        if (std::all_of (std::begin (probes), std::end (probes), [&] (const Probe& p) { return matches (image, p); })
            || std::chrono::steady_clock::now() >= deadline)
            break;
    }

    for (const auto& probe : probes)
    {
        const auto at = onScreen (probe.x, probe.y);
        EXPECT_TRUE (matches (image, probe))
            << "page point (" << probe.x << ", " << probe.y << ") is " << image.getPixelAt (at.x, at.y).toDisplayString (false)
            << ", expected " << probe.colour.toDisplayString (false);
    }
}

TEST_F (WebViewProgram, DroppedFileReachesNativeCodeWithoutNavigation)
{
    // The space in the name becomes %20 in the dragged URL, so the path matches only if the
    // receiver decodes it.
    const auto file = juce::File (t2test::testHome().string()).getChildFile ("dropped track.wav");
    ASSERT_TRUE (file.replaceWithText ("not really audio"));
    const auto pageAddress = valueOf ("location.href").toString();

    t2test::XdndSource source (juce::URL (file).toString (false).toStdString());
    ASSERT_TRUE (source.isOpen());
    // An id of 0 means there is no page window to drag onto.
    const auto page = view().getPageWindowId();
    ASSERT_NE (page, 0ul);
    ASSERT_TRUE (source.isAware (page)) << "the page's window takes no drops";

    int rootX = 0, rootY = 0;
    // The drag source works in root window coordinates, so page points are added to this position.
    ASSERT_TRUE (source.rootPosition (page, rootX, rootY));

    RecordingDropTarget target;
    view().setFileDropTarget (&target);

    // A drag the native target takes: it sees the file and the position, then the drag leaves.
    target.answer = WebViewDropTarget::Answer::accept;
    source.enter (page);
    source.moveTo (rootX + 120, rootY + 80);
    // The source has an X connection of its own, which the message loop does not serve. It has to
    // be polled on each turn, or the drag would stall.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { source.poll(); return source.statusCount() > 0; }, patience));
    EXPECT_TRUE (source.lastStatusAccepted());
    // The target can see the path only after the dragged data has been fetched, which here happens
    // during the move and not at the drop.
    EXPECT_TRUE (source.wasDataRequested());
    ASSERT_EQ (target.movedPaths.size(), 1);
    EXPECT_EQ (target.movedPaths[0], file.getFullPathName());
    // One pixel of slack allows for rounding between screen and view coordinates.
    EXPECT_NEAR (target.movedAt.x, 120.0f, 1.0f);
    EXPECT_NEAR (target.movedAt.y, 80.0f, 1.0f);

    source.leave();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { source.poll(); return target.exits > 0; }, patience));

    // A drag the target passes on goes the page's road: the drop reaches the "__juce__fileDrop"
    // listener, and the page stays where it was.
    target.answer = WebViewDropTarget::Answer::passToPage;
    // Clears the list so that the first entry below comes from this drop.
    state->fileDrops.clear();
    source.enter (page);
    source.moveTo (rootX + 60, rootY + 40);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { source.poll(); return source.statusCount() > 0; }, patience));
    EXPECT_TRUE (source.lastStatusAccepted());
    source.drop();
    // Two things have to happen: the source learns that the drop is over, and the page's event
    // makes its way through the bridge.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { source.poll(); return source.isFinished() && ! state->fileDrops.empty(); }, patience));

    // The target is a local object while the view is used by later cases, so the view must let go
    // of it here.
    view().setFileDropTarget (nullptr);
    const auto& drop = state->fileDrops[0];
    ASSERT_NE (drop["paths"].getArray(), nullptr);
    ASSERT_EQ (drop["paths"].getArray()->size(), 1);
    EXPECT_EQ (drop["paths"][0].toString(), file.getFullPathName());
    EXPECT_NEAR (static_cast<double> (drop["x"]), 60.0, 1.0);
    EXPECT_NEAR (static_cast<double> (drop["y"]), 40.0, 1.0);
    // The target was told of the drop too; passing it on did not bypass it.
    EXPECT_EQ (target.droppedPaths[0], file.getFullPathName());

    // Browsers open a dropped file by default, and such a navigation would start a little later.
    // The pause gives it time to show.
    t2test::runMessageLoopFor (std::chrono::milliseconds (300));
    EXPECT_EQ (valueOf ("location.href").toString(), pageAddress);
    EXPECT_EQ (valueOf ("document.title").toString(), "web view test page");
}

TEST_F (WebViewProgram, KeyboardFocusGoesToThePageAndBack)
{
    state->window.toFront (true);
    auto* peer = state->window.getPeer();
    ASSERT_NE (peer, nullptr);
    // The X server grants focus asynchronously, so the window must have it before the view can
    // pass it to the page.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([peer] { return peer->isFocused(); }, patience));

    // A JUCE component takes the keyboard focus only while it wants it, so this precedes the grab.
    view().setWantsKeyboardFocus (true);
    view().grabKeyboardFocus();
    EXPECT_TRUE (t2test::runMessageLoopUntil ([this] { return valueOf ("document.hasFocus()") == juce::var (true); }, patience));

    view().giveAwayKeyboardFocus();
    EXPECT_TRUE (t2test::runMessageLoopUntil ([this] { return valueOf ("document.hasFocus()") == juce::var (false); }, patience));
    // The argument includes child components, so no part of the view may have kept the focus.
    EXPECT_FALSE (view().hasKeyboardFocus (true));

    // A click into the page takes the keyboard focus for the view while the view wants it...
    t2test::SyntheticPointer pointer;
    ASSERT_TRUE (pointer.isAvailable()) << "the X server has no XTEST";
    // The middle of the red quadrant, well away from the window's edges.
    const auto at = onScreen (100, 75);
    pointer.clickAt (at.x, at.y);
    EXPECT_TRUE (t2test::runMessageLoopUntil ([this] {
        return view().hasKeyboardFocus (true) && valueOf ("document.hasFocus()") == juce::var (true);
    }, patience));

    // ...and leaves it alone while the view does not want it.
    view().giveAwayKeyboardFocus();
    view().setWantsKeyboardFocus (false);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([this] { return valueOf ("document.hasFocus()") == juce::var (false); }, patience));
    // Earlier clicks have been counted as well, so the wait below looks for a rise above this
    // number.
    const int clicks = static_cast<int> (valueOf ("window.__t2MouseDowns"));
    pointer.clickAt (at.x, at.y);
    // The helper reports the press before the page sees it, so once the page has seen it the
    // view has had its chance to take the focus.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return static_cast<int> (valueOf ("window.__t2MouseDowns")) > clicks; }, patience));
    EXPECT_FALSE (view().hasKeyboardFocus (true));
}

TEST_F (WebViewProgram, ClaimedEscapeNeverReachesThePageAndKeysNeverWaitForThePlugin)
{
    constexpr unsigned long escapeKey = 0xff1b, letterA = 0x61; // X key symbols
    state->window.toFront (true);
    view().setWantsKeyboardFocus (true);
    view().grabKeyboardFocus();
    // The X server sends faked keys to the focused window, so the page must have the focus before
    // the first one.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([this] { return valueOf ("document.hasFocus()") == juce::var (true); }, patience));
    // Keys are logged as "down:" or "up:" plus their name, with ":repeat" for a held key. The
    // times come from Date.now(), in milliseconds since 1970, so they can be compared with the
    // native clock below.
    valueOf ("window.__t2Keys = []; window.__t2KeyTimes = [];"
             "document.onkeydown = (e) => { __t2Keys.push('down:' + e.key + (e.repeat ? ':repeat' : '')); __t2KeyTimes.push(Date.now()); };"
             "document.onkeyup = (e) => { __t2Keys.push('up:' + e.key); }; true");

    t2test::SyntheticPointer keyboard;
    ASSERT_TRUE (keyboard.isAvailable()) << "the X server has no XTEST";
    int claimedPresses = 0;
    // The callback refers to a local counter, so it is removed again at the end of the case.
    view().onEscapeClaimed = [&claimedPresses] { ++claimedPresses; };

    // Claimed: the press, two repeats and the release stay away from the page; the press alone
    // is reported. The claim reaches the helper before the evaluation that follows it.
    view().setEscapeClaimed (true);
    // This evaluation serves only as a barrier: once it is answered, the claim sent before it is
    // in force.
    valueOf ("true");
    for (bool press : { true, true, true, false })
        keyboard.key (escapeKey, press);
    // The letter marks the end of the sequence. Keys arrive in order, so an Escape that slipped
    // through would be in the log before "up:a".
    keyboard.key (letterA, true);
    keyboard.key (letterA, false);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([this] { return valueOf ("__t2Keys.join(',')").toString().contains ("up:a"); }, patience));
    // Gives a second, unwanted report time to arrive before the count is checked.
    t2test::runMessageLoopFor (std::chrono::milliseconds (200));
    EXPECT_EQ (claimedPresses, 1);
    EXPECT_EQ (valueOf ("__t2Keys.join(',')").toString(), "down:a,up:a");

    // Not claimed: Escape is the page's.
    view().setEscapeClaimed (false);
    // Empties the log but leaves the handlers in place.
    valueOf ("__t2Keys = []; true");
    keyboard.key (escapeKey, true);
    keyboard.key (escapeKey, false);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([this] { return valueOf ("__t2Keys.join(',')").toString() == "down:Escape,up:Escape"; }, patience));
    EXPECT_EQ (claimedPresses, 1);

    // With this message thread blocked for 2 s, the page still gets its key at once, and a
    // claimed Escape is kept from it meanwhile.
    view().setEscapeClaimed (true);
    valueOf ("__t2Keys = []; __t2KeyTimes = []; true");
    // Taken before the first key, so the difference below covers the key's whole way to the page.
    const auto sent = juce::Time::currentTimeMillis();
    keyboard.key (letterA, true);
    keyboard.key (letterA, false);
    keyboard.key (escapeKey, true);
    keyboard.key (escapeKey, false);
    // A plain sleep, so the message loop really stands still and cannot help the keys along.
    std::this_thread::sleep_for (std::chrono::seconds (2));
    ASSERT_TRUE (t2test::runMessageLoopUntil ([this] { return valueOf ("__t2Keys.join(',')").toString() == "down:a,up:a"; }, patience));
    // A JavaScript number arrives as a double. Today's times in milliseconds need more than 32
    // bits, hence the 64-bit integer.
    const auto seen = static_cast<juce::int64> (static_cast<double> (valueOf ("__t2KeyTimes[0]")));
    // A key that had waited for this thread would show a difference of about 2000 ms, so 1000
    // separates the two cases clearly.
    EXPECT_LT (seen - sent, 1000) << "the page got its key only after the message thread was free";
    // The report of the second claimed press is handled once the loop runs again, which takes the
    // count from 1 to 2.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return claimedPresses == 2; }, patience));

    // Puts the shared view back as it was for the cases that follow.
    view().setEscapeClaimed (false);
    view().onEscapeClaimed = nullptr;
    view().giveAwayKeyboardFocus();
    view().setWantsKeyboardFocus (false);
}

TEST_F (WebViewProgram, HiddenViewKeepsItsPage)
{
    // The marker exists only in the running document, so a page that was unloaded and loaded again
    // would have lost it.
    valueOf ("window.__t2KeptMarker = 'kept'; true");
    view().setVisible (false);
    t2test::runMessageLoopFor (std::chrono::milliseconds (200));
    view().setVisible (true);
    EXPECT_EQ (valueOf ("window.__t2KeptMarker").toString(), "kept");
}

//==============================================================================
/** Python's HTTP server on the loopback interface, serving one folder on a port of its choosing. */
class LoopbackServer
{
public:
    // Starts the server and waits until it has printed its port. Asking for port 0 lets the system
    // choose a free one, so runs side by side do not collide. After any failure the port stays 0,
    // which callers check.
    explicit LoopbackServer (const juce::File& folder)
    {
        int output[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy made on its standard
        // output below does not carry the flag and so stays open.
        if (::pipe2 (output, O_CLOEXEC) != 0)
            return;

        std::vector<std::string> arguments {
            "/usr/bin/python3", "-c",
            "import functools, http.server, sys\n"
            "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
            "print(server.server_address[1], flush=True)\n"
            "server.serve_forever()\n",
            folder.getFullPathName().toStdString()
        };
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, output[1], 1);
        const bool started = posix_spawn (&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy (&actions);
        ::close (output[1]);

        if (started)
        {
            // This process has closed its write end by now, so a server that dies early ends the
            // pipe and the read returns at once. The empty line then converts to port 0.
            const auto line = readLine (output[0], patience);
            port = std::atoi (line.c_str());
        }
        else
        {
            // The pid is not defined after a failed spawn, and the destructor must not signal some
            // other process.
            pid = -1;
        }
        ::close (output[0]);
    }

    ~LoopbackServer()
    {
        // The test for a positive pid matters: kill with -1 would signal every process it may
        // reach.
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            // Reaps the server so that no zombie stays behind in the test process.
            waitpid (pid, nullptr, 0);
        }
    }

    [[nodiscard]] int getPort() const noexcept { return port; }

private:
    pid_t pid = -1;
    int port = 0;
};

TEST (WebViewDevelopmentServer, PagesLoadFromTheNamedLoopbackServerOnlyAndReadTheProvider)
{
    t2test::XdndSource::ignoreXErrorsInThisProcess();
    const t2test::TemporaryFolder folder;
    const juce::File root (folder.path().string());
    ASSERT_TRUE (root.getChildFile ("index.html").replaceWithText (
        "<!doctype html><title>development page</title><body style='margin:0;background:#00f'></body>"));

    LoopbackServer server (root);
    ASSERT_GT (server.getPort(), 0) << "python3 could not serve the loopback page";
    // Used twice below, as the development server and as the one origin that may read the
    // provider's answers.
    const auto origin = "http://127.0.0.1:" + juce::String (server.getPort());

    const auto options = WebView::Options()
                             .withNativeIntegrationEnabled()
                             .withResourceProvider ([] (const juce::String&) -> std::optional<WebView::Resource> {
                                 // Answers any path with the same bytes, since only access is
                                 // tested here.
                                 return WebView::Resource { binaryResource(), "application/octet-stream" };
                             }, origin)
                             .withDevelopmentServer (origin)
                             .withHelperExecutable (juce::File (helperPath()));

    // Declared before the view, so the view is destroyed first and can leave its parent.
    juce::Component window;
    RecordingView view (options);
    window.setBounds (500, 400, 200, 150);
    window.addAndMakeVisible (view);
    view.setBounds (0, 0, 200, 150);
    window.addToDesktop (0);
    window.setVisible (true);

    view.goToURL (origin + "/index.html");
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return ! view.finished.isEmpty() || ! view.errors.isEmpty(); }, patience));
    ASSERT_TRUE (view.errors.isEmpty()) << view.errors.joinIntoString ("\n");
    EXPECT_EQ (view.finished[0], origin + "/index.html");

    // A timeout or a script error gives the text "(no result)", which differs from void, the value
    // of a null on the page.
    const auto evaluate = [&view] (const juce::String& script) {
        std::optional<WebView::EvaluationResult> outcome;
        view.evaluateJavascript (script, [&outcome] (const WebView::EvaluationResult& r) { outcome = r; });
        t2test::runMessageLoopUntil ([&outcome] { return outcome.has_value(); }, patience);
        return outcome.has_value() && outcome->getResult() != nullptr ? *outcome->getResult() : juce::var ("(no result)");
    };

    // The bridge is put into pages from the development server as well as into those from the
    // provider.
    EXPECT_EQ (evaluate ("typeof window.__JUCE__.backend.emitEvent").toString(), "function");

    // The provider answers the development page across origins, its origin being the allowed one.
    evaluate ("window.__t2Length = null; fetch('" + WebView::getResourceProviderRoot() + "data.bin')"
              ".then((r) => r.arrayBuffer()).then((b) => { window.__t2Length = b.byteLength; }, (e) => { window.__t2Length = String(e); }); true");
    juce::var length;
    // The page's variable stays null until the fetch settles. A failed fetch stores its error text
    // there, so the comparison below would print the reason.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { length = evaluate ("window.__t2Length"); return ! length.isVoid(); }, patience));
    EXPECT_EQ (length.toString(), juce::String (static_cast<int> (binaryResource().size())));

    // Another loopback server, which would serve the page as well, is not the one the options name.
    LoopbackServer other (root);
    ASSERT_GT (other.getPort(), 0);
    view.goToURL ("http://127.0.0.1:" + juce::String (other.getPort()) + "/index.html");
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return ! view.errors.isEmpty(); }, patience));
    EXPECT_TRUE (view.errors[0].contains ("may not be loaded")) << view.errors[0];
    // The refused load has left the first page in place.
    EXPECT_EQ (evaluate ("location.origin").toString(), origin);
}

//==============================================================================
// The helper's lifetime, with processes of their own.

/** Starts the helper and waits for its first line; returns the plug-in's end of the socket. */
int startHelper (semacro::WebViewHelperProcess& process)
{
    // ends[0] stays with the caller as the plug-in's side and ends[1] goes to the helper.
    int ends[2];
    // Close-on-exec keeps the plug-in's end out of child processes. A copy held by the helper
    // itself would stop it from ever seeing its channel close.
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    // This process closes its copy of the helper's end right after the start, so the end of the
    // helper shows here as the end of the stream.
    const auto failure = process.start (juce::File (helperPath()), ends[1]);
    ::close (ends[1]);
    // The helper counts as started only once it has said "ready". A helper that ends or stays
    // silent gives an empty line and counts as failed.
    if (failure.isNotEmpty() || readLine (ends[0], patience).find ("\"ready\"") == std::string::npos)
    {
        ::close (ends[0]);
        return -1;
    }
    return ends[0];
}

TEST (WebViewHelperLifetime, EndsWhenItsChannelCloses)
{
    semacro::WebViewHelperProcess process;
    const int channel = startHelper (process);
    ASSERT_GE (channel, 0);
    ::close (channel);
    // Nothing but the closed channel tells the helper to stop; finish then waits for it to be
    // gone.
    EXPECT_TRUE (process.finish (patience));
}

// Runs only as the middle process of the next case: starts a helper, hands the plug-in's end of
// its channel and its process id to the test over the descriptor it was given, and waits to be
// killed.
TEST (WebViewHelperIntermediate, StartsAHelperAndWaits)
{
    // In an ordinary run the variable is unset and the case is skipped, since it would otherwise
    // wait for ever.
    const char* fdText = std::getenv ("T2_WEBVIEW_INTERMEDIATE_FD");
    if (fdText == nullptr)
        GTEST_SKIP() << "only run by WebViewHelperLifetime.EndsWhenItsParentIsKilled";

    const int report = std::atoi (fdText);
    semacro::WebViewHelperProcess process;
    const int channel = startHelper (process);
    ASSERT_GE (channel, 0);

    const pid_t helper = process.processId();
    // The pid travels as raw bytes, which works because both ends are the same program on one
    // machine. The cast is needed because iovec has no const form; sending only reads the value.
    iovec data { const_cast<pid_t*> (&helper), sizeof (helper) };
    char control[CMSG_SPACE (sizeof (int))] {};
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof (control);
    cmsghdr* header = CMSG_FIRSTHDR (&message);
    header->cmsg_level = SOL_SOCKET;
    // SCM_RIGHTS gives the receiver its own descriptor for the same socket. The channel therefore
    // stays open after this process has been killed.
    header->cmsg_type = SCM_RIGHTS;
    // The header's length leaves out the padding that CMSG_SPACE counts for the buffer.
    header->cmsg_len = CMSG_LEN (sizeof (int));
    std::memcpy (CMSG_DATA (header), &channel, sizeof (int));
    ASSERT_EQ (::sendmsg (report, &message, 0), static_cast<ssize_t> (sizeof (helper)));

    // Never returns. The process ends by SIGKILL, so no destructor runs that could stop the helper
    // in an orderly way.
    for (;;)
        ::pause();
}

TEST (WebViewHelperLifetime, EndsWhenItsParentIsKilled)
{
    // Orphans come to this process, so the helper can be reaped here once its parent is gone.
    ASSERT_EQ (prctl (PR_SET_CHILD_SUBREAPER, 1), 0);

    int report[2];
    // Created without close-on-exec, unlike the other sockets here, because the middle process has
    // to inherit report[1] under the same number.
    ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM, 0, report), 0);

    // The middle process is this same program, told by the filter to run the waiting case alone.
    std::vector<std::string> arguments { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString(),
                                         "--gtest_filter=WebViewHelperIntermediate.*" };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back (*entry);
    environment.push_back ("T2_WEBVIEW_INTERMEDIATE_FD=" + std::to_string (report[1]));

    // The pointers are collected only after both string lists are complete; adding strings later
    // could move them and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : arguments)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    for (auto& e : environment)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    pid_t middle = -1;
    ASSERT_EQ (posix_spawn (&middle, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    ::close (report[1]);

    pid_t helper = -1;
    int channel = -1;
    {
        pollfd p { report[0], POLLIN, 0 };
        // Limits the wait, so a middle process that never reports fails the case and does not
        // block recvmsg for ever.
        ASSERT_GT (::poll (&p, 1, static_cast<int> (std::chrono::milliseconds (patience).count())), 0);
        iovec data { &helper, sizeof (helper) };
        char control[CMSG_SPACE (sizeof (int))] {};
        msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof (control);
        ASSERT_EQ (::recvmsg (report[0], &message, 0), static_cast<ssize_t> (sizeof (helper)));
        cmsghdr* header = CMSG_FIRSTHDR (&message);
        // Null here means the message came without a descriptor.
        ASSERT_NE (header, nullptr);
        // The number is valid in this process and may differ from the one the sender had.
        std::memcpy (&channel, CMSG_DATA (header), sizeof (int));
    }
    ::close (report[0]);

    // The helper's channel stays open here, so only the parent's death can end it.
    ASSERT_EQ (::kill (middle, SIGKILL), 0);
    int status = 0;
    // Once the middle process has been reaped, the helper has passed to this process as the
    // subreaper and can be waited for by its pid.
    ASSERT_EQ (waitpid (middle, &status, 0), middle);

    bool ended = false;
    t2test::runMessageLoopUntil ([&] {
        // WNOHANG returns 0 while the helper still runs, so the loop goes on. A negative result
        // means there is no such child, and waiting longer would be pointless.
        const auto reaped = waitpid (helper, &status, WNOHANG);
        ended = reaped == helper;
        return ended || reaped < 0;
    }, patience);
    ::close (channel);

    ASSERT_TRUE (ended) << "the helper outlived its parent";
    // The helper must have been ended by SIGKILL and not by an exit of its own, which tells this
    // route apart from the closing of its channel.
    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL);
}
} // namespace
