/*
 * Shows a web page that runs in a helper process and links it to native code through a channel of
 * JSON lines. What the helper sends is queued by the reader thread and handled in arrival order on
 * the message thread, where it becomes hook calls, native function calls, resource answers or drag
 * answers. The helper's "ready" message names the page's X window, which is then a child of the
 * view while the view is showing. When the channel ends, waiting evaluations fail, the window is
 * detached and the load error hook is told. The public WebView methods mostly forward to Impl,
 * which holds the state.
 */
#include "editor/webview/WebView.h"

#include "editor/webview/BridgeJson.h"
#include "editor/webview/PageMessage.h"
#include "editor/webview/WebViewChannel.h"
#include "editor/webview/WebViewHelperProcess.h"
#include "editor/webview/WebViewProtocol.h"
#include "editor/webview/XErrorTrap.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <unistd.h>

namespace semacro
{
namespace protocol = webview_protocol;

namespace
{
// The event id under which dropped files reach native listeners. hasFileDropListener() looks for
// it before a drop is accepted and handleDragDrop() delivers under it, so the two must agree.
constexpr const char* fileDropEvent = "__juce__fileDrop";

/** How long the view waits for its helper to end before it kills it. */
constexpr std::chrono::milliseconds helperExitTimeout (2000);

/** One line of the channel: an object of the given type with the given members. */
std::string messageLine (const char* type, std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto object = new juce::DynamicObject();
    object->setProperty ("type", juce::String (type));
    for (const auto& [name, value] : members)
        object->setProperty (name, value);
    // The var takes over the reference-counted object. The writer puts no line feed into its text,
    // so one message stays one line, and a void member is written as null.
    return BridgeJson::write (juce::var (object));
}

// Items that are not text are skipped, and a value that is no array gives an empty list, so
// callers need no check of their own.
juce::StringArray textList (const juce::var& value)
{
    juce::StringArray texts;
    if (const auto* array = value.getArray())
        for (const auto& item : *array)
            if (item.isString())
                texts.add (item.toString());
    return texts;
}

juce::Point<float> position (const juce::var& message)
{
    const auto read = [] (const juce::var& v) {
        // A coordinate that is missing, not a number or not finite counts as 0, so { "x": 12 }
        // gives the point (12, 0).
        const auto d = (v.isInt() || v.isInt64() || v.isDouble()) ? static_cast<double> (v) : 0.0;
        return std::isfinite (d) ? static_cast<float> (d) : 0.0f;
    };
    return { read (message["x"]), read (message["y"]) };
}

/** The answer to one native call from the page, sent at most once. Dropping the last copy of
    the completion without an answer tells the page that no answer will come. */
class CallAnswer
{
public:
    CallAnswer (std::weak_ptr<WebViewChannel> channelToUse, juce::String callIdToAnswer)
        : channel (std::move (channelToUse)), callId (std::move (callIdToAnswer))
    {
    }

    // Sends "none" unless resolve() or reject() came first, in which case send() finds the flag
    // set and does nothing. An exception must not leave a destructor, as that would end the
    // process.
    ~CallAnswer()
    {
        try
        {
            send ("none", {});
        }
        catch (...)
        {
        }
    }

    void resolve (const juce::var& value) { send ("value", value); }
    void reject (const juce::String& error) { send ("error", error); }

private:
    void send (const char* outcome, const juce::var& value)
    {
        // The exchange is atomic, so of several answers, even from different threads, the first
        // wins and the later ones are dropped.
        if (answered.exchange (true))
            return;

        // The answer may outlive the view, since a native function can keep its completion. Once
        // the channel is gone there is nobody to tell and the answer is dropped.
        if (auto target = channel.lock())
        {
            const bool isError = std::strcmp (outcome, "error") == 0;
            // An error's text goes under "error". The other outcomes use "value", which is null
            // for "none".
            target->send (messageLine ("completion", { { "callId", callId },
                                                       { "outcome", juce::String (outcome) },
                                                       { isError ? "error" : "value", value } }));
        }
    }

