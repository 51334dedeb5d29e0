/*
 * Drives a WebBasedEditor through HostFixture, whose recorded view and hand-advanced scheduler
 * replace a real browser and real time. The tests check the options handed to the web view, the
 * browser's bounds before and after rendering starts, the error overlay with its delays, and the
 * keyboard focus requests. Time matters throughout: errors wait before they are shown, a watchdog
 * waits for the page to report rendering, and newer events make older pending tasks void. The
 * helpers paint the host into an image and play the page's renderingStarted message.
 */
#include "editor/host/WebBasedEditor.h"
#include "editor/webview/WebView.h"
#include "tests/editor/host/HostTestSupport.h"

#include <gtest/gtest.h>

namespace web_based_editor_test
{

using t2test::HostFixture;

namespace
{
// The watchdog's report when the host holds no frontend issue to quote.
const juce::String noErrorEvent = "Frontend startup timed out before renderingStarted().\nNo frontend error event was captured.";

/** Whether a painted host shows white pixels, and whether any lie outside the text rectangle. */
struct OverlayPixels
{
    bool inside = false;
    bool outside = false;
};

OverlayPixels paintedPixels (semacro::WebBasedEditor& host)
{
    // The image starts out transparent, so the alpha check below fails for any pixel that paint
    // leaves uncovered.
    juce::Image image (juce::Image::ARGB, host.getWidth(), host.getHeight(), true);
    {
        // The graphics context lives in its own scope so that drawing has ended before the pixels
        // are read.
        juce::Graphics g (image);
        host.paint (g);
    }
    OverlayPixels result;
    // The text area is the host inset by 28 on each side: at 800 by 500 it is 744 by 444, starting
    // at (28, 28).
    const juce::Rectangle<int> text (28, 28, host.getWidth() - 56, host.getHeight() - 56);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto pixel = image.getPixelAt (x, y);
            EXPECT_EQ (pixel.getAlpha(), 0xff);
            // Pixels brighter than half count as text and the rest as background, which lets
            // antialiased glyph edges fall on either side.
            if (pixel.getBrightness() > 0.5f)
                (text.contains (x, y) ? result.inside : result.outside) = true;
        }
    return result;
}

// Calls the second registered native function, "query", the way the page would. The answer must
// arrive before that call returns, because it is checked straight afterwards. It has to carry a
// "result" property even though its value is void.
void renderingStarted (HostFixture& f)
{
    juce::DynamicObject::Ptr request = new juce::DynamicObject();
    request->setProperty ("action", "renderingStarted");
    juce::var answer;
    const auto& functions = f.record.options.getNativeFunctions();
    ASSERT_EQ (functions.size(), 2u);
    functions[1].second ({ juce::var (request.get()) }, [&] (const juce::var& value) { answer = value; });
    ASSERT_TRUE (answer.getDynamicObject() != nullptr);
    EXPECT_TRUE (answer.getDynamicObject()->hasProperty ("result"));
    EXPECT_TRUE (answer["result"].isVoid());
}
} // namespace

TEST (WebBasedEditorOptions, TheInitialScriptFollowsTheTwoFlags)
{
    // The diagnostics assignment is present in each case, as true or false. The delay assignment
    // appears only when its flag is set, and then comes first.
    const struct
    {
        std::set<std::string> flags;
        const char* script;
    } cases[] {
        { {}, "window.__T2_WEB_DIAGNOSTICS__ = false;" },
        { { "EnableWebDiagnostics.txt" }, "window.__T2_WEB_DIAGNOSTICS__ = true;" },
        { { "DelayWebStartup.txt" }, "window.__T2_DELAY_WEB_STARTUP__ = true;window.__T2_WEB_DIAGNOSTICS__ = false;" },
        { { "DelayWebStartup.txt", "EnableWebDiagnostics.txt" },
          "window.__T2_DELAY_WEB_STARTUP__ = true;window.__T2_WEB_DIAGNOSTICS__ = true;" },
    };
    for (const auto& c : cases)
    {
        HostFixture f (c.flags);
        const auto& options = f.record.options;
        ASSERT_EQ (options.getUserScripts().size(), 1);
        EXPECT_EQ (options.getUserScripts()[0], c.script);
        EXPECT_TRUE (options.isNativeIntegrationEnabled());
        ASSERT_EQ (options.getNativeFunctions().size(), 2u);
        EXPECT_EQ (options.getNativeFunctions()[0].first.toString(), "sendCommand");
        EXPECT_EQ (options.getNativeFunctions()[1].first.toString(), "query");
        ASSERT_EQ (options.getEventListeners().size(), 2u);
        EXPECT_EQ (options.getEventListeners()[0].first.toString(), "__juce__fileDrop");
        EXPECT_EQ (options.getEventListeners()[1].first.toString(), "frontendLog");
        EXPECT_TRUE (static_cast<bool> (options.getResourceProvider()));
        EXPECT_TRUE (options.getDevelopmentServers().isEmpty());
    }
}

