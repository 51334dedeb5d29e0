#pragma once

#include "editor/webview/WebViewDropTarget.h"
#include "editor/webview/WebViewOptions.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace semacro
{
/** What the editor's browser needs of the web view that shows the page: loading an address,
    evaluating a script without waiting for its result, the two load hooks, and keyboard focus.
    Its component is the browser's only child and fills it. The product's view is a
    semacro::WebView; tests use one of their own. Message thread only. */
class BrowserView
{
public:
    virtual ~BrowserView() = default;

    /** The component that shows the page. */
    [[nodiscard]] virtual juce::Component& getComponent() = 0;

    virtual void goToURL (const juce::String& url) = 0;
    virtual void evaluateJavascript (const juce::String& script) = 0;

    /** Wants keyboard focus, and a click grabs it, exactly when `capture` is true. */
    virtual void setKeyboardCapture (bool capture) = 0;
    virtual void grabKeyboardFocus() = 0;
    virtual void giveAwayKeyboardFocus() = 0;

    /** Native handling of file drags over the page, ahead of the page (nullptr removes it; not
        owned). Answers whether this view has such handling: a view without it keeps nothing. */
    virtual bool setFileDropTarget (WebViewDropTarget* target)
    {
        (void) target;
        return false;
    }

    /** Whether an Escape pressed in the page is the plug-in's (while the page's preset browser
        is open): the view then keeps such presses, their repeats and their releases from the
        page and reports each press through `escapeClaimed`, without waiting for an answer. */
    virtual void setEscapeClaimed (bool claimed) { (void) claimed; }

    /** Set by the product editor: an Escape press the view kept from the page. */
    std::function<void()> escapeClaimed;

    /** Set by the browser: called when a page has finished loading, and when a load failed
        (the answer false keeps the view from showing an error page of its own). */
    std::function<void (const juce::String& address)> pageFinished;
    std::function<bool (const juce::String& errorText)> networkError;

    /** Makes the view from the options. */
    using Factory = std::function<std::unique_ptr<BrowserView> (const WebViewOptions&)>;

    /** The product's view: a semacro::WebView with the options. */
    [[nodiscard]] static std::unique_ptr<BrowserView> makeWebView (const WebViewOptions& options);
};
} // namespace semacro
