// The web editor: the page's host, the editor timer, the gain-reduction worker, the visibility
// that keeps the analysers running and that the page is told, and the roads by which reference
// files arrive (drops on the web view, on the editor, on the page, and the file dialog).

#include "processor/editor/WebEditor.h"

#include "runtime/core/UncaughtExceptions.h"
#include "runtime/files/FileUtilities.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

namespace Tessel2
{
namespace
{
constexpr int editorTimerIntervalMs = 16;
constexpr const char* referencePatterns = "*.wav;*.aif;*.aiff;*.mp3;*.m4a;*.flac";

/** The web host's delays as timers that belong to the editor: one not yet due when the editor
    goes is dropped with it instead of outliving it (a host that closes the window and exits
    at once would otherwise never free it). Posted tasks go to JUCE's message queue. Message
    thread only. */
class EditorScheduler final : public semacro::MessageThreadScheduler
{
public:
    void callAfterDelay (int milliseconds, std::function<void()> task) override
    {
        // Timers that have fired are freed here (possibly from inside the last one's callback,
        // which touches nothing of itself once its task runs).
        timers.erase (std::remove_if (timers.begin(), timers.end(), [] (const auto& t) { return t->done; }), timers.end());
        auto timer = std::make_unique<OneShot> (std::move (task));
        timer->startTimer (std::max (1, milliseconds));
        timers.push_back (std::move (timer));
    }

    void post (std::function<void()> task) override { juce::MessageManager::callAsync (std::move (task)); }

private:
    struct OneShot final : juce::Timer
    {
        explicit OneShot (std::function<void()> t) : task (std::move (t)) {}
        void timerCallback() override
        {
            stopTimer();
            done = true;
            // The task may schedule again, which frees this timer: it runs from a local copy.
            const auto run = std::move (task);
            if (run)
                run();
        }
        std::function<void()> task;
        bool done = false;
    };

    std::vector<std::unique_ptr<OneShot>> timers;
};

Miro::Json::Value singleMember (const char* key, Miro::Json::Value value)
{
    Miro::Json::Object frame;
    frame[key] = std::move (value);
    return Miro::Json::Value (std::move (frame));
}
} // namespace

//==============================================================================
WebHostServices WebEditor::completedServices (Processor& processor)
{
    WebHostServices services;
    if (processor.testHooks.configureWebHost)
        processor.testHooks.configureWebHost (services);
    if (! services.services.scheduler)
        services.services.scheduler = std::make_shared<EditorScheduler>();
    if (! services.loadReference)
        services.loadReference = [&processor] (const juce::File& file, bool restoreSelection) {
            processor.getReferenceAudio().loadFile (file, restoreSelection);
        };
    if (! services.makeReferenceChooser)
        services.makeReferenceChooser = &ReferenceChooser::makeNative;
    if (! services.showAlert)
        services.showAlert = [] (const juce::MessageBoxOptions& options, std::function<void (int)> done) {
            juce::AlertWindow::showAsync (options, std::move (done));
        };
    // The host's own defaults, kept here too for the state publisher.
    if (! services.services.log)
        services.services.log = [] (const juce::String& line) { std::cerr << line << std::endl; };
    if (! services.services.clock)
        services.services.clock = [] { return juce::Time::getMillisecondCounterHiRes(); };
    return services;
}

WebEditor::WebEditor (Processor& processorToUse)
    : processor (processorToUse),
      services (completedServices (processorToUse)),
      logLine (services.services.log),
      clockMs (services.services.clock),
      host (processorToUse, std::move (services.services)),
      dropGlue (
          *this, [this] (juce::Point<float>) { return dropEnabled; },
          [this] (const juce::StringArray& files) { loadDroppedReference (files); },
          [this] (bool hovered) { setReferenceDropHovered (hovered); }),
      stateSources (processorToUse, clockMs),
      publisherLink (*this, logLine),
      publisher (stateSources, publisherLink)
{
    timer.startTimer (editorTimerIntervalMs);
    dropGlue.showingForTest = [this] { return isShowingOnScreen(); };

    host.callback = [this] (semacro::ReqInfo& info) { handleEditorAction (info); };
    host.fileDropHandler = [this] (const juce::StringArray& files, juce::Point<float> position) {
        core::invokeCatching ("a file dropped on the page", [&] { handlePageFileDrop (files, position); }, &failureLogged);
    };
    host.onStateReset = [this] { resendEditorState(); };

    // The host applies the developer flags (forced load errors, the development server), points
    // its browser at the start page and arms the start-up watchdog.
    host.loadPage();
    addAndMakeVisible (host);
}

WebEditor::~WebEditor()
{
    // Everything here runs on the message thread, so the timer can go first.
    timer.stopTimer();
    core::invokeCatching ("closing the editor's drop handling", [this] { uninstallWebViewFileDrop(); }, &failureLogged);
    gainReductionWorker.reset();
    if (open)
    {
        open = false;
        core::invokeCatching ("closing the editor", [this] { processor.closeWebEditor (lastVisible); });
    }
    // Member destruction then takes the drop glue, an open dialog (its completion does nothing
    // once this editor is gone), the host and the timer, in that order.
}

void WebEditor::timerCallback()
{
    ++timerTicks;
    // Nothing leaves the tick: a failure ends it (logged once per kind) and the next starts afresh.
    publisher.tick();
}

void WebEditor::showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> done)
{
    services.showAlert (options, std::move (done));
}

void WebEditor::setGainReductionWorker (std::unique_ptr<GainReductionHistoryWorker> worker)
{
    gainReductionWorker.reset();
    gainReductionWorker = std::move (worker);
}

