/*
 * Connects the web view that shows the page to the browser component. A load result travels from
 * the WebView's virtual callbacks through two layers of function hooks to the Browser, which tells
 * the host. Scripts go the other way and depend on `loaded`: until a load finishes they wait in
 * `pendingScripts`, afterwards they go straight to the view. A finished load empties the queue,
 * while a failed one keeps it for the next load.
 */
#include "editor/host/Browser.h"

#include "editor/webview/WebView.h"
#include "runtime/core/UncaughtExceptions.h"

namespace semacro
{
namespace
{
// Turns the WebView's virtual load callbacks into assignable functions, so that the view owning it
// can forward them.
class PageWebView final : public WebView
{
public:
    using WebView::WebView;

    void pageFinishedLoading (const juce::String& url) override
    {
        if (finished)
            finished (url);
    }

    bool pageLoadHadNetworkError (const juce::String& errorInfo) override
    {
        return failed ? failed (errorInfo) : false;
    }

    std::function<void (const juce::String&)> finished;
    std::function<bool (const juce::String&)> failed;
};

class WebViewBrowserView final : public BrowserView
{
public:
    explicit WebViewBrowserView (const WebViewOptions& options) : view (options)
    {
        // `pageFinished` is looked up when the load finishes, not now, because the Browser sets it
        // after this constructor and clears it again in its destructor.
        view.finished = [this] (const juce::String& url) {
            if (pageFinished)
                pageFinished (url);
        };
        view.failed = [this] (const juce::String& text) { return networkError ? networkError (text) : false; };
        view.onEscapeClaimed = [this] {
            if (escapeClaimed)
                escapeClaimed();
        };
    }

    bool setFileDropTarget (WebViewDropTarget* target) override
    {
        view.setFileDropTarget (target);
        return true;
    }

    void setEscapeClaimed (bool claimed) override { view.setEscapeClaimed (claimed); }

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

private:
    PageWebView view;
};
} // namespace

std::unique_ptr<BrowserView> BrowserView::makeWebView (const WebViewOptions& options)
{
    return std::make_unique<WebViewBrowserView> (options);
}

Browser::Browser (const WebViewOptions& options, const BrowserView::Factory& makeView)
    : view (makeView ? makeView (options) : BrowserView::makeWebView (options))
{
    view->pageFinished = [this] (const juce::String& address) { pageFinishedLoading (address); };
    view->networkError = [this] (const juce::String& text) { return pageLoadHadNetworkError (text); };
    addAndMakeVisible (view->getComponent());
}

Browser::~Browser()
{
    // The view outlives this destructor body, so its hooks into the browser are cut before the
    // members go.
    view->pageFinished = nullptr;
    view->networkError = nullptr;
}

void Browser::pageFinishedLoading (const juce::String& address)
{
    // On a first load `loaded` is still false here, so scripts the hook sends join the end of the
    // queue and are evaluated below.
    if (onPageFinished)
        core::invokeCatching ("the page-finished hook", [&] { onPageFinished (address); }, &pageFinishedFailureLogged);

    // The loop runs over a local vector, so a script queued during evaluation cannot invalidate
    // it. The clear() gives the moved-from vector a definite empty state.
    auto scripts = std::move (pendingScripts);
    pendingScripts.clear();
    for (const auto& pending : scripts)
        view->evaluateJavascript (pending.script);
    loaded = true;
}

bool Browser::pageLoadHadNetworkError (const juce::String& errorText)
{
    loaded = false;
    if (onPageError)
        core::invokeCatching ("the page-error hook", [&] { onPageError (errorText); }, &pageErrorFailureLogged);
    return false;
}

void Browser::goToURL (const juce::String& url) { view->goToURL (url); }

void Browser::sendScript (ScriptKind kind, const juce::String& script)
{
    if (loaded)
        view->evaluateJavascript (script);
    else
        pendingScripts.push_back ({ kind, script, {} });
}

void Browser::sendHostFrame (const Miro::Json::Value& frame,
                             const std::function<void (Miro::Json::Value&, const Miro::Json::Value&)>& fold,
                             const std::function<juce::String (const Miro::Json::Value&)>& scriptOf)
{
    if (loaded)
    {
        view->evaluateJavascript (scriptOf (frame));
        return;
    }
    // Only the last entry may take the new frame, which keeps frames and events in order. Sending
    // frame A, an event, frame B and frame C leaves three entries: A, the event, and B with C
    // folded in.
    if (! pendingScripts.empty() && pendingScripts.back().kind == ScriptKind::hostFrame)
    {
        // The waiting entry changes only after `fold` and `scriptOf` have both returned, so an
        // exception from either does not leave a new frame beside an old script.
        auto folded = pendingScripts.back().frame;
        fold (folded, frame);
        auto script = scriptOf (folded);
        pendingScripts.back().frame = std::move (folded);
        pendingScripts.back().script = std::move (script);
        return;
    }
    pendingScripts.push_back ({ ScriptKind::hostFrame, scriptOf (frame), frame });
}

void Browser::setKeyboardCapture (bool capture)
{
    setWantsKeyboardFocus (capture);
    setMouseClickGrabsKeyboardFocus (capture);
    view->setKeyboardCapture (capture);
}

void Browser::takeKeyboardFocus() { view->grabKeyboardFocus(); }

void Browser::giveAwayPageKeyboardFocus() { view->giveAwayKeyboardFocus(); }

void Browser::resized() { view->getComponent().setBounds (getLocalBounds()); }
} // namespace semacro
