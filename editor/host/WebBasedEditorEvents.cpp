/*
 * Sends the editor's state to the web page as named events. Each push builds a JSON value, stamps
 * it through addRevision and passes it to emitJson, which turns it into text for emitToFrontend to
 * wrap in a script that the browser runs. stateReset ties the pushes together: it clears what the
 * editor remembers of earlier sending, then sends GUI state, product information and preferences
 * in that order.
 */
#include "editor/host/WebBasedEditor.h"

#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/params/PluginIdentifiers.h"
#include "plugin/state/StateBase.h"
#include "plugin/update/InfoHolder.h"
#include "runtime/core/UncaughtExceptions.h"
#include "runtime/json/JsonWriter.h"
#include "runtime/reflect/SerializingReflector.h"

#include <charconv>

namespace semacro
{
namespace
{
/** The session mode of the state's serialisers: what the page is sent. */
constexpr std::int32_t sessionMode = 1;

std::string oneDecimal (double value)
{
    char buffer[64];
    // to_chars ignores the locale, so the separator is a point everywhere. It writes no
    // terminating zero, which is why the string is built from the returned end pointer.
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::fixed, 1);
    return { buffer, result.ptr };
}
} // namespace

juce::String WebBasedEditor::escapeForJavaScript (const juce::String& text)
{
    // A raw carriage return can only be white space between the JSON text's tokens (inside a
    // JSON string it is always escaped), but in a script literal it would end the line and
    // with it the script; written as an escape it stays white space to the page's parser.
    return text.removeCharacters ("\n").replace ("\\", "\\\\").replace ("'", "\\'").replace ("\r", "\\r");
}

void WebBasedEditor::emitToFrontend (const juce::String& eventId, const juce::String& json)
{
    // The JSON travels as a single-quoted string literal, so the page receives text. The event id
    // is inserted as it stands and must hold no quote or backslash.
    const auto script = "window.__JUCE__.backend.emitByBackend(\"" + eventId + "\", '" + escapeForJavaScript (json) + "');";
    browser.sendScript (Browser::ScriptKind::event, script);
}

void WebBasedEditor::emitJson (const juce::String& eventId, const Miro::Json::Value& payload)
{
    emitToFrontend (eventId, juce::String::fromUTF8 (Miro::Json::toString (payload, 0).c_str()));
}

void WebBasedEditor::addRevision (Miro::Json::Value& payload, const juce::String& eventId)
{
    // Counted per event id, so a push of one event leaves the numbers of the others alone.
    const auto revision = ++revisions[eventId];
    // The revision needs an object to sit in, so any other payload is wrapped first: 5 becomes
    // {"value": 5} and then gains its revision.
    if (! payload.isObject())
    {
        Miro::Json::Object wrapped;
        wrapped.emplace ("value", std::move (payload));
        payload = Miro::Json::Value (std::move (wrapped));
    }
    payload.asObject()["__t2Revision"] = static_cast<std::int64_t> (revision);
}

void WebBasedEditor::pushGuiState (plugins::GuiState& record, const juce::String& eventId)
{
    Miro::Json::Value value;
    serializing::Reflector writer (value, serializing::Reflector::write, sessionMode);
    record.serialize (writer);
    addRevision (value, eventId);
    emitJson (eventId, value);
}

void WebBasedEditor::pushPreferences()
{
    auto* state = processor.getState();
    if (state == nullptr)
        return;
    // Held until the function returns, so the pointer check, the serialising and the sending all
    // happen under one lock.
    const std::scoped_lock lock (state->gui.mutex);
    if (state->gui.preferences == nullptr)
        return;
    Miro::Json::Value value;
    serializing::Reflector writer (value, serializing::Reflector::write, sessionMode);
    state->gui.preferences->serialize (writer);
    addRevision (value, "prefs");
    emitJson ("prefs", value);
}

Miro::Json::Value WebBasedEditor::productInfoOf (int updateStatus, int downloadState, float progress, const std::string& latestVersion)
{
    std::string downloadText;
    switch (downloadState)
    {
        case 0: downloadText = "Download " + latestVersion; break;
        case 2: downloadText = "Downloaded to Desktop"; break;
        case 3: downloadText = "Download failed. Click to retry."; break;
        // State 1, and any number without a case of its own, shows the progress: 0.256 gives
        // "25.6%".
        default: downloadText = oneDecimal (100.0 * static_cast<double> (progress)) + "%"; break;
    }
    std::string statusText;
    switch (updateStatus)
    {
        case 0: statusText = "No update info available yet"; break;
        case 1: statusText = "Checking for updates..."; break;
        case 2: statusText = std::string ("UP TO DATE (") + product::InfoHolder::runningVersion + ")"; break;
        case 3: statusText = "Updates Available"; break;
        // An unknown status leaves the text empty.
        default: break;
    }
    return Miro::Json::Object {
        { "downloading", downloadState == 1 },
        { "has_updates", updateStatus == 3 },
        { "download_text", std::move (downloadText) },
        { "status_text", std::move (statusText) },
    };
}

Miro::Json::Value WebBasedEditor::pluginInfo()
{
    return Miro::Json::Object {
        { "version", product::InfoHolder::runningVersion },
        { "isBeta", true },
        { "isDebug", false },
        { "shortName", "Tessel2" },
        { "longName", "Tessel 2" },
    };
}

void WebBasedEditor::pushProductInfo()
{
    // These defaults stand when there is no holder; the page then gets "No update info available
    // yet" and no update flag.
    int status = 0, downloadState = 0;
    float progress = 0.0f;
    std::string latest;
    if (const auto* holder = processor.infoHolder)
    {
        status = holder->status;
        downloadState = holder->download.state.load();
        progress = holder->download.progress.load();
        latest = holder->info.beta_version;
    }
    auto info = productInfoOf (status, downloadState, progress, latest);
    addRevision (info, "productInfo");
    emitJson ("productInfo", info);

    auto build = pluginInfo();
    addRevision (build, "pluginInfo");
    emitJson ("pluginInfo", build);
}

void WebBasedEditor::stateReset()
{
    lastSentParamValues.clear();
    hostFrameCounter = 0;

    // Later resets skip this, so the first undo step is recorded here only once per editor.
    if (! firstStateResetDone)
    {
        runSafely ("the first undo step", [this] { processor.checkPoint(); });
        firstStateResetDone = true;
    }

    auto& root = processor.rootTree;
    // The null undo manager keeps these help resets out of the undo history.
    root.setProperty (core::ids::helpLabel, juce::String(), nullptr);
    root.setProperty (core::ids::helpMessage, juce::String(), nullptr);
    root.setProperty (core::ids::mouseOverParamId, juce::String(), nullptr);
    root.setProperty (core::ids::displayHelp, false, nullptr);

    if (auto* state = processor.getState())
        pushGuiState (state->gui, "gui");
    updateKeyboardCapture();
    pushProductInfo();
    pushPreferences();
    // Runs last, after the pushes above have been handed to the browser.
    if (onStateReset)
        onStateReset();
}
} // namespace semacro