    std::weak_ptr<WebViewChannel> channel;
    juce::String callId;
    std::atomic<bool> answered { false };
};

/** The helper's window inside the view. It takes the keyboard focus only when the view hands it
    over, so that a focus request from the page goes through the view's own wish. */
class EmbeddedPage final : public juce::XEmbedComponent
{
public:
    // The last argument keeps the foreign window from resizing the component; its size comes from
    // the view's bounds.
    explicit EmbeddedPage (unsigned long window) : juce::XEmbedComponent (window, true, false)
    {
        setWantsKeyboardFocus (false);
    }

    void focusLost (FocusChangeType cause) override
    {
        juce::XEmbedComponent::focusLost (cause);
        // Focus has to be handed over anew each time: Impl::focusGained() sets this flag just
        // before it grabs the focus, and losing the focus clears it again.
        setWantsKeyboardFocus (false);
    }
};
} // namespace

//==============================================================================
class WebView::Impl final : private juce::AsyncUpdater
{
public:
    Impl (WebView& ownerToUse, const Options& optionsToUse)
        : owner (ownerToUse), options (optionsToUse), watcher (*this)
    {
        // Both callbacks only queue an entry, so no hook runs on the reader thread. They hold a
        // bare pointer to this object, which is why the destructor closes the channel before the
        // members go.
        channel = std::make_shared<WebViewChannel> (WebViewChannel::Callbacks {
            [this] (juce::var message) { post ({ std::move (message), false, {} }); },
            [this] { post ({ {}, true, "The web view's helper process ended." }); } });

        const auto executable = options.getHelperExecutable() != juce::File()
                                    ? options.getHelperExecutable()
                                    : WebViewHelperProcess::defaultExecutable();

        // The descriptor meant for the helper, negative when opening failed. This process closes
        // its own copy right after the start, whether or not the helper came up.
        const int helperEnd = channel->open();
        juce::String failure = "The web view's channel could not be opened.";
        if (helperEnd >= 0)
        {
            failure = process.start (executable, helperEnd);
            ::close (helperEnd);
        }

        if (failure.isNotEmpty())
        {
            channel->close(); // nothing is queued for a helper that never started
            // Queued rather than reported here: the view is still being constructed, so a derived
            // class's override of the hook could not be reached yet.
            post ({ {}, true, failure });
            return;
        }

        channel->start();
        // Sent from the constructor so that it precedes any "load" or "evaluate" line, which
        // callers can ask for only once the view exists.
        sendInit();
    }

    // The order matters. The page's window is detached while the helper can still be there, then
    // the channel is closed, and only then is the helper waited for. The pending update is
    // cancelled last, because the reader thread may trigger one while the channel is open.
    ~Impl() override
    {
        dropTarget = nullptr;
        detachEmbeddedPage();
        channel->close();
        (void) process.finish (helperExitTimeout);
        cancelPendingUpdate();
    }

    void setEscapeClaimed (bool claimed)
    {
        channel->send (messageLine ("escapeClaim", { { "claimed", claimed } }));
    }

    void goToURL (const juce::String& url)
    {
        channel->send (messageLine ("load", { { "url", url } }));
    }

