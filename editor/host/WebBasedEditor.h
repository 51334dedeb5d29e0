#pragma once

#include "editor/host/Browser.h"
#include "editor/host/MessageThreadScheduler.h"
#include "editor/webview/WebViewOptions.h"
#include "presets/MaterialStudioStore.h"
#include "presets/PresetLibrary.h"
#include "runtime/events/Listener.h"
#include "runtime/json/JsonValue.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core
{
class SoundEngineeringPlugin;
}

namespace core::util
{
class GenericGUIParameter;
}

namespace plugins
{
class GuiState;
}

namespace semacro
{
/** One page request in flight: the request and the answer (null until an action answers). */
struct ReqInfo
{
    Miro::Json::Value request;
    Miro::Json::Value result;
};

/** One named channel of binary frames: the bytes of its current revision and what the page was
    told about them. */
struct BinaryFrameChannel
{
    std::vector<std::byte> payload;
    /** The descriptor last returned by publishBinaryFrame; null before the first publication. */
    Miro::Json::Value currentDescriptor;
    /** 0 for a new entry; the first published revision is 1. */
    std::uint64_t currentRevision = 0;
    /** When the current revision was last announced, on the host's clock (ms). */
    double lastAnnouncedMs = 0.0;
    bool awaitingAck = false;
};

/** The web editor host: the component that shows the editor's page. It configures the browser
    once (initial script, native functions, page-event listeners, resource provider), loads the
    page, queues what is sent before the page has loaded, watches the page's start-up, paints an
    error text when the page cannot be loaded or does not start, keeps the keyboard focus in step
    with the page's wish, and pushes the state groups "gui", "prefs", "productInfo" and
    "pluginInfo" to the page whenever they change and after every load.

    Everything here runs on the message thread; the members carry no lock. Delayed and posted
    tasks hold a weak reference to the host and compare a generation before they act, so a task
    that was overtaken by events (or outlived the host) does nothing. No callback lets an
    exception out: each catches, logs once and leaves the host as it was. */
class WebBasedEditor : public juce::Component
{
public:
    /** Answers whether a developer flag file exists. */
    using FlagReader = std::function<bool (const std::string& name)>;

    /** What the host takes from its surroundings; each empty member gets the product's own:
        the developer flags of the desktop's "T2Flags" folder, the message thread's timers, a
        semacro::WebView, the host's own resource provider, the maker's web-service address, the
        embedded "common/Parameters.json", the standard error stream, the embedded page files,
        JUCE's high-resolution millisecond counter and the active editor's window. */
    struct Services
    {
        FlagReader flags;
        std::shared_ptr<MessageThreadScheduler> scheduler;
        BrowserView::Factory makeView;
        WebViewOptions::ResourceProvider resourceProvider;
        std::function<std::string()> websiteBaseUrl;
        std::function<std::vector<char>()> parameterTable;
        std::function<void (const juce::String& line)> log;
        /** The bytes of an embedded page file; empty when there is none. */
        std::function<std::vector<char> (std::string_view path)> embeddedFile;
        /** The one clock of binary frames, in milliseconds. Any thread. */
        std::function<double()> clock;
        /** The size of the window the editor sits in (the processor's active editor). */
        std::function<juce::Point<int>()> windowSize;
        /** Applies a new window rectangle through the window's bounds constrainer. */
        std::function<void (juce::Rectangle<int> bounds)> applyWindowBounds;
    };

    explicit WebBasedEditor (core::SoundEngineeringPlugin& processor);
    WebBasedEditor (core::SoundEngineeringPlugin& processor, Services services);
    ~WebBasedEditor() override;

    /** The browser's options: initial script, native integration, the two native functions,
        the two page-event listeners and the resource provider with its allowed origin. */
    [[nodiscard]] WebViewOptions getOptions();

    /** Resets the start-up state, applies the forced-error flags, points the browser at the page
        and arms the start-up watchdog. Called once, by the product editor. */
    void loadPage();