TEST (WebBasedEditorOptions, TheOriginIsTheWebServiceAddresssSchemeHostAndPort)
{
    // User info, path and query are dropped, while an explicit port and the brackets of an IPv6
    // host stay. An address without a scheme or without a host gives an empty origin.
    const std::pair<const char*, const char*> cases[] {
        { "https://updates.example.com/", "https://updates.example.com" },
        { "https://updates.example.com:8443/api/", "https://updates.example.com:8443" },
        { "http://user@host.example:81", "http://host.example:81" },
        { "https://[::1]:9000/x", "https://[::1]:9000" },
        { "https://host.example?x=1", "https://host.example" },
        { "", "" },
        { "no address", "" },
        { "https:///path", "" },
    };
    for (const auto& [address, origin] : cases)
        EXPECT_EQ (semacro::WebBasedEditor::originOf (address), origin) << address;

    HostFixture f;
    // With no address the option stays unset, rather than being set to an empty origin.
    EXPECT_FALSE (f.record.options.getAllowedOrigin().has_value()) << "this build names no web service";
}

TEST (WebBasedEditorOptions, TheDevelopmentFlagIsIgnoredOutsideDevelopmentBuilds)
{
    HostFixture f ({ "WebResources.txt" });
    EXPECT_TRUE (f.record.options.getDevelopmentServers().isEmpty());
    EXPECT_FALSE (f.record.options.getAllowedOrigin().has_value());
    // The ignored flag is reported once, and loading the page below adds no second line.
    ASSERT_EQ (f.logLines.size(), 1u);
    EXPECT_TRUE (f.logLines[0].contains ("WebResources.txt"));
    f.host->loadPage();
    ASSERT_EQ (f.record.urls.size(), 1u);
    // The double slash is expected: the provider root already ends in one and the page path starts
    // with another. Normalising the request path removes it again.
    EXPECT_EQ (f.record.urls[0], "tessel2://app//index.html");
    EXPECT_EQ (semacro::WebView::getResourceProviderRoot() + "/index.html", f.record.urls[0]);
    EXPECT_EQ (f.logLines.size(), 1u);
}

TEST (WebBasedEditorLayout, TheBrowserIsParkedUntilRenderingStarts)
{
    HostFixture f;
    f.host->setSize (800, 500);
    // Parked means moved, not shrunk or hidden: the browser keeps its full 800 by 500 size but
    // starts at the host's last pixel, (799, 499), so just one pixel overlaps. The page is
    // therefore laid out at its final size before it is seen.
    EXPECT_EQ (f.host->browser.getBounds(), juce::Rectangle<int> (799, 499, 800, 500));
    EXPECT_EQ (f.view->component.getBounds(), juce::Rectangle<int> (0, 0, 800, 500));
    f.host->loadPage();
    f.view->finishLoad();
    EXPECT_EQ (f.host->browser.getBounds(), juce::Rectangle<int> (799, 499, 800, 500)) << "a finished load does not unpark";
    renderingStarted (f);
    EXPECT_EQ (f.host->browser.getBounds(), juce::Rectangle<int> (0, 0, 800, 500));
    // The page is told that its message arrived, as the last script evaluated.
    EXPECT_EQ (f.record.evaluated.back(), "window.__JUCE__.backend.emitByBackend(\"acknowledgeRenderingStarted\", '{}');");

    // With the delay flag the browser fills the host from the start, before any load or rendering
    // message.
    HostFixture delayed ({ "DelayWebStartup.txt" });
    delayed.host->setSize (800, 500);
    EXPECT_EQ (delayed.host->browser.getBounds(), juce::Rectangle<int> (0, 0, 800, 500));
}

TEST (WebBasedEditorErrors, OnlyTheNewestErrorIsShownAfterItsDelay)
{
    HostFixture f;
    f.host->setSize (800, 500);
    f.host->loadPage();
    f.host->handlePageLoadError ("first");
    f.scheduler->advanceTo (500);
    // The first error would be due at 1200 and the second at 500 + 1200 = 1700. The newer one
    // replaces the older, so nothing may show at 1699.
    f.host->handlePageLoadError ("second");
    f.scheduler->advanceTo (1699);
    EXPECT_TRUE (f.host->shownError.isEmpty());
    EXPECT_FALSE (paintedPixels (*f.host).inside);
    f.scheduler->advanceTo (1700);
    EXPECT_EQ (f.host->shownError, "second");
    const auto pixels = paintedPixels (*f.host);
    EXPECT_TRUE (pixels.inside);
    EXPECT_FALSE (pixels.outside);
}

