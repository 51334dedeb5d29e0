#pragma once

#include "editor/webview/WebViewDropTarget.h"
#include "editor/webview/WebViewOptions.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace semacro
{
/** The embedded web view that shows the editor's page. It stands in for the platform's web
    browser component: the page runs in a WebKit view inside a helper process of ours (JUCE's own
    Linux browser forks the host without exec and has no bridge), whose window is embedded here
    with XEmbed. It offers what the editor needs of a web browser component: the page-side object
    window.__JUCE__.backend with events both ways, native functions that return promises, script
    evaluation with a result, a user script at document start, a resource provider on a custom
    scheme, the load hooks, and native handling of file drags.

    Only the provider's root (and a loopback development server the options name) may load;
    everything the page sends is checked, and a malformed message gets an error answer.
    Scripts evaluated before the page has finished loading wait and run in order once it has.
    The page stays loaded while the view is hidden.

    Keyboard focus: when the view takes the keyboard focus the page gets it, and a click into the
    page takes the focus for the view when the view wants keyboard focus and clicks grab it.

    Every member function, callback and hook runs on the message thread; native-function
    completions may also be called from other threads. */
class WebView : public juce::Component
{
public:
    using Options = WebViewOptions;
    using Resource = WebViewOptions::Resource;
    using NativeFunctionCompletion = WebViewOptions::NativeFunctionCompletion;

    /** The outcome of evaluateJavascript: the script's value decoded from JSON (void for
        undefined and null), or the error it raised. */
    class EvaluationResult
    {
    public:
        [[nodiscard]] static EvaluationResult withValue (juce::var value);
        [[nodiscard]] static EvaluationResult withError (juce::String message);

        /** The value, or nullptr after an error. */
        [[nodiscard]] const juce::var* getResult() const noexcept { return failed ? nullptr : &value; }
        /** The error's message, or nullptr when the script succeeded. */
        [[nodiscard]] const juce::String* getError() const noexcept { return failed ? &error : nullptr; }

    private:
        juce::var value;
        juce::String error;
        bool failed = false;
    };

    using EvaluationCallback = std::function<void (const EvaluationResult&)>;

    /** Starts the helper process at once; the page loads with goToURL. */
    explicit WebView (const Options& options = {});
    ~WebView() override;

    /** Loads an address: one under getResourceProviderRoot(), or of a development server the
        options allow. Other addresses fail through pageLoadHadNetworkError. */
    void goToURL (const juce::String& url);

    /** Evaluates a script in the page. The callback, when given, receives the result; it is never
        called after the view has gone. */
    void evaluateJavascript (const juce::String& script, EvaluationCallback callback = nullptr);

    /** The address under which the resource provider answers, ending with "/". */
    [[nodiscard]] static juce::String getResourceProviderRoot();

    /** Called when a page has finished loading. */
    virtual void pageFinishedLoading (const juce::String& url);

    /** Called when a page could not be loaded, or when the page's process ended. This view never
        shows an error page of its own, whatever the answer. */
    virtual bool pageLoadHadNetworkError (const juce::String& errorInfo);

    /** Native handling of file drags ahead of the page; nullptr removes it. Not owned. */
    void setFileDropTarget (WebViewDropTarget* target) noexcept;
    [[nodiscard]] WebViewDropTarget* getFileDropTarget() const noexcept;

    /** Whether an Escape pressed in the page is the plug-in's: while it is, the helper keeps
        Escape presses, their repeats and their releases from the page and reports each press
        through `onEscapeClaimed` without waiting for an answer, so a busy message thread never
        holds up the page's keys. Other keys follow the keyboard focus. */
    void setEscapeClaimed (bool claimed);

    /** Called for an Escape press the helper kept from the page. */
    std::function<void()> onEscapeClaimed;

    /** The X window of the page once the helper has shown it, else 0 (for tests and diagnostics). */
    [[nodiscard]] unsigned long getPageWindowId() const noexcept;

    /** The helper program installed beside this module's binary. */
    [[nodiscard]] static juce::File getDefaultHelperExecutable();

    /** @internal */
    void resized() override;
    /** @internal */
    void focusGained (FocusChangeType) override;

private:
    class Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
};
} // namespace semacro