    // Page life cycle.
    void onPageFinishedLoading (const juce::String& address);
    void onPageLoadError (const juce::String& errorText);
    /** The page request "renderingStarted". */
    void onRenderingStarted();
    /** Records an error and shows it 1200 ms later unless a newer error, a finished load or a
        rendering start comes first. */
    void handlePageLoadError (const juce::String& errorText);
    /** Applies the dynamic state's "keyboard_capture" wish to the focus behaviour. */
    void updateKeyboardCapture();

    // Events and state pushes.
    /** Sends one event: evaluated at once when the page has loaded, else queued. */
    void emitToFrontend (const juce::String& eventId, const juce::String& json);
    /** emitToFrontend with the compact JSON text of the payload. */
    void emitJson (const juce::String& eventId, const Miro::Json::Value& payload);
    /** Adds "__t2Revision" (the id's next revision) to the payload, which becomes an object
        {"value": payload} first when it is none. */
    void addRevision (Miro::Json::Value& payload, const juce::String& eventId);
    void pushGuiState (plugins::GuiState& record, const juce::String& eventId);
    void pushPreferences();
    /** "productInfo", then "pluginInfo". */
    void pushProductInfo();
    /** Pushes every state group again (after a load, and on the page's request). */
    void stateReset();

    /** The JSON text made fit for a single-quoted script literal: line feeds removed,
        backslashes doubled, apostrophes escaped, carriage returns written as an escape. */
    [[nodiscard]] static juce::String escapeForJavaScript (const juce::String& text);

    /** The "productInfo" and "pluginInfo" objects (without revision) of these update fields. */
    [[nodiscard]] static Miro::Json::Value productInfoOf (int updateStatus, int downloadState, float progress,
                                                          const std::string& latestVersion);
    [[nodiscard]] static Miro::Json::Value pluginInfo();

    /** The parameter table of `tableText` with "id", "index" and "normalizedDefault" added to the
        entry of every GUI parameter of the map; null when the text is no valid JSON. */
    [[nodiscard]] static Miro::Json::Value completeParameterDocument (
        const std::vector<char>& tableText,
        const std::unordered_map<juce::String, std::unique_ptr<core::util::GenericGUIParameter>>& guiParameters);

    /** The origin (scheme, "://", host and ":" port when named) of an address; empty when it
        has none. */
    [[nodiscard]] static juce::String originOf (const juce::String& address);

    /** The overlay's full text for an error. */
    [[nodiscard]] static juce::String overlayText (const juce::String& error);

    // Page requests. Message thread.
    /** Handles one request: "ackBinaryFrame" here, then the generic table, then `callback`.
        Raises what a failing read of a malformed request raises. */
    void handleRequest (ReqInfo& info);
    /** The generic command table; true when it knows the action. */
    bool dispatchCommand (ReqInfo& info);
    /** handleRequest that lets nothing out: a failure writes one line and leaves the result
        null. */
    void handleRequestSafely (ReqInfo& info);
    /** The answer of "query" for a handled record: {"result": R}, or its Base64 form when the
        request asked for "base64-json". */
    [[nodiscard]] static Miro::Json::Value answerEnvelope (const ReqInfo& info);
    /** The request's "id" when it is an object with a string "id"; else empty. */
    [[nodiscard]] static std::string readParameterId (const Miro::Json::Value& request);
    /** The host parameter named by the request's "id"; null for an empty or unknown id. */
    [[nodiscard]] juce::AudioProcessorParameter* findParameter (const Miro::Json::Value& request) const;
    /** Closes the page's open change gesture (linked changes, then one check point); nothing
        when none is open. */
    void endOpenGesture();
    void recordLinkedParameterChanges (const std::string& id);
    void applyLinkedParameterChanges (const std::string& id);
    void logInvalidParameter (std::string_view action, const std::string& id, const Miro::Json::Value& request);
    /** The invalid-id line without its newline. */
    [[nodiscard]] static juce::String invalidParameterLine (std::string_view action, const std::string& id,
                                                            const Miro::Json::Value& request);

