// The product's window and the least web editor inside it: the page's host, the editor timer,
// the gain-reduction worker, and the visibility that keeps the analysers running.

#include "processor/lifecycle/ProductEditor.h"

#include "runtime/core/UncaughtExceptions.h"

namespace Tessel2
{
namespace
{
constexpr int editorTimerIntervalMs = 16;
} // namespace

//==============================================================================
semacro::WebBasedEditor::Services WebEditor::servicesFor (Processor& processor)
{
    WebHostServices services;
    if (processor.testHooks.configureWebHost)
        processor.testHooks.configureWebHost (services);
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