    void evaluate (const juce::String& script, EvaluationCallback callback)
    {
        // Id 0 stands for a script without a callback. Real ids start at 1, so an answer with id 0
        // finds nothing in pendingEvaluations and is ignored.
        std::int64_t id = 0;
        if (callback != nullptr)
        {
            if (ended)
            {
                // The error is delivered later, not from inside this call, so the caller meets the
                // same order as with a real answer. If the view is deleted in the meantime, the
                // callback is not called.
                juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<WebView> (&owner), callback] {
                    if (safe != nullptr)
                        callback (EvaluationResult::withError ("The web view has ended."));
                });
                return;
            }
            id = nextEvaluationId++;
            pendingEvaluations.emplace (id, std::move (callback));
        }
        channel->send (messageLine ("evaluate", { { "id", static_cast<juce::int64> (id) }, { "script", script } }));
    }

    void resized()
    {
        if (embedded != nullptr)
            embedded->setBounds (owner.getLocalBounds());
    }

    void focusGained()
    {
        // Nothing is handed over before the page's window is attached and showing.
        // updateAttachment() calls this again on attaching when the view already holds the focus.
        if (embedded != nullptr && embedded->isShowing())
        {
            embedded->setWantsKeyboardFocus (true);
            embedded->grabKeyboardFocus();
        }
    }

    WebViewDropTarget* dropTarget = nullptr;
    unsigned long pageWindow = 0;

