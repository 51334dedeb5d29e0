/*
 * Hosts the plug-in's web page and decides whether the user sees the page, a black background or
 * an error text. The constructor completes the services, builds the browser and attaches
 * listeners; loadPage() then starts a load and a watchdog, and onRenderingStarted() ends the wait.
 * Delayed tasks carry the value of a generation counter and do nothing once it has moved on, so a
 * newer event cancels them without touching a timer. They also hold a SafePointer, because the
 * editor may be gone when they run.
 */
#include "editor/host/WebBasedEditor.h"

#include "editor/host/EditorHostSettings.h"
#include "editor/resources/EmbeddedResources.h"
#include "editor/webview/WebView.h"
#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/params/GUIParameter.h"
#include "plugin/state/StateBase.h"
#include "plugin/update/InfoHolder.h"
#include "plugin/update/WebsiteAddress.h"
#include "runtime/core/UncaughtExceptions.h"
#include "runtime/files/DeveloperFlags.h"
#include "runtime/json/JsonReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>

namespace semacro
{
namespace
{
// The two delays add up: a page that loads but never starts rendering trips the watchdog after
// 3500 ms, and its error shows 1200 ms later, about 4700 ms after loadPage().
constexpr int errorDisplayDelayMs = 1200;
constexpr int startupWatchdogDelayMs = 3500;

constexpr const char* delayStartupFlag = "DelayWebStartup.txt";
constexpr const char* diagnosticsFlag = "EnableWebDiagnostics.txt";
constexpr const char* webResourcesFlag = "WebResources.txt";
constexpr const char* forceErrorFlag = "ForceWebLoadError.txt";
constexpr const char* forceTransientErrorFlag = "ForceTransientWebLoadError.txt";

// Fills in each of these services the caller left empty and keeps the ones given, so the editor
// can call them without checking. The resource provider is not completed here; getOptions() falls
// back to the editor's own.
WebBasedEditor::Services completed (WebBasedEditor::Services services)
{
    if (! services.flags)
        services.flags = [] (const std::string& name) { return core::developerFlagExists (name); };
    if (! services.scheduler)
        services.scheduler = MessageThreadScheduler::messageThread();
    if (! services.makeView)
        services.makeView = &BrowserView::makeWebView;
    if (! services.websiteBaseUrl)
        services.websiteBaseUrl = [] { return core::getWebsiteBaseUrl(); };
    if (! services.parameterTable)
        services.parameterTable = [] { return findEmbeddedResource ("common/Parameters.json"); };
    if (! services.log)
        services.log = [] (const juce::String& line) { std::cerr << line << std::endl; };
    if (! services.embeddedFile)
        services.embeddedFile = [] (std::string_view path) { return findEmbeddedResource (path); };
    if (! services.clock)
        services.clock = [] { return juce::Time::getMillisecondCounterHiRes(); };
    return services;
}

/** The default value of a parameter table entry: numbers as they are, bools as 1 or 0, texts
    read as a leading decimal number in the classic locale, anything else 0. */
float defaultValueOf (const Miro::Json::Value& entry)
{
    const auto* value = entry.find ("default");
    if (value == nullptr)
        return 0.0f;
    if (value->isNumber())
        return value->asFloat();
    if (value->isBool())
        return value->asBool() ? 1.0f : 0.0f;
    if (value->isString())
    {
        const auto& text = value->asString();
        const char* begin = text.data();
        const char* end = begin + text.size();
        // std::from_chars accepts neither leading white space nor a plus sign, so both are skipped
        // by hand. The text " +0.5 dB" thus gives 0.5, as parsing stops at the space after the
        // number.
        while (begin != end && (*begin == ' ' || (*begin >= '\t' && *begin <= '\r')))
            ++begin;
        if (begin != end && *begin == '+')
            ++begin;
        double parsed = 0.0;
        const auto [next, error] = std::from_chars (begin, end, parsed, std::chars_format::general);
        // Text without a number and numbers out of double's range give 0. NaN needs its own test
        // because from_chars accepts "nan" as a valid number.
        if (error != std::errc() || next == begin || std::isnan (parsed))
            return 0.0f;
        return static_cast<float> (parsed);
    }
    return 0.0f;
}

} // namespace

WebBasedEditor::WebBasedEditor (core::SoundEngineeringPlugin& owner) : WebBasedEditor (owner, Services {}) {}

// The browser's initialiser calls getOptions(), which reads `services`, so `services` must be
// declared before `browser` in the class.
WebBasedEditor::WebBasedEditor (core::SoundEngineeringPlugin& owner, Services given)
    : processor (owner), services (completed (std::move (given))), browser (getOptions(), services.makeView)
{
    if (auto* holder = processor.infoHolder)
        infoListener = std::make_unique<core::events::Listener> (holder->changed, [this] { pushProductInfo(); });
    if (auto* state = processor.getState())
    {
        // The state is fetched again on each change instead of keeping the pointer from
        // construction. The keyboard wish is part of the GUI state, so it is checked on the same
        // occasion.
        guiStateListener = std::make_unique<core::events::Listener> (state->gui.broadcaster, [this] {
            if (auto* s = processor.getState())
                pushGuiState (s->gui, "gui");
            updateKeyboardCapture();
        });
        if (state->gui.preferences != nullptr)
            prefsListener = std::make_unique<core::events::Listener> (state->gui.preferences->broadcaster, [this] { pushPreferences(); });
    }

    // An opaque component must paint its whole area, which paint() does with its first fill.
    setOpaque (true);

    // A failure here does not stop the construction; the editor goes on with `parameterDocument`
    // as it was.
    runSafely ("the parameter document", [this] {
        parameterDocument = completeParameterDocument (services.parameterTable(), processor.guiParameterMap);
    });

    // Nothing is loaded yet: the hooks are in place before loadPage() sends the browser to an
    // address.
    browser.onPageFinished = [this] (const juce::String& address) { onPageFinishedLoading (address); };
    browser.onPageError = [this] (const juce::String& text) { onPageLoadError (text); };
    addAndMakeVisible (browser);
    updateKeyboardCapture();
}

WebBasedEditor::~WebBasedEditor()
{
    // A gesture the page left open is closed, with its check point.
    runSafely ("closing the open gesture", [this] { endOpenGesture(); });
    // The listeners go before the members they use, so a change of state cannot call into a
    // half-destroyed editor.
    prefsListener.reset();
    guiStateListener.reset();
    infoListener.reset();
    browser.onPageFinished = nullptr;
    browser.onPageError = nullptr;
}

// A flag lookup that throws counts as a flag that is not set.
bool WebBasedEditor::flag (const char* name) const
{
    try
    {
        return services.flags (name);
    }
    catch (...)
    {
        return false;
    }
}

// Exceptions from the log service are dropped, since log() is also called inside exception
// handlers that must still return normally.
void WebBasedEditor::log (const juce::String& line) const
{
    try
    {
        services.log (line);
    }
    catch (...)
    {
    }
}

void WebBasedEditor::runSafely (const char* where, const std::function<void()>& work)
{
    // The same `failureLogged` flag serves every call, whatever `where` says.
    core::invokeCatching (where, work, &failureLogged);
}

// Runs while the browser is being constructed, so its direct work may use `services` but no member
// initialised after the browser. The lambdas capture `this` for calls that come later.
WebViewOptions WebBasedEditor::getOptions()
{
    // With neither flag set, the script is just "window.__T2_WEB_DIAGNOSTICS__ = false;".
    juce::String script;
    if (flag (delayStartupFlag))
        script << "window.__T2_DELAY_WEB_STARTUP__ = true;";
    script << "window.__T2_WEB_DIAGNOSTICS__ = " << (flag (diagnosticsFlag) ? "true" : "false") << ";";

    std::optional<juce::String> origin;
    juce::String developmentServer;
    if (flag (webResourcesFlag))
    {
        if (hostSettings::developmentServerAllowed())
            developmentServer = "http://" + hostSettings::developmentServerHost() + ":" + juce::String (hostSettings::developmentServerPort);
        else
            log ("[t2-web] Ignoring " + juce::String (webResourcesFlag)
                 + ": this build serves the page from its embedded files only");
    }
    // The development server takes precedence over the website as the allowed origin. If the
    // website's address yields no origin, `origin` stays unset.
    if (developmentServer.isNotEmpty())
        origin = developmentServer;
    else if (const auto websiteOrigin = originOf (juce::String::fromUTF8 (services.websiteBaseUrl().c_str())); websiteOrigin.isNotEmpty())
        origin = websiteOrigin;

    // A command passes a null completion and its caller gets no answer. A query passes a callable
    // one even if the web view gave none, so the two stay distinguishable in
    // handleNativeRequest().
    auto sendCommand = [this] (const juce::Array<juce::var>& arguments, WebViewOptions::NativeFunctionCompletion) {
        handleNativeRequest (arguments, nullptr);
    };
    auto query = [this] (const juce::Array<juce::var>& arguments, WebViewOptions::NativeFunctionCompletion completion) {
        if (completion)
            handleNativeRequest (arguments, completion);
        else
            handleNativeRequest (arguments, [] (const juce::var&) {});
    };
    WebViewOptions::ResourceProvider provider = services.resourceProvider;
    // The fallback provider turns an exception into a log line and an empty result, so it does not
    // travel into the web view.
    if (! provider)
        provider = [this] (const juce::String& path) -> std::optional<WebViewOptions::Resource> {
            try
            {
                return resourceProvider (path);
            }
            catch (const std::exception& error)
            {
                log ("[t2-web] Request failed: resource " + path + ": " + juce::String::fromUTF8 (error.what()));
            }
            catch (...)
            {
                log ("[t2-web] Request failed: resource " + path + ": unknown error");
            }
            return std::nullopt;
        };
    auto options = WebViewOptions()
                       .withNativeIntegrationEnabled()
                       .withUserScript (script)
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withNativeFunction ("sendCommand", sendCommand)
                       .withNativeFunction ("query", query)
                       .withEventListener ("__juce__fileDrop", [this] (const juce::var& payload) {
                           runSafely ("a file dropped on the page", [&] { fileDropListener (payload); });
                       })
                       .withEventListener ("frontendLog", [this] (const juce::var& payload) {
                           runSafely ("a record of the page's log", [&] { frontendLogListener (payload); });
                       })
                       .withResourceProvider (std::move (provider), origin);
    if (developmentServer.isNotEmpty())
        options = options.withDevelopmentServer (developmentServer);
    return options;
}

// Reduces an address to scheme, host and port, or to an empty string when scheme or host is
// missing. From an authority and path such as user@host:8443/shop, the path goes first, then
// "user@", which leaves host and 8443.
juce::String WebBasedEditor::originOf (const juce::String& address)
{
    const auto schemeEnd = address.indexOf ("://");
    // Covers both a missing "://" (-1) and an empty scheme in front of it (0).
    if (schemeEnd <= 0)
        return {};
    const auto scheme = address.substring (0, schemeEnd);
    auto authority = address.substring (schemeEnd + 3);
    const auto end = authority.indexOfAnyOf ("/?#");
    if (end >= 0)
        authority = authority.substring (0, end);
    if (const auto at = authority.lastIndexOfChar ('@'); at >= 0)
        authority = authority.substring (at + 1);

    juce::String host = authority, port;
    // A colon starts a port only after the closing bracket, so an IPv6 host keeps its own colons.
    // In "[::1]" the last colon is at 2 and the bracket at 4, so there is no port; in "[::1]:80"
    // the colon at 5 gives port 80.
    const auto bracket = authority.lastIndexOfChar (']');
    const auto colon = authority.lastIndexOfChar (':');
    if (colon > bracket)
    {
        host = authority.substring (0, colon);
        port = authority.substring (colon + 1);
    }
    if (host.isEmpty())
        return {};
    auto origin = scheme + "://" + host;
    // A port that is empty or holds anything but digits is left out, and the origin is still
    // returned.
    if (port.isNotEmpty() && port.containsOnly ("0123456789"))
        origin << ":" << port;
    return origin;
}

void WebBasedEditor::clearErrors()
{
    pendingError.clear();
    if (shownError.isNotEmpty())
    {
        shownError.clear();
        repaint();
    }
}

void WebBasedEditor::loadPage()
{
    // `renderingStarted` must be false before resized() below, which then moves the browser out of
    // sight. Raising both counters retires the timers of an earlier load.
    renderingStarted = false;
    lastFrontendIssue.clear();
    ++errorGeneration;
    ++watchdogGeneration;
    clearErrors();
    resized();

    // The forced error ends here, without navigation or watchdog, so the error stays. The
    // transient one below lets the load go on, and a page that finishes within 1200 ms removes the
    // error before it is shown.
    if (flag (forceErrorFlag))
    {
        handlePageLoadError ("Forced web load error for testing.\nFlag: ~/Desktop/T2Flags/ForceWebLoadError.txt");
        return;
    }
    if (flag (forceTransientErrorFlag))
        handlePageLoadError ("Forced transient web load error for testing.\nFlag: ~/Desktop/T2Flags/ForceTransientWebLoadError.txt");

    juce::String base = WebView::getResourceProviderRoot();
    // The same two conditions choose the development server in getOptions(), so the address
    // matches the server named in the options.
    if (flag (webResourcesFlag) && hostSettings::developmentServerAllowed())
        base = "http://" + hostSettings::developmentServerHost() + ":" + juce::String (hostSettings::developmentServerPort);
    browser.goToURL (base + "/index.html");
    scheduleStartupWatchdog();
}

void WebBasedEditor::scheduleStartupWatchdog()
{
    const auto generation = watchdogGeneration;
    juce::Component::SafePointer<WebBasedEditor> host (this);
    services.scheduler->callAfterDelay (startupWatchdogDelayMs, [host, generation] {
        if (auto* editor = host.getComponent())
            editor->runSafely ("the start-up watchdog", [editor, generation] { editor->startupWatchdog (generation); });
    });
}

void WebBasedEditor::startupWatchdog (std::uint32_t generation)
{
    // If a load raises the counter to 1 and a reload raises it to 2, the first timer still holds 1
    // and stops here. Only the latest load's watchdog can report.
    if (generation != watchdogGeneration || renderingStarted)
        return;
    juce::String text = "Frontend startup timed out before renderingStarted().";
    if (lastFrontendIssue.isNotEmpty())
        text << "\nFrontend issue: " << lastFrontendIssue;
    else
        text << "\nNo frontend error event was captured.";
    handlePageLoadError (text);
}

void WebBasedEditor::handlePageLoadError (const juce::String& errorText)
{
    // The latest error wins: it replaces the text and outdates the display timers of earlier
    // errors, so the delay counts from the last report.
    pendingError = errorText;
    const auto generation = ++errorGeneration;
    juce::Component::SafePointer<WebBasedEditor> host (this);
    services.scheduler->callAfterDelay (errorDisplayDelayMs, [host, generation] {
        if (auto* editor = host.getComponent())
            editor->runSafely ("the error display", [editor, generation] { editor->showPendingPageError (generation); });
    });
}

void WebBasedEditor::showPendingPageError (std::uint32_t generation)
{
    // The error is dropped if a newer error, a finished load or the start of rendering came during
    // the delay.
    if (generation != errorGeneration || renderingStarted)
        return;
    shownError = pendingError;
    repaint();
}

void WebBasedEditor::onPageFinishedLoading (const juce::String&)
{
    // A finished load cancels a waiting error but not the watchdog, because the page has yet to
    // report that it renders.
    ++errorGeneration;
    clearErrors();
    stateReset();
}

void WebBasedEditor::onPageLoadError (const juce::String& errorText) { handlePageLoadError (errorText); }

void WebBasedEditor::onRenderingStarted()
{
    ++errorGeneration;
    ++watchdogGeneration;
    clearErrors();
    // The page may report more than once: the browser is moved into view only the first time, but
    // each report is acknowledged.
    if (! renderingStarted)
    {
        renderingStarted = true;
        resized();
    }
    emitToFrontend ("acknowledgeRenderingStarted", "{}");
}

void WebBasedEditor::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();
    if (renderingStarted || flag (delayStartupFlag))
        browser.setBounds (0, 0, width, height);
    else
        browser.setBounds (width - 1, height - 1, width, height);
}