    // Preset requests. Message thread.
    /** The rows of the preset stores: "getPresets", "loadPreset", "deletePreset", "savePreset",
        "showPresetFolder", the favourites, the page's preset documents and the theme panel's
        four rows; true when it knows the action. */
    bool dispatchPresetCommand (ReqInfo& info);
    /** The theme panel's capability, from the developer flag, and the build's source root. */
    [[nodiscard]] core::presets::MaterialStudioSettings materialStudioSettings() const;
    /** The listed preset a request names by its "key" (a text, compared byte for byte) or, only
        without "key", by its "id" (a list position); the empty record when none matches. An
        "id" that is no number raises Miro::Json::AccessError. */
    [[nodiscard]] core::presets::PresetRecord resolvePresetPath (const Miro::Json::Value& request);
    /** Applies the preset to the state in preset mode as one step, then records one check
        point: {"ok": true}, or {"ok": false, "error": "missing" | "unreadable"}. A preset that
        cannot be applied whole leaves the state exactly as it was. */
    [[nodiscard]] Miro::Json::Value loadPreset (const Miro::Json::Value& request);
    /** Removes a user preset file (never a factory preset, a link, or a file outside the user
        preset folder) and emits "presetsUpdated": {"ok": true}, or {"ok": false, "error":
        "missing" | "deleteFailed"}. */
    [[nodiscard]] Miro::Json::Value deletePreset (const Miro::Json::Value& request);
    /** Writes the state as the user preset "name" (a text, required) with "category" (a text,
        required); a name that would leave the user preset folder writes nothing. Emits
        "presetsUpdated" with the saved preset's list position, -1 after a failed write. */
    void savePreset (const Miro::Json::Value& request);

    // Resources. Message thread.
    /** Serves a page file or the current block of a binary channel; nothing when there is no
        such resource. */
    [[nodiscard]] std::optional<WebViewOptions::Resource> resourceProvider (const juce::String& path);
    /** The request path reduced to a relative path: no query or fragment, no scheme and host,
        no leading "/" or "./". */
    [[nodiscard]] static juce::String normalizeResourcePath (const juce::String& path);
    /** Lower-case extension -> MIME type; built once, safe against concurrent first use. Any
        thread. */
    [[nodiscard]] static const std::unordered_map<std::string, std::string>& buildMimeTypeTable();
    /** The revision a binary-frame path names, read like the C library's atoll (leading blanks,
        optional sign, leading digits, 0 without digits) as the same 64-bit pattern; none when
        the number is outside the signed 64-bit range. */
    [[nodiscard]] static std::optional<std::uint64_t> parseRevision (std::string_view text);