TEST (WebBasedEditorErrors, RenderingCancelsAnErrorForGood)
{
    HostFixture f;
    f.host->setSize (800, 500);
    f.host->loadPage();
    f.host->handlePageLoadError ("early");
    // The error was due at 1200, so rendering at 1000 comes while it is still waiting. The jump to
    // 10000 also passes the time of the watchdog's report.
    f.scheduler->advanceTo (1000);
    renderingStarted (f);
    f.scheduler->advanceTo (10000);
    EXPECT_TRUE (f.host->shownError.isEmpty());
    EXPECT_FALSE (paintedPixels (*f.host).inside);

    f.host->handlePageLoadError ("after rendering");
    f.scheduler->advance (5000);
    // An error after rendering is still recorded as pending, but it never becomes the shown one,
    // so a working page is not covered.
    EXPECT_EQ (f.host->pendingError, "after rendering");
    EXPECT_TRUE (f.host->shownError.isEmpty());
    EXPECT_FALSE (paintedPixels (*f.host).inside);
}

TEST (WebBasedEditorErrors, ANetworkErrorReachesTheOverlayAndAFinishedLoadClearsIt)
{
    HostFixture f;
    f.host->setSize (800, 500);
    f.host->loadPage();
    EXPECT_FALSE (f.view->failLoad ("Could not connect"));
    EXPECT_FALSE (f.host->browser.loaded);
    // Network errors wait for the same 1200 as errors passed in directly.
    f.scheduler->advanceTo (1200);
    EXPECT_EQ (f.host->shownError, "Could not connect");
    f.view->finishLoad();
    // A finished load takes down an overlay that is already visible, not just one that is waiting.
    EXPECT_TRUE (f.host->shownError.isEmpty());
    EXPECT_TRUE (f.host->browser.loaded);
}

TEST (WebBasedEditorErrors, TheWatchdogReportsAPageThatNeverRenders)
{
    for (const bool withIssue : { false, true })
    {
        HostFixture f;
        f.host->setSize (800, 500);
        f.host->loadPage();
        // Finishing the load does not disarm the watchdog; only the rendering message does. A page
        // that loads but fails in its script is thus still reported.
        f.view->finishLoad();
        if (withIssue)
            f.host->lastFrontendIssue = "TypeError: x is undefined";
        // Counted from loadPage, the report is visible at 4700 and not one step earlier.
        f.scheduler->advanceTo (4699);
        EXPECT_TRUE (f.host->shownError.isEmpty());
        f.scheduler->advanceTo (4700);
        const juce::String expected = withIssue
                                          ? "Frontend startup timed out before renderingStarted().\nFrontend issue: TypeError: x is undefined"
                                          : noErrorEvent;
        EXPECT_EQ (f.host->shownError, expected);
        EXPECT_TRUE (semacro::WebBasedEditor::overlayText (f.host->shownError)
                         .startsWith ("Unable to load the plugin interface.\n\n" + expected + "\n\n"));
        EXPECT_TRUE (paintedPixels (*f.host).inside);
    }

    HostFixture rendered;
    rendered.host->loadPage();
    rendered.scheduler->advanceTo (3000);
    renderingStarted (rendered);
    rendered.scheduler->advanceTo (10000);
    EXPECT_TRUE (rendered.host->shownError.isEmpty());
    // Checking the pending error as well shows that the watchdog raised nothing, not merely that
    // the overlay was held back.
    EXPECT_TRUE (rendered.host->pendingError.isEmpty()) << "the watchdog is disarmed by rendering";
}

TEST (WebBasedEditorErrors, ASecondLoadDisarmsTheFirstWatchdog)
{
    HostFixture f;
    f.host->loadPage();
    f.scheduler->advanceTo (2000);
    f.host->loadPage();
    // The loads start at 0 and 2000, so their reports would appear at 4700 and 6700. At 4700 the
    // first load is out of date and has to stay silent, or a reload would be blamed for the time
    // spent on the page before it.
    f.scheduler->advanceTo (4700);
    EXPECT_TRUE (f.host->shownError.isEmpty()) << "the first watchdog finds a newer load";
    f.scheduler->advanceTo (2000 + 4700);
    EXPECT_EQ (f.host->shownError, noErrorEvent);
}

