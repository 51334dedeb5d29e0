// The product's window around the web editor, and the plug-in side of its key routing.

#include "processor/editor/Editor.h"

#include "runtime/core/UncaughtExceptions.h"

#include <mutex>

namespace Tessel2
{
Editor::KeyMonitor::KeyMonitor (Editor& editorToUse, std::function<bool()> captured, std::function<bool()> closeBrowser)
    : isKeyboardCaptured (std::move (captured)), closePresetBrowserOnKey (std::move (closeBrowser)), editor (editorToUse)
{
}

Editor::KeyMonitor::~KeyMonitor() { remove(); }

void Editor::KeyMonitor::install()
{
    // A second call would replace the handler and listener already in place.
    if (installed)
        return;
    installed = true;
    // The handler is set before the claim is pushed below, so a claimed press has somewhere to go.
    auto& view = editor.webEditor.getHost().browser.getView();
    // The view reports each kept press on the message thread; the helper never waits for it.
    view.escapeClaimed = [this] {
        core::invokeCatching ("closing the preset browser on Escape", [this] { (void) closePresetBrowserOnKey(); }, &failureLogged);
    };
    stateListener = std::make_unique<core::events::Listener> (editor.processor.getProductState().gui.broadcaster,
                                                              [this] { pushClaim (false); });
    // Forced, so the view is told the present state even when it equals the remembered one.
    pushClaim (true);
}

void Editor::KeyMonitor::remove()
{
    // Both destructors lead here, so the second call must do nothing.
    if (! installed)
        return;
    installed = false;
    // The listener goes first, so that a later state change cannot claim the key again.
    stateListener.reset();
    auto& view = editor.webEditor.getHost().browser.getView();
    view.escapeClaimed = nullptr;
    if (claimed)
    {
        claimed = false;
        view.setEscapeClaimed (false);
    }
}

void Editor::KeyMonitor::pushClaim (bool force)
{
    core::invokeCatching ("telling the web view about Escape", [&] {
        const bool open = editor.isPresetBrowserOpen();
        // The listener runs on GUI state broadcasts, whatever changed, so an unchanged flag is not
        // sent again.
        if (! force && open == claimed)
            return;
        claimed = open;
        editor.webEditor.getHost().browser.getView().setEscapeClaimed (open);
    }, &failureLogged);
}

//==============================================================================
Editor::Editor (Processor& processorToUse)
    : plugins::EditorBase (processorToUse),
      processor (processorToUse),
      webEditor (processorToUse),
      keyMonitor (*this, [this] { return isKeyboardCaptured(); }, [this] { return closePresetBrowserOnKey(); })
{
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
}

// Removal reaches into webEditor, so it is done while the editor's members still exist.
Editor::~Editor() { keyMonitor.remove(); }

void Editor::installKeyMonitor() { keyMonitor.install(); }

void Editor::finishConstruction()
{
    applyScreenState();
    addAndMakeVisible (webEditor);
    // Set here as well, because resized() does not run if the size stays the same.
    webEditor.setBounds (getLocalBounds());
}

// A missing key, a value that is not a bool, or a state that is not an object reads as false.
bool Editor::readDynamicFlag (const char* key) const
{
    auto& gui = processor.getProductState().gui;
    const std::scoped_lock lock (gui.mutex);
    if (! gui.dynamicState.isObject())
        return false;
    const auto* member = gui.dynamicState.find (key);
    // The pointer leads into the shared state, so it is read before the lock is released.
    return member != nullptr && member->isBool() && member->asBool();
}

bool Editor::isKeyboardCaptured() const { return readDynamicFlag ("keyboard_capture"); }

bool Editor::isPresetBrowserOpen() const { return readDynamicFlag ("preset_browser_open"); }

// Returns true only when the browser was open and the page was told. The flag is not changed here,
// so a further call before it changes sends the event again.
bool Editor::closePresetBrowserOnKey()
{
    // The flag is read under the mutex, which is released before the page hears of it.
    if (! isPresetBrowserOpen())
        return false;
    webEditor.getHost().emitJson ("closePresetBrowser", Miro::Json::Value (true));
    return true;
}

void Editor::visibilityChanged() { webEditor.updateVisibilityAndMetering(); }

// Whether a component is showing also depends on its parents, so a change there needs the same
// update.
void Editor::parentHierarchyChanged() { webEditor.updateVisibilityAndMetering(); }

// False tells JUCE the key was not used, so it is offered to the parent components.
bool Editor::keyPressed (const juce::KeyPress&) { return false; }

void Editor::resized()
{
    plugins::EditorBase::resized();
    webEditor.setBounds (getLocalBounds());
}
} // namespace Tessel2