private:
    // One item of the inbox: either a message from the helper, or, with closed set, the end of the
    // channel and its reason. Both share one queue so that messages received before the end are
    // handled before it.
    struct Entry
    {
        juce::var message;
        bool closed = false;
        juce::String reason;
    };

    /** Follows the view's showing state (its own and its parents' visibility, its window), so
        that the page's X window is shown only while the view is, and its position in the window:
        the embedded X window follows only its own component's moves, so a move of the view or of
        one of its parents (the editor's browser leaving its parked place) moves it here. */
    class ShowingWatcher final : public juce::ComponentMovementWatcher
    {
    public:
        explicit ShowingWatcher (Impl& implToUse) : juce::ComponentMovementWatcher (&implToUse.owner), impl (implToUse) {}
        void componentMovedOrResized (bool, bool) override
        {
            if (impl.embedded != nullptr)
                impl.embedded->updateEmbeddedBounds();
        }
        void componentPeerChanged() override { impl.updateAttachment(); }
        void componentVisibilityChanged() override { impl.updateAttachment(); }

    private:
        Impl& impl;
    };

    // Reader thread.
    void post (Entry entry)
    {
        {
            const std::lock_guard guard (inboxLock);
            inbox.push_back (std::move (entry));
        }
        // Several triggers may be merged into one handleAsyncUpdate() call, so that method has to
        // empty the inbox instead of taking a single entry.
        triggerAsyncUpdate();
    }

    // Message thread, in arrival order. A hook may delete the view, so nothing of it is touched
    // after a hook unless it still exists. A hook that runs a modal loop gets no newer messages
    // from inside it; they follow once it has returned.
    void handleAsyncUpdate() override
    {
        // A nested call leaves its entries in the inbox. The outer loop looks there again after
        // each batch and picks them up.
        if (dispatching)
            return;
        dispatching = true;

        const juce::Component::SafePointer<WebView> alive (&owner);
        for (;;)
        {
            std::deque<Entry> entries;
            {
                // The lock covers just the swap. Hooks run without it, so the reader thread can go
                // on queuing while a slow one is busy.
                const std::lock_guard guard (inboxLock);
                entries.swap (inbox);
            }
            if (entries.empty())
                break;

            for (auto& entry : entries)
            {
                try
                {
                    if (entry.closed)
                        handleClosed (entry.reason);
                    else
                        handleMessage (entry.message);
                }
                catch (...)
                {
                    // A hook or callback failed; the view goes on with the next message.
                }

                // The dispatching flag went with the view, so it is not reset on this path.
                if (alive == nullptr)
                    return;
            }
        }

        dispatching = false;
    }

    void handleMessage (const juce::var& message)
    {
        // A type that is not in the list below is ignored. A message that is no object has an
        // empty type and ends the same way.
        const auto type = message["type"].toString();

        if (type == "page")                 handlePageMessage (message["text"].toString());
        else if (type == "resourceRequest") handleResourceRequest (message);
        else if (type == "evaluated")       handleEvaluated (message);
        else if (type == "loadFinished")    owner.pageFinishedLoading (message["url"].toString());
        else if (type == "loadFailed")      (void) owner.pageLoadHadNetworkError (message["error"].toString());
        else if (type == "ready")           handleReady (message);
        else if (type == "pointerDown")     handlePointerDown();
        else if (type == "dragMotion")      handleDragMotion (message);
        else if (type == "dragLeave")       handleDragLeave();
        else if (type == "dragDrop")        handleDragDrop (message);
        else if (type == "escapeKey")       handleEscapeKey();
    }

    void handleClosed (const juce::String& reason)
    {
        // The end can be reported twice: after a protocol mismatch handleReady() calls this
        // directly, and the closing channel may still queue its own notice. The second report is
        // dropped.
        if (ended)
            return;
        ended = true;
        channel->close();
        detachEmbeddedPage();

        // Taken out of the member first, because a callback may delete the view or call
        // evaluate(). With ended already set, such a new evaluation gets its error separately and
        // is not added to the map.
        auto waiting = std::move (pendingEvaluations);
        pendingEvaluations.clear();

        const juce::Component::SafePointer<WebView> alive (&owner);
        for (auto& [id, callback] : waiting)
        {
            callback (EvaluationResult::withError ("The web view has ended."));
            if (alive == nullptr)
                return;
        }

        (void) owner.pageLoadHadNetworkError (reason);
    }

    void handleReady (const juce::var& message)
    {
        const auto& window = message["window"];
        // The version must be equal, not just close, and the window id must be an integer.
        // Otherwise the view ends as if the helper had gone, with this reason for the load error
        // hook.
        if (static_cast<int> (message["protocol"]) != protocol::version || ! (window.isInt() || window.isInt64()))
        {
            channel->close();
            handleClosed ("The web view's helper program does not match the plug-in.");
            return;
        }

        // A repeated "ready" is ignored; the first window stays.
        if (embedded != nullptr)
            return;

        pageWindow = static_cast<unsigned long> (static_cast<juce::int64> (window));
        embedded = std::make_shared<EmbeddedPage> (pageWindow);
        updateAttachment();
    }

    void handleEvaluated (const juce::var& message)
    {
        const auto id = static_cast<std::int64_t> (static_cast<juce::int64> (message["id"]));
        const auto found = pendingEvaluations.find (id);
        if (found == pendingEvaluations.end())
            return;

        // Moved out and erased before it runs, since the callback may start another evaluation or
        // delete the view, and the map must not be touched afterwards.
        auto callback = std::move (found->second);
        pendingEvaluations.erase (found);

        // The presence of "error" decides, not its text, so an empty error text is still a
        // failure. A missing "result" gives a void value.
        if (auto* object = message.getDynamicObject(); object != nullptr && object->hasProperty ("error"))
            callback (EvaluationResult::withError (message["error"].toString()));
        else
            callback (EvaluationResult::withValue (message["result"]));
    }

    void handleResourceRequest (const juce::var& message)
    {
        const auto id = static_cast<juce::int64> (message["id"]);
        std::optional<Resource> resource;

        if (const auto& provider = options.getResourceProvider())
        {
            try
            {
                resource = provider (message["path"].toString());
            }
            catch (...)
            {
                // A provider that raises is treated like one that has nothing: the helper gets
                // "found": false under the same id and does not wait for an answer.
                resource.reset();
            }
        }

        if (! resource.has_value())
        {
            channel->send (messageLine ("resource", { { "id", id }, { "found", false } }));
            return;
        }

        // The bytes go as Base64 because a JSON string cannot carry arbitrary binary data. Three
        // bytes become four characters, so the line is about a third longer than the resource.
        channel->send (messageLine ("resource", { { "id", id },
                                                  { "found", true },
                                                  { "mimeType", resource->mimeType },
                                                  { "data", juce::Base64::toBase64 (resource->data.data(), resource->data.size()) } }));
    }

    void handlePageMessage (const juce::String& text)
    {
        const auto utf8 = text.toStdString();
        auto message = PageMessage::parse (utf8);

        switch (message.kind)
        {
            case PageMessage::Kind::invoke: invoke (message); break;
            case PageMessage::Kind::event:  deliverEvent (message.name, message.payload, true); break;
            // A malformed call that still has an id is rejected, so the page's caller learns of
            // it. The temporary's destructor adds no "none", as the rejection has already used up
            // the one answer. Anything without an id can only be reported as a general bridge
            // error.
            case PageMessage::Kind::invalid:
                if (message.callId.isNotEmpty())
                    CallAnswer (channel, message.callId).reject (message.error);
                else
                    bridgeError (message.error);
                break;
        }
    }

    void invoke (const PageMessage& message)
    {
        // Shared between this method and the completion passed to the function. A function may
        // keep the completion and answer later; if it drops every copy unused, the last reference
        // goes and the page is told "none".
        auto answer = std::make_shared<CallAnswer> (channel, message.callId);

        const NativeFunction* function = nullptr;
        // The search does not stop at a match, so if a name were listed twice the later entry
        // would be used. With native integration off no name matches and the call is rejected.
        if (options.isNativeIntegrationEnabled())
            for (const auto& [name, f] : options.getNativeFunctions())
                if (name.toString() == message.name)
                    function = &f;

        if (function == nullptr || *function == nullptr)
        {
            answer->reject ("There is no native function \"" + message.name + "\".");
            return;
        }

        try
        {
            (*function) (message.arguments, [answer] (const juce::var& value) { answer->resolve (value); });
        }
        catch (const std::exception& error)
        {
            // Has an effect only if the function raised before it answered; an answer already
            // given stands.
            answer->reject (juce::String (error.what()));
        }
        catch (...)
        {
            answer->reject ("The native function \"" + message.name + "\" failed.");
        }
    }

    /** Calls every native listener of the event; reports one that fails, and, for events from
        the page, an event that nothing listens to. */
    void deliverEvent (const juce::String& eventId, const juce::var& payload, bool fromPage)
    {
        bool delivered = false;
        if (options.isNativeIntegrationEnabled())
        {
            const juce::Component::SafePointer<WebView> alive (&owner);
            for (const auto& [id, listener] : options.getEventListeners())
            {
                if (id.toString() != eventId || listener == nullptr)
                    continue;
                // Set before the call, so a listener that raises is reported as failed but not
                // also as missing.
                delivered = true;
                try
                {
                    listener (payload);
                }
                catch (const std::exception& error)
                {
                    bridgeError ("The native listener for \"" + eventId + "\" failed: " + juce::String (error.what()));
                }
                catch (...)
                {
                    bridgeError ("The native listener for \"" + eventId + "\" failed.");
                }
                // The listeners belong to the view's options, so the loop must not go on once a
                // listener has deleted the view.
                if (alive == nullptr)
                    return;
            }
        }

        // A page event with native integration off also ends here. File drops pass fromPage as
        // false and are not reported, since the page did not send them.
        if (! delivered && fromPage)
            bridgeError ("There is no native listener for the event \"" + eventId + "\".");
    }

    void bridgeError (const juce::String& text)
    {
        channel->send (messageLine ("bridgeError", { { "message", text } }));
    }

    [[nodiscard]] bool hasFileDropListener() const
    {
        if (! options.isNativeIntegrationEnabled())
            return false;
        for (const auto& [id, listener] : options.getEventListeners())
            if (id.toString() == fileDropEvent && listener != nullptr)
                return true;
        return false;
    }

    void handlePointerDown()
    {
        // The click landed in the helper's window, so JUCE did not give the view the focus. This
        // applies the conditions JUCE uses for its own clicks. The check includes children, so
        // nothing happens when the embedded page already has the focus; otherwise focusGained()
        // passes it on.
        if (owner.getWantsKeyboardFocus() && owner.getMouseClickGrabsKeyboardFocus()
            && owner.isShowing() && ! owner.hasKeyboardFocus (true))
            owner.grabKeyboardFocus();
    }

    void handleEscapeKey()
    {
        if (owner.onEscapeClaimed)
            owner.onEscapeClaimed();
    }

    void handleDragMotion (const juce::var& message)
    {
        const auto paths = textList (message["paths"]);
        auto answer = WebViewDropTarget::Answer::passToPage;
        if (dropTarget != nullptr)
            answer = dropTarget->fileDragMoved (paths, position (message));

        // The drop target decides first. If it passes, or there is none, the drag is accepted only
        // when it carries paths and a native listener could receive them: one path and a listener
        // give true, one path without a listener false.
        const bool accept = answer == WebViewDropTarget::Answer::accept
                            || (answer == WebViewDropTarget::Answer::passToPage && ! paths.isEmpty() && hasFileDropListener());
        channel->send (messageLine ("dragStatus", { { "accept", accept } }));
    }

    void handleDragLeave()
    {
        if (dropTarget != nullptr)
            dropTarget->fileDragExited();
    }

    void handleDragDrop (const juce::var& message)
    {
        const auto paths = textList (message["paths"]);
        const auto where = position (message);

        auto answer = WebViewDropTarget::Answer::passToPage;
        if (dropTarget != nullptr)
            answer = dropTarget->filesDropped (paths, where);
        // A drop that the target accepted or refused ends here. Only one that it passed on, with
        // at least one path, becomes an event for the native listeners.
        if (answer != WebViewDropTarget::Answer::passToPage || paths.isEmpty())
            return;

        juce::Array<juce::var> pathList;
        for (const auto& path : paths)
            pathList.add (path);

        auto payload = new juce::DynamicObject();
        payload->setProperty ("paths", pathList);
        payload->setProperty ("x", where.x);
        payload->setProperty ("y", where.y);
        deliverEvent (fileDropEvent, juce::var (payload), false);
    }

    void sendInit()
    {
        juce::Array<juce::var> functionNames, navigationOrigins;
        // With native integration off the list stays empty, in line with invoke(), which would
        // reject the calls anyway.
        if (options.isNativeIntegrationEnabled())
            for (const auto& [name, function] : options.getNativeFunctions())
                functionNames.add (name.toString());
        for (const auto& origin : options.getDevelopmentServers())
            navigationOrigins.add (origin);

        const auto& scripts = options.getUserScripts();
        // The separator keeps neighbouring scripts apart even when one lacks its last semicolon or
        // ends in a line comment: "a()" and "b()" become "a();", a line feed and "b()". No scripts
        // at all are sent as null.
        const auto userScript = scripts.isEmpty() ? juce::var() : juce::var (scripts.joinIntoString (";\n"));
        const auto allowedOrigin = options.getAllowedOrigin().has_value() ? juce::var (*options.getAllowedOrigin()) : juce::var();

        channel->send (messageLine ("init", { { "nativeIntegration", options.isNativeIntegrationEnabled() },
                                              { "userScript", userScript },
                                              { "nativeFunctions", functionNames },
                                              { "allowedOrigin", allowedOrigin },
                                              { "navigationOrigins", navigationOrigins } }));
    }

    // Makes the page a child of the view exactly while the view is showing. It compares the
    // present state first, so it can be called on any change without harm. Removing the child does
    // not destroy it, because embedded still owns it, and it can be attached again later.
    void updateAttachment()
    {
        if (embedded == nullptr)
            return;

        const bool attached = embedded->getParentComponent() == &owner;
        if (owner.isShowing() && ! attached)
        {
            owner.addAndMakeVisible (*embedded);
            embedded->setBounds (owner.getLocalBounds());
            if (owner.hasKeyboardFocus (false))
                focusGained();
        }
        else if (! owner.isShowing() && attached)
        {
            owner.removeChildComponent (embedded.get());
        }
    }

    void detachEmbeddedPage()
    {
        if (embedded == nullptr)
            return;

        // The helper may have gone, and its window with it.
        const XErrorTrap trap;
        owner.removeChildComponent (embedded.get());
        embedded->removeClient();

        // JUCE's embedding component posts calls that point at itself; it goes only after them.
        if (auto* messageManager = juce::MessageManager::getInstanceWithoutCreating())
            messageManager->callAsync ([page = std::move (embedded)] {});
        // Already empty if the posted call took the page over. Without a message manager nothing
        // can be posted, and the page is destroyed here.
        embedded.reset();
        pageWindow = 0;
    }

    using NativeFunction = WebViewOptions::NativeFunction;

    WebView& owner;
    Options options;
    std::shared_ptr<WebViewChannel> channel;
    WebViewHelperProcess process;
    // Shared ownership lets detachEmbeddedPage() move the page into a posted function object,
    // which has to be copyable.
    std::shared_ptr<EmbeddedPage> embedded;
    // Its constructor reads the owner through the half-built Impl, so owner must stay declared
    // before it.
    ShowingWatcher watcher;

    // Guards the inbox alone, the one member that both threads use directly. The evaluation map
    // and the flags belong to the message thread and need no lock.
    std::mutex inboxLock;
    std::deque<Entry> inbox;

    std::map<std::int64_t, EvaluationCallback> pendingEvaluations;
    std::int64_t nextEvaluationId = 1;
    bool ended = false, dispatching = false;
};