//==============================================================================
bool WebEditor::isShowingOnScreen() const { return showingForTest.value_or (isShowing()); }

void WebEditor::updateVisibilityAndMetering()
{
    // Until the processor counted this editor, the analysers are not this editor's to switch.
    if (! open)
        return;
    const bool showing = isShowingOnScreen();
    lastMetering = processor.applyEditorVisibility (lastVisible, showing && pageVisible);

    // The page hears of the component's own showing, not combined with its own wish.
    if (! visibilitySent || lastVisibilitySent != showing)
    {
        lastVisibilitySent = showing;
        visibilitySent = true;
        host.sendHostFrame (singleMember ("editorVisible", showing));
    }
    if (! meteringSent || lastMeteringSent != lastMetering)
    {
        lastMeteringSent = lastMetering;
        meteringSent = true;
        host.sendHostFrame (singleMember ("meteringActive", lastMetering));
    }
}

void WebEditor::resendEditorState()
{
    // The reloaded page knows nothing yet: held readouts from before go, and the next frame
    // carries the reference status again.
    publisher.resetMetering();
    publisher.resendReferenceStatus();
    host.sendParamValues (host.collectParamValues());
    meteringSent = false;
    visibilitySent = false;
    updateVisibilityAndMetering();
}

void WebEditor::setShowingForTest (bool showing)
{
    showingForTest = showing;
    updateVisibilityAndMetering();
}

void WebEditor::visibilityChanged() { updateVisibilityAndMetering(); }

void WebEditor::parentHierarchyChanged() { updateVisibilityAndMetering(); }

void WebEditor::resized() { host.setBounds (getLocalBounds()); }

//==============================================================================
void WebEditor::setReferenceDropHovered (bool hovered) { host.sendHostFrame (singleMember ("referenceDropHovered", hovered)); }

void WebEditor::installWebViewFileDrop()
{
    if (dropGlue.isInstalled())
        return;
    (void) dropGlue.install (host.browser.getView());
}

void WebEditor::uninstallWebViewFileDrop() { dropGlue.uninstall(); }

void WebEditor::loadReference (const juce::File& file, bool restoreSelection)
{
    if (services.loadReference)
        services.loadReference (file, restoreSelection);
}

void WebEditor::loadDroppedReference (const juce::StringArray& files)
{
    if (files.size() != 1)
        return;
    const auto& path = files[0];
    // Absolute, or relative to the home folder; JUCE would take anything else as relative to
    // the working folder.
    if (! path.startsWithChar ('/') && ! path.startsWithChar ('~'))
        return;
    const juce::File file (path);
    if (! ReferenceAudio::supportsFile (file) || ! okvp::isRegularFile (file.getFullPathName().toStdString()))
        return;
    loadReference (file, false);
}

void WebEditor::handlePageFileDrop (const juce::StringArray& files, juce::Point<float>)
{
    if (dropEnabled)
        loadDroppedReference (files);
}

bool WebEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    // JUCE hands over absolute paths; anything else is no file of ours.
    return dropEnabled && files.size() == 1 && (files[0].startsWithChar ('/') || files[0].startsWithChar ('~'))
           && ReferenceAudio::supportsFile (juce::File (files[0]));
}

void WebEditor::filesDropped (const juce::StringArray& files, int, int)
{
    core::invokeCatching ("a file dropped on the editor", [&] {
        if (dropEnabled)
            loadDroppedReference (files);
    }, &failureLogged);
}

void WebEditor::browseReference (const std::string& missingPath)
{
    if (referenceChooser != nullptr)
        return;

    const bool locating = ! missingPath.empty();
    juce::File initial;
    juce::String title = "Choose a reference audio file";
    if (locating)
    {
        const auto path = juce::String::fromUTF8 (missingPath.c_str());
        title = "Locate missing reference: " + path.fromLastOccurrenceOf ("/", false, false);
        // A stored path is absolute; anything else starts where the platform starts.
        if (path.startsWithChar ('/') || path.startsWithChar ('~'))
            initial = juce::File (path);
    }

    auto chooser = services.makeReferenceChooser (title, initial, referencePatterns);
    if (chooser == nullptr)
        return;
    referenceChooser = std::move (chooser);
    referenceChooser->launch ([safe = juce::Component::SafePointer<WebEditor> (this), locating] (const juce::File& chosen) {
        if (auto* editor = safe.getComponent())
            core::invokeCatching ("the reference file dialog", [&] { editor->completeBrowse (chosen, locating); },
                                  &editor->failureLogged);
    });
}

void WebEditor::completeBrowse (const juce::File& chosen, bool locating)
{
    // The dialog goes whatever the load does (JUCE's chooser calls its completion from a copy,
    // so it may be freed from inside it).
    const auto path = chosen.getFullPathName();
    try
    {
        if (path.isNotEmpty() && chosen.exists() && ! chosen.isDirectory())
            loadReference (chosen, locating);
    }
    catch (...)
    {
        referenceChooser.reset();
        throw;
    }
    referenceChooser.reset();
}

std::function<void (int)> WebEditor::missingReferenceCompletion (WebEditor& editor, std::string missingPath)
{
    return [safe = juce::Component::SafePointer<WebEditor> (&editor), path = std::move (missingPath)] (int result) {
        if (result != 1)
            return;
        if (auto* alive = safe.getComponent())
            core::invokeCatching ("locating the missing reference", [&] { alive->browseReference (path); },
                                  &alive->failureLogged);
    };
}
} // namespace Tessel2