    // Host frames and binary frames. Message thread unless said otherwise.
    /** Sends one host frame (a value that is no object is sent as {"value": x}), with the
        descriptors of overdue channels appended to its "binaryFrames". */
    void sendHostFrame (Miro::Json::Value frame);
    void sendParamValues (Miro::Json::Value values);
    /** Parameter id -> current normalised value of every host parameter. */
    [[nodiscard]] Miro::Json::Value collectParamValues() const;
    /** True when the channel has no entry, is not waiting for an acknowledgement, or was last
        announced more than 2000 ms ago. Any thread. */
    [[nodiscard]] bool canPublishBinaryFrame (const std::string& channel);
    /** Takes the bytes over as the channel's next revision and returns its descriptor. Any
        thread. */
    Miro::Json::Value publishBinaryFrame (const std::string& channel, std::vector<std::byte> bytes, const Miro::Json::Value& metadata);
    /** Clears the channel's waiting flag when `revision` is its current one. Any thread. */
    void acknowledgeBinaryFrame (const std::string& channel, std::uint64_t revision);
    /** The channel's entry or null. The caller holds binaryFrameMutex. */
    [[nodiscard]] BinaryFrameChannel* findBinaryChannel (const std::string& channel);
    /** Folds `next` into `frame` the way the page merges host frames: "paramValues" member by
        member, other members replaced whole, "binaryFrames" keeping the newest descriptor of
        each channel in order of first appearance. */
    static void foldHostFrame (Miro::Json::Value& frame, const Miro::Json::Value& next);
    /** The script that merges a frame into the page's window.stateFromHost. */
    [[nodiscard]] static juce::String hostFrameScript (const Miro::Json::Value& frame);

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Page events. Message thread.
    /** The "frontendLog" listener: with the diagnostics flag, appends the record to
        "WebFrontend.log" in the log folder; an error record ("error" or "unhandledrejection",
        in any letter case) becomes `lastFrontendIssue`, cut to 900 characters. */
    void frontendLogListener (const juce::var& payload);
    /** The "__juce__fileDrop" listener: a drop of exactly one path at a finite position goes to
        `fileDropHandler`; anything else is ignored. */
    void fileDropListener (const juce::var& payload);
    /** The folder of the front-end log: the maker's "Assets/Logs", or with "WebResources.txt"
        in a development build the development assets folder's "Logs" when the build names one. */
    [[nodiscard]] std::string frontendLogFolder() const;
    /** The log line's time stamp: local time with milliseconds and the UTC offset ("Z" when it
        is zero). */
    [[nodiscard]] static juce::String frontendLogTimestamp (juce::Time time);

    // Hooks the product editor installs.
    std::function<void()> onStateReset = [] {};
    std::function<void (ReqInfo&)> callback = [] (ReqInfo&) {};
    std::function<void (const juce::StringArray& paths, juce::Point<float> position)> fileDropHandler;

    core::SoundEngineeringPlugin& processor;

private:
    Services services;

public:
    Browser browser;

    bool keyboardCapture = false;
    bool keyboardCaptureKnown = false;
    bool renderingStarted = false;
    bool firstStateResetDone = false;
    juce::String shownError;
    juce::String pendingError;
    juce::String lastFrontendIssue;
    std::uint32_t errorGeneration = 0;
    std::uint32_t watchdogGeneration = 0;
    Miro::Json::Value parameterDocument;
    std::unordered_map<juce::String, std::uint64_t> revisions;
    std::unordered_map<juce::String, Miro::Json::Value> lastSentParamValues;
    std::uint32_t hostFrameCounter = 0;

    // Command state of the page requests.
    juce::AudioProcessorParameter* openGestureParameter = nullptr;
    std::string openGestureId;
    juce::Point<int> resizeStartPointer;
    juce::Point<int> resizeLastPointer;
    juce::Rectangle<int> resizeStartBounds;
    std::unordered_map<std::string, std::vector<std::pair<std::string, float>>> linkedChanges;

    /** Guards binaryFrames; never held while calling into the page or taking another lock. */
    std::mutex binaryFrameMutex;
    std::unordered_map<std::string, BinaryFrameChannel> binaryFrames;

private:
    void handleNativeRequest (const juce::Array<juce::var>& arguments, const WebViewOptions::NativeFunctionCompletion& completion);
    void openGesture (juce::AudioProcessorParameter& parameter, const std::string& id);
    void updateHostDisplayAfterStateChange();
    void applyResize (const Miro::Json::Value& request);
    void scheduleStartupWatchdog();
    void startupWatchdog (std::uint32_t generation);
    void showPendingPageError (std::uint32_t generation);
    void clearErrors();
    void runFocusTask (bool capture);
    void runSafely (const char* where, const std::function<void()>& work);
    [[nodiscard]] bool flag (const char* name) const;
    void log (const juce::String& line) const;

    std::unique_ptr<core::events::Listener> infoListener;
    std::unique_ptr<core::events::Listener> guiStateListener;
    std::unique_ptr<core::events::Listener> prefsListener;
    bool failureLogged = false;

    JUCE_DECLARE_NON_COPYABLE (WebBasedEditor)
};
} // namespace semacro
