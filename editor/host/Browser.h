#pragma once

#include "editor/host/BrowserView.h"
#include "runtime/json/JsonValue.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace semacro
{
/** The web editor host's browser: the component that holds the page's view, keeps every script
    sent before the page has loaded and evaluates them in order when a load finishes, and passes
    the load hooks on to the host. Message thread only. */
class Browser : public juce::Component
{
public:
    /** What a waiting script carries: an event for the page, or a host frame (which a later
        frame may replace while the page has not loaded). */
    enum class ScriptKind
    {
        event,
        hostFrame
    };

    struct PendingScript
    {
        ScriptKind kind;
        juce::String script;
        /** The frame a host-frame script carries (null for an event). */
        Miro::Json::Value frame;
    };

    Browser (const WebViewOptions& options, const BrowserView::Factory& makeView);
    ~Browser() override;

    /** Called by the view when a page load finished: the hook first (its scripts are queued),
        then every waiting script in order; then the page counts as loaded. */
    void pageFinishedLoading (const juce::String& address);

    /** Called by the view when a load failed: the page no longer counts as loaded and the hook
        hears of it. Answers false, so the view never shows an error page of its own. */
    bool pageLoadHadNetworkError (const juce::String& errorText);

    void goToURL (const juce::String& url);

    /** Evaluates the script at once when the page has loaded, else queues it. */
    void sendScript (ScriptKind kind, const juce::String& script);

    /** Sends a host frame's script. While the page has not loaded, a frame that follows a
        waiting frame directly is folded into it with `fold`, and the waiting script is rebuilt
        with `scriptOf`, so a page that never loads holds one waiting frame, not one per tick. */
    void sendHostFrame (const Miro::Json::Value& frame,
                        const std::function<void (Miro::Json::Value& into, const Miro::Json::Value& next)>& fold,
                        const std::function<juce::String (const Miro::Json::Value&)>& scriptOf);

    /** Wants keyboard focus, and a click grabs it, exactly when `capture` is true: the
        browser and its view alike. */
    void setKeyboardCapture (bool capture);
    void takeKeyboardFocus();
    void giveAwayPageKeyboardFocus();

    [[nodiscard]] BrowserView& getView() noexcept { return *view; }

    void resized() override;

    /** A page load has finished and no network error came after it. */
    bool loaded = false;
    /** Scripts waiting for the page, in arrival order. */
    std::vector<PendingScript> pendingScripts;
    std::function<void (const juce::String& address)> onPageFinished;
    std::function<void (const juce::String& errorText)> onPageError;

private:
    std::unique_ptr<BrowserView> view;
    bool pageFinishedFailureLogged = false;
    bool pageErrorFailureLogged = false;

    JUCE_DECLARE_NON_COPYABLE (Browser)
};
} // namespace semacro
