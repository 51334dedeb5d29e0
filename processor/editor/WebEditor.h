#pragma once

#include "editor/host/WebBasedEditor.h"
#include "metering/GainReductionHistoryWorker.h"
#include "processor/Processor.h"
#include "processor/editor/ReferenceChooser.h"
#include "processor/editor/ReferenceDropGlue.h"
#include "processor/editor/WebEditorPublisherLink.h"
#include "processor/telemetry/EditorStatePublisher.h"
#include "processor/telemetry/ProcessorStateSources.h"
#include "runtime/events/Timer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Tessel2
{
/** What a new editor is built with; members left empty get the product's own: the web host's
    services (its log and clock also serve the editor's state publisher), the processor's
    reference track for loading reference files, JUCE's native file dialog and JUCE's alert
    window. */
struct WebHostServices
{
    semacro::WebBasedEditor::Services services;
    /** Starts loading a reference file (`restoreSelection`: keep the selection stored for it). */
    std::function<void (const juce::File& file, bool restoreSelection)> loadReference;
    ReferenceChooser::Factory makeReferenceChooser;
    /** Shows an alert without waiting; the completion gets the button's result later. */
    std::function<void (const juce::MessageBoxOptions& options, std::function<void (int result)> done)> showAlert;
};

/** The component that ties the page to the processor. It hosts the page
    (semacro::WebBasedEditor), runs the 16 ms editor timer with the editor's state publisher
    (parameter values, the meter fold and the "telemetry" frames), holds the editor's gain-reduction
    worker, answers the product's page actions (`handleEditorAction`), takes reference files
    dropped on the page, on the web view or on itself, opens the reference file dialog, keeps the
    processor's analysers running only while it is visible, and tells the page whether it is
    visible and whether metering runs. When it goes it closes the processor's editor side.

    Message thread only. */
class WebEditor final : public juce::Component, public juce::FileDragAndDropTarget
{
public:
    /** Starts the timer, builds the web host for the processor, installs the product's hooks,
        loads the page and shows it. */
    explicit WebEditor (Processor& processor);
    /** Stops the timer, uninstalls the drop glue (a shown hover is cleared on the page), stops
        the gain-reduction worker, runs the processor's closing steps (when the processor counted
        this editor as open), closes an open file dialog; the host goes last. */
    ~WebEditor() override;

    /** Recomputes visibility (showing on screen and the page's own wish), hands it to the
        processor, which switches the analysers, and tells the page "editorVisible" (the
        component's own showing) and "meteringActive" when they changed or were not sent since
        the last state reset. */
    void updateVisibilityAndMetering();

    /** The host's state-reset hook: after every page (re)load and "stateReset": all parameter
        values, then both flags again. */
    void resendEditorState();

    /** Sends {"referenceDropHovered": hovered}. */
    void setReferenceDropHovered (bool hovered);

    /** The host's file-drop handler for drops the page reports: the drop loader while the
        reference panel is on. */
    void handlePageFileDrop (const juce::StringArray& files, juce::Point<float> position);

    /** The product's page actions, which the generic table leaves to it (the host's fallback
        handler). Raises the JSON access error for a member of the wrong kind, which the host
        answers as a malformed request. */
    void handleEditorAction (semacro::ReqInfo& info);

    /** Loads the only file of the list as the reference: exactly one supported regular file,
        named by an absolute path ("/" or "~" first). */
    void loadDroppedReference (const juce::StringArray& files);

    /** Opens the reference file dialog, unless one is open. `missingPath` names a file to
        locate (its selection is kept when it is chosen); empty for a plain choice. */
    void browseReference (const std::string& missingPath);

    /** The completion of the missing-reference alert: its first button (result 1) opens
        `browseReference` for the missing file while the editor still exists; any other result
        does nothing. */
    [[nodiscard]] static std::function<void (int result)> missingReferenceCompletion (WebEditor& editor, std::string missingPath);

    /** Attaches the drop glue to the web view once the view exists; returns at once afterwards. */
    void installWebViewFileDrop();
    /** Clears a shown hover and detaches the drop glue from the web view. */
    void uninstallWebViewFileDrop();

    // Drops on the editor outside the web view.
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** Stores the editor's gain-reduction worker; a worker already there is stopped and freed
        first. Null leaves the editor without one. */
    void setGainReductionWorker (std::unique_ptr<GainReductionHistoryWorker> worker);
    [[nodiscard]] GainReductionHistoryWorker* getGainReductionWorker() const noexcept { return gainReductionWorker.get(); }

    /** Called by the processor once it counted this editor among its open ones: the destructor
        then runs the processor's closing steps. */
    void markOpen() noexcept { open = true; }

    /** Shows an alert through the editor's alert service (JUCE's alert window by default). */
    void showAlert (const juce::MessageBoxOptions& options, std::function<void (int result)> done);

    /** Test hook: the editor counts as showing on screen (or not) whatever its window does,
        and its visibility is updated at once. */
    void setShowingForTest (bool showing);
    /** Whether the editor counts as showing on screen. */
    [[nodiscard]] bool isShowingOnScreen() const;

    /** What the last visibility update found. */
    [[nodiscard]] bool wasVisible() const noexcept { return lastVisible; }
    [[nodiscard]] bool isMeteringActive() const noexcept { return lastMetering; }
    [[nodiscard]] bool isPageVisible() const noexcept { return pageVisible; }
    /** The "editorVisible" value last sent to the page. */
    [[nodiscard]] bool getLastVisibilitySent() const noexcept { return lastVisibilitySent; }
    [[nodiscard]] bool isDropEnabled() const noexcept { return dropEnabled; }
    [[nodiscard]] bool isGainReductionViewEnabled() const noexcept { return gainReductionViewEnabled; }
    [[nodiscard]] std::uint64_t getGainReductionClearToken() const noexcept { return gainReductionClearToken; }
    [[nodiscard]] bool isReferenceChooserOpen() const noexcept { return referenceChooser != nullptr; }
    /** How many times the 16 ms timer has fired. */
    [[nodiscard]] std::uint64_t getTimerTicks() const noexcept { return timerTicks; }

    [[nodiscard]] semacro::WebBasedEditor& getHost() noexcept { return host; }
    [[nodiscard]] ReferenceDropGlue& getDropGlue() noexcept { return dropGlue; }
    [[nodiscard]] Processor& getProcessor() noexcept { return processor; }
    [[nodiscard]] EditorStatePublisher& getStatePublisher() noexcept { return publisher; }

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void resized() override;

private:
    /** The 16 ms tick: one run of the state publisher. */
    void timerCallback();
    void configureReference (const Miro::Json::Value& request);
    void selectReference (const Miro::Json::Value& request);
    void configureGainReduction (const Miro::Json::Value& request);
    void resetMetering();
    void applyParameterSet (const Miro::Json::Value& request);
    void savePrefs (const Miro::Json::Value& request);
    void savePrefsToDefault();
    static void openLicenseLink (const std::string& url);
    void loadReference (const juce::File& file, bool restoreSelection);
    void completeBrowse (const juce::File& chosen, bool locating);

    static WebHostServices completedServices (Processor& processor);

    Processor& processor;
    WebHostServices services;
    // Copies of the host's log and clock (the host takes the services over).
    std::function<void (const juce::String& line)> logLine;
    std::function<double()> clockMs;
    std::unique_ptr<GainReductionHistoryWorker> gainReductionWorker;
    bool dropEnabled = false;
    bool gainReductionViewEnabled = false;
    bool pageVisible = true;
    bool visibilitySent = false;
    bool lastVisibilitySent = false;
    bool meteringSent = false;
    bool lastMeteringSent = false;
    bool open = false;
    bool lastVisible = false;
    bool lastMetering = false;
    bool failureLogged = false;
    std::optional<bool> showingForTest;
    std::uint64_t timerTicks = 0;
    core::events::Timer timer { [this] { timerCallback(); } };
    std::uint64_t gainReductionClearToken = 0;
    semacro::WebBasedEditor host;
    std::unique_ptr<ReferenceChooser> referenceChooser;
    ReferenceDropGlue dropGlue;
    ProcessorStateSources stateSources;
    WebEditorPublisherLink publisherLink;
    EditorStatePublisher publisher;

    JUCE_DECLARE_NON_COPYABLE (WebEditor)
};
} // namespace Tessel2
