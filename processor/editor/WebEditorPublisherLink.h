#pragma once

#include "processor/telemetry/EditorStatePublisher.h"

#include <functional>

namespace Tessel2
{
class WebEditor;

/** The web editor as its state publisher sees it: the editor's own switches (page visibility,
    the gain-reduction view and its clear token, the visibility last sent), its gain-reduction
    worker, the processor's host parameters, and the page bridge of its web host (the
    parameter cache, host frames and binary frames, all on the bridge's one clock).

    Owned by the web editor beside its publisher; both live as long as the editor. Message
    thread only. */
class WebEditorPublisherLink final : public StatePublisherEditor
{
public:
    /** `logLine` writes one line of the standard error stream (the editor's log). */
    WebEditorPublisherLink (WebEditor& editor, std::function<void (const juce::String& line)> logLine);

    void installFileDrop() override;
    bool editorShowing() override;
    void updateVisibilityAndMetering() override;
    bool pageVisible() override;
    bool renderingStarted() override;
    bool hasBrowser() override;
    bool lastVisibilitySent() override;
    bool gainReductionViewEnabled() override;
    std::uint64_t gainReductionClearToken() override;
    bool takeGainReductionSnapshot (GainReductionSnapshot& snapshot) override;

    void forEachParameter (const std::function<void (const juce::String& id, float value)>& visit) override;
    std::unordered_map<juce::String, Miro::Json::Value>& sentParamValues() override;
    std::uint32_t& paramTickCount() override;

    void sendParamValues (Miro::Json::Value values) override;
    bool canPublishBinaryFrame (const std::string& channel) override;
    Miro::Json::Value publishBinaryFrame (const std::string& channel, std::vector<std::byte> payload,
                                          const Miro::Json::Value& metadata) override;
    void sendHostFrame (Miro::Json::Value frame) override;

    juce::Component& promptComponent() override;
    void showAlert (const juce::MessageBoxOptions& options, std::function<void (int result)> done) override;
    void browseReference (const juce::String& path) override;

    void log (const juce::String& line) override;

private:
    WebEditor& editor;
    std::function<void (const juce::String& line)> logLine;
};
} // namespace Tessel2