//==============================================================================
WebView::EvaluationResult WebView::EvaluationResult::withValue (juce::var value)
{
    EvaluationResult result;
    result.value = std::move (value);
    return result;
}

WebView::EvaluationResult WebView::EvaluationResult::withError (juce::String message)
{
    EvaluationResult result;
    result.error = std::move (message);
    // Kept apart from the text, so that a failure with an empty message is still recognised.
    result.failed = true;
    return result;
}

WebView::WebView (const Options& options)
{
    // The helper ends with the thread that started it, so that must be the message thread.
    JUCE_ASSERT_MESSAGE_THREAD
    setOpaque (false);
    impl = std::make_unique<Impl> (*this, options);
}

// Defined here because destroying the unique_ptr needs the complete Impl type. Impl goes before
// the component base, so its destructor can still remove the embedded child.
WebView::~WebView() = default;

void WebView::goToURL (const juce::String& url)
{
    impl->goToURL (url);
}

void WebView::evaluateJavascript (const juce::String& script, EvaluationCallback callback)
{
    impl->evaluate (script, std::move (callback));
}

juce::String WebView::getResourceProviderRoot()
{
    return juce::String (protocol::resourceScheme) + "://" + protocol::resourceHost + "/";
}

void WebView::pageFinishedLoading (const juce::String&) {}

bool WebView::pageLoadHadNetworkError (const juce::String&)
{
    // Impl ignores the result, so an override's return value changes nothing here.
    return false;
}

void WebView::setEscapeClaimed (bool claimed)
{
    impl->setEscapeClaimed (claimed);
}

void WebView::setFileDropTarget (WebViewDropTarget* target) noexcept
{
    // Not owned: the caller has to set null before the target is destroyed, because drag messages
    // use the pointer whenever it is not null.
    impl->dropTarget = target;
}

WebViewDropTarget* WebView::getFileDropTarget() const noexcept
{
    return impl->dropTarget;
}

unsigned long WebView::getPageWindowId() const noexcept
{
    // 0 until the helper has reported its window, and again after the page is detached.
    return impl->pageWindow;
}

juce::File WebView::getDefaultHelperExecutable()
{
    return WebViewHelperProcess::defaultExecutable();
}

void WebView::resized()
{
    impl->resized();
}

void WebView::focusGained (FocusChangeType)
{
    impl->focusGained();
}
} // namespace semacro
