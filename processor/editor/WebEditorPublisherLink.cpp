/*
 * Passes the state publisher's questions and output on to the web editor, and through it to the
 * page host, the processor's parameters and the gain-reduction worker. Nothing is cached here, so
 * answers reflect the moment of the call. The parameter cache and tick counter are handed out by
 * reference, which lets the publisher and the host work on the same objects.
 */
#include "processor/editor/WebEditorPublisherLink.h"

#include "processor/editor/WebEditor.h"

#include <utility>

namespace Tessel2
{
// Only binds the reference and makes no call on the editor, so the link can be built while the
// editor is still under construction.
WebEditorPublisherLink::WebEditorPublisherLink (WebEditor& e, std::function<void (const juce::String&)> logTo)
    : editor (e),
      logLine (std::move (logTo))
{
}

void WebEditorPublisherLink::installFileDrop() { editor.installWebViewFileDrop(); }
bool WebEditorPublisherLink::editorShowing() { return editor.isShowingOnScreen(); }
void WebEditorPublisherLink::updateVisibilityAndMetering() { editor.updateVisibilityAndMetering(); }
bool WebEditorPublisherLink::pageVisible() { return editor.isPageVisible(); }
bool WebEditorPublisherLink::renderingStarted() { return editor.getHost().renderingStarted; }
// The host owns its browser from construction to destruction.
bool WebEditorPublisherLink::hasBrowser() { return true; }
bool WebEditorPublisherLink::lastVisibilitySent() { return editor.getLastVisibilitySent(); }
bool WebEditorPublisherLink::gainReductionViewEnabled() { return editor.isGainReductionViewEnabled(); }
std::uint64_t WebEditorPublisherLink::gainReductionClearToken() { return editor.getGainReductionClearToken(); }

bool WebEditorPublisherLink::takeGainReductionSnapshot (GainReductionSnapshot& snapshot)
{
    // Null when the worker could not be started: the editor opens all the same, and no snapshot is
    // delivered.
    auto* worker = editor.getGainReductionWorker();
    if (worker == nullptr)
        return false;
    // The worker builds on its next pass; what it built for an earlier request goes now.
    worker->requestSnapshot();
    return worker->takeSnapshot (snapshot);
}

void WebEditorPublisherLink::forEachParameter (const std::function<void (const juce::String&, float)>& visit)
{
    // The map may hold null entries, which are skipped. Values are the host's normalised ones, 0
    // to 1, not display units.
    for (const auto& [id, parameter] : editor.getProcessor().parameterIdMap)
        if (parameter != nullptr)
            visit (id, parameter->getValue());
}

std::unordered_map<juce::String, Miro::Json::Value>& WebEditorPublisherLink::sentParamValues()
{
    // The host's own map, not a copy: whatever the caller changes here, the host sees.
    return editor.getHost().lastSentParamValues;
}

std::uint32_t& WebEditorPublisherLink::paramTickCount() { return editor.getHost().hostFrameCounter; }

void WebEditorPublisherLink::sendParamValues (Miro::Json::Value values) { editor.getHost().sendParamValues (std::move (values)); }

bool WebEditorPublisherLink::canPublishBinaryFrame (const std::string& channel)
{
    return editor.getHost().canPublishBinaryFrame (channel);
}

Miro::Json::Value WebEditorPublisherLink::publishBinaryFrame (const std::string& channel, std::vector<std::byte> payload,
                                                              const Miro::Json::Value& metadata)
{
    return editor.getHost().publishBinaryFrame (channel, std::move (payload), metadata);
}

void WebEditorPublisherLink::sendHostFrame (Miro::Json::Value frame) { editor.getHost().sendHostFrame (std::move (frame)); }

juce::Component& WebEditorPublisherLink::promptComponent() { return editor; }

void WebEditorPublisherLink::showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> done)
{
    editor.showAlert (options, std::move (done));
}

void WebEditorPublisherLink::browseReference (const juce::String& path) { editor.browseReference (path.toStdString()); }

void WebEditorPublisherLink::log (const juce::String& line)
{
    // Calling an empty std::function throws std::bad_function_call, so without a log function the
    // line is dropped.
    if (logLine)
        logLine (line);
}
} // namespace Tessel2