TEST (WebBasedEditorErrors, TheForcedErrorFlags)
{
    HostFixture forced ({ "ForceWebLoadError.txt" });
    forced.host->setSize (800, 500);
    forced.host->loadPage();
    // The forced error replaces the load: no address is requested, so no finished load can clear
    // the message.
    EXPECT_TRUE (forced.record.urls.empty());
    forced.scheduler->advanceTo (1199);
    EXPECT_TRUE (forced.host->shownError.isEmpty());
    forced.scheduler->advanceTo (1200);
    EXPECT_EQ (forced.host->shownError, "Forced web load error for testing.\nFlag: ~/Desktop/T2Flags/ForceWebLoadError.txt");
    EXPECT_EQ (forced.scheduler->pendingDelays(), 0u) << "no watchdog is armed";
    forced.scheduler->advanceTo (100000);
    EXPECT_EQ (forced.host->shownError, "Forced web load error for testing.\nFlag: ~/Desktop/T2Flags/ForceWebLoadError.txt");

    HostFixture transient ({ "ForceTransientWebLoadError.txt" });
    transient.host->loadPage();
    // Unlike the flag above, this one still loads the page, so a finished load can cancel the
    // error.
    ASSERT_EQ (transient.record.urls.size(), 1u);
    transient.scheduler->advanceTo (1100);
    transient.view->finishLoad();
    // The error was due at 1200 and the load finished at 1100. Time stops at 3000, short of 4700,
    // because this page never renders and the watchdog would otherwise put up its own message.
    transient.scheduler->advanceTo (3000);
    EXPECT_TRUE (transient.host->shownError.isEmpty());

    HostFixture late ({ "ForceTransientWebLoadError.txt" });
    late.host->loadPage();
    // Here the load finishes only after the error is visible, and it must still clear it.
    late.scheduler->advanceTo (1200);
    EXPECT_EQ (late.host->shownError,
               "Forced transient web load error for testing.\nFlag: ~/Desktop/T2Flags/ForceTransientWebLoadError.txt");
    late.view->finishLoad();
    EXPECT_TRUE (late.host->shownError.isEmpty());
}

TEST (WebBasedEditorLifetime, PendingTasksOfADestroyedHostDoNothing)
{
    HostFixture f;
    f.host->setSize (800, 500);
    f.host->loadPage();
    f.host->handlePageLoadError ("pending");
    f.plugin.state.gui.setDynamicStateValue ("keyboard_capture", true);
    // The waiting delays are the watchdog from loadPage and the error just reported; the posted
    // task is the focus change for the new keyboard wish.
    EXPECT_GE (f.scheduler->pendingDelays(), 2u);
    EXPECT_GE (f.scheduler->pendingPosts(), 1u);
    const auto focusCalls = f.record.focusCalls.size();
    // The host goes first while the scheduler still holds its tasks, so each one has to notice
    // that its host is gone instead of touching it.
    f.host.reset();
    f.scheduler->runPosted();
    f.scheduler->advanceTo (100000);
    EXPECT_EQ (f.record.focusCalls.size(), focusCalls);
}

TEST (WebBasedEditorKeyboard, OnlyTheLatestWishActs)
{
    HostFixture f;
    // Building the host may already have posted focus work. Draining it and clearing the record
    // makes the later calls attributable to this test alone; the captures are kept, as the next
    // check needs the initial false.
    f.scheduler->runPosted();
    f.record.focusCalls.clear();
    ASSERT_FALSE (f.record.captures.empty());
    EXPECT_FALSE (f.record.captures.back());

    f.plugin.state.gui.setDynamicStateValue ("keyboard_capture", true);
    EXPECT_TRUE (f.host->getWantsKeyboardFocus());
    EXPECT_TRUE (f.host->browser.getMouseClickGrabsKeyboardFocus());
    EXPECT_TRUE (f.record.captures.back());
    // The wish flips back before any posted task has run. The focus flags and the capture follow
    // at once, but moving the focus is deferred, so the task for the earlier true finds itself
    // outdated and only one "giveAway" is recorded.
    f.plugin.state.gui.setDynamicStateValue ("keyboard_capture", false);
    EXPECT_FALSE (f.host->getWantsKeyboardFocus());
    EXPECT_FALSE (f.record.captures.back());
    f.scheduler->runPosted();
    EXPECT_EQ (f.record.focusCalls, std::vector<juce::String> { "giveAway" });

    f.plugin.state.gui.setDynamicStateValue ("keyboard_capture", true);
    f.scheduler->runPosted();
    EXPECT_EQ (f.record.focusCalls, (std::vector<juce::String> { "giveAway", "grab" }));

    // A wish that is not a bool counts as false; an unchanged wish posts nothing.
    f.plugin.state.gui.setDynamicStateValue ("keyboard_capture", "yes");
    // The wish was true, so "yes" turns it to false and posts one task. A change to an unrelated
    // key adds none, which leaves exactly one.
    f.plugin.state.gui.setDynamicStateValue ("other", 1);
    EXPECT_EQ (f.scheduler->pendingPosts(), 1u);
}

} // namespace web_based_editor_test