juce::String WebBasedEditor::overlayText (const juce::String& error)
{
    const auto address = hostSettings::contactAddress();
    const juce::String whom = address.isNotEmpty() ? address : juce::String ("the maker's support");
    return "Unable to load the plugin interface.\n\n" + error + "\n\nPlease write to " + whom
           + " and include this error together with your operating system, your host application and the plug-in's version.";
}

void WebBasedEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
    // Before rendering starts and without an error due for display, the editor is plain black.
    if (renderingStarted || shownError.isEmpty())
        return;
    g.setColour (juce::Colour (0xffffffff));
    g.setFont (16.0f);
    // The text keeps a margin of 28 pixels on each side, so a width of 400 leaves 344. Below 56
    // pixels the size is held at 0 instead of turning negative. JUCE may use up to 20 lines and
    // squeeze the text to 0.8 of its width.
    g.drawFittedText (overlayText (shownError),
                      juce::Rectangle<int> (28, 28, std::max (0, getWidth() - 56), std::max (0, getHeight() - 56)),
                      juce::Justification::topLeft, 20, 0.8f);
}

void WebBasedEditor::updateKeyboardCapture()
{
    bool capture = false;
    if (auto* state = processor.getState())
    {
        // The lock covers only the reading of the wish and is released before any component is
        // called. A missing or non-boolean wish counts as false.
        const std::scoped_lock lock (state->gui.mutex);
        if (state->gui.dynamicState.isObject())
            if (const auto* wish = state->gui.dynamicState.find ("keyboard_capture"); wish != nullptr && wish->isBool())
                capture = wish->asBool();
    }
    // GUI state changes often leave the wish as it was, and those end here. While
    // `keyboardCaptureKnown` is false, even an unchanged value goes through, so the first wish is
    // applied.
    if (keyboardCaptureKnown && capture == keyboardCapture)
        return;
    keyboardCapture = capture;
    keyboardCaptureKnown = true;

    setWantsKeyboardFocus (capture);
    setMouseClickGrabsKeyboardFocus (capture);
    browser.setKeyboardCapture (capture);

    // The focus itself moves in a posted task, as the constructor calls this method too, when the
    // editor has no parent yet.
    juce::Component::SafePointer<WebBasedEditor> host (this);
    services.scheduler->post ([host, capture] {
        if (auto* editor = host.getComponent())
            editor->runSafely ("the keyboard focus", [editor, capture] { editor->runFocusTask (capture); });
    });
}

