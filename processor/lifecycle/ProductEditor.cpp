// The product's window and the least web editor inside it: the page's host, the editor timer,
// the gain-reduction worker, and the visibility that keeps the analysers running.

#include "processor/lifecycle/ProductEditor.h"

#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace Tessel2
{
namespace
{
constexpr int editorTimerIntervalMs = 16;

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
} // namespace

//==============================================================================
semacro::WebBasedEditor::Services WebEditor::servicesFor (Processor& processor)
{
    WebHostServices services;
    if (processor.testHooks.configureWebHost)
        processor.testHooks.configureWebHost (services);
    if (! services.services.scheduler)
        services.services.scheduler = std::make_shared<EditorScheduler>();
    return std::move (services.services);
}

WebEditor::WebEditor (Processor& processorToUse)
    : processor (processorToUse),
      host (processorToUse, servicesFor (processorToUse))
{
    timer.startTimer (editorTimerIntervalMs);
    // The host applies the developer flags (forced load errors, the development server), points
    // its browser at the start page and arms the start-up watchdog.
    host.loadPage();
    addAndMakeVisible (host);
}

WebEditor::~WebEditor()
{
    timer.stopTimer();
    gainReductionWorker.reset();
    if (open)
    {
        open = false;
        core::invokeCatching ("closing the editor", [this] { processor.closeWebEditor (lastVisible); });
    }
}

void WebEditor::setGainReductionWorker (std::unique_ptr<GainReductionHistoryWorker> worker)
{
    gainReductionWorker.reset();
    gainReductionWorker = std::move (worker);
}

void WebEditor::setPageVisible (bool visible)
{
    pageVisible = visible;
    updateVisibilityAndMetering();
}

void WebEditor::updateVisibilityAndMetering()
{
    // Until the processor counted this editor, the analysers are not this editor's to switch.
    if (! open)
        return;
    const bool showing = showingForTest.value_or (isShowing());
    lastMetering = processor.applyEditorVisibility (lastVisible, showing && pageVisible);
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
Editor::Editor (Processor& processor)
    : plugins::EditorBase (processor),
      webEditor (processor)
{
}

Editor::~Editor() = default;

void Editor::finishConstruction()
{
    applyScreenState();
    addAndMakeVisible (webEditor);
    webEditor.setBounds (getLocalBounds());
}

void Editor::visibilityChanged() { webEditor.updateVisibilityAndMetering(); }

void Editor::parentHierarchyChanged() { webEditor.updateVisibilityAndMetering(); }

bool Editor::keyPressed (const juce::KeyPress&) { return false; }

void Editor::resized()
{
    plugins::EditorBase::resized();
    webEditor.setBounds (getLocalBounds());
}
} // namespace Tessel2