void WebBasedEditor::runFocusTask (bool capture)
{
    // If the wish turns true and then false before the tasks run, the first task no longer matches
    // and leaves the focus alone.
    if (! keyboardCaptureKnown || keyboardCapture != capture)
        return;
    if (capture)
    {
        // The editor takes the focus first and the page's view second, so the focus ends up in the
        // page. Giving it away runs in the opposite order.
        grabKeyboardFocus();
        browser.takeKeyboardFocus();
    }
    else
    {
        browser.giveAwayPageKeyboardFocus();
        giveAwayKeyboardFocus();
    }
}

// Parses the parameter table and adds to each entry what the live parameter knows: its ID, its
// index and its default on the 0 to 1 scale. Empty or unreadable text gives an empty value instead
// of an exception.
Miro::Json::Value WebBasedEditor::completeParameterDocument (
    const std::vector<char>& tableText,
    const std::unordered_map<juce::String, std::unique_ptr<core::util::GenericGUIParameter>>& guiParameters)
{
    Miro::Json::Value document;
    try
    {
        if (tableText.empty())
            return {};
        document = Miro::Json::parse (tableText.data(), tableText.size());
    }
    catch (...)
    {
        return {};
    }

    // The entries may sit under "parameters" or at the top level. `table` points into `document`,
    // so the edits below change the value that is returned.
    Miro::Json::Value* table = &document;
    if (document.isObject())
        if (auto* parameters = document.find ("parameters"); parameters != nullptr && parameters->isObject())
            table = parameters;
    if (! table->isObject())
        return document;

    for (const auto& [id, gui] : guiParameters)
    {
        auto* parameter = gui != nullptr ? gui->getParameter() : nullptr;
        if (parameter == nullptr)
            continue;
        // A parameter without a table entry is skipped, and an entry without a parameter stays as
        // the table has it.
        auto* entry = table->find (id.toStdString());
        if (entry == nullptr || ! entry->isObject())
            continue;
        const auto defaultValue = defaultValueOf (*entry);
        // For a linear range from 0 to 10, a default of "5" becomes 5 and then 0.5.
        const auto normalised = static_cast<double> (parameter->getNormalisableRange().convertTo0to1 (defaultValue));
        auto& members = entry->asObject();
        members["id"] = parameter->getParameterID().toStdString();
        members["index"] = static_cast<std::int64_t> (parameter->getParameterIndex());
        // std::clamp passes NaN through, so results that are not finite are replaced by 0 first.
        members["normalizedDefault"] = std::isfinite (normalised) ? std::clamp (normalised, 0.0, 1.0) : 0.0;
    }
    return document;
}
} // namespace semacro
