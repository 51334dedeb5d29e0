#pragma once

#include "plugin/editor/EditorBase.h"
#include "processor/editor/WebEditor.h"
#include "runtime/events/Listener.h"

#include <functional>
#include <memory>

namespace Tessel2
{
/** The plug-in window: the framework's editor base (size kept in the session state) with the web
    editor as its only child, which fills it. Message thread only.

    Keys follow the keyboard focus: the web view takes it as the page's keyboard capture asks
    (the web host), and keys that reach this component go on to the host. The one exception is
    Escape while the page's preset browser is open, which closes that browser instead of
    reaching the page; the key monitor keeps the view's helper told whether that is so. */
class Editor final : public plugins::EditorBase
{
public:
    /** The part of the key routing the plug-in side decides. */
    class KeyMonitor
    {
    public:
        KeyMonitor (Editor& editor, std::function<bool()> isKeyboardCaptured, std::function<bool()> closePresetBrowserOnKey);
        ~KeyMonitor();

        /** Tells the web view whether Escape is the plug-in's, now and after every change of
            the dynamic state, and takes the Escape presses it keeps from the page. */
        void install();
        /** Stops both; the view keeps no claim. */
        void remove();

        /** What the view was last told (the page's preset browser is open). */
        [[nodiscard]] bool isEscapeClaimed() const noexcept { return claimed; }

        const std::function<bool()> isKeyboardCaptured;
        const std::function<bool()> closePresetBrowserOnKey;

    private:
        void pushClaim (bool force);

        Editor& editor;
        std::unique_ptr<core::events::Listener> stateListener;
        bool claimed = false;
        bool installed = false;
        bool failureLogged = false;
    };

    /** The base editor, then the web editor (timer, host, page), then the key monitor (not yet
        installed); the editor neither wants the keyboard focus nor takes it on a click. */
    explicit Editor (Processor& processor);
    /** Removes the key monitor, then the web editor and the base editor go. */
    ~Editor() override;

    /** Installs the key monitor. */
    void installKeyMonitor();

    /** The last step of the editor's creation: applies the GUI record's aspect ratio, minimum
        size and current size, and adds the web editor as the only child. */
    void finishConstruction();

    /** The dynamic state's "keyboard_capture" as a bool (false when missing or not an object),
        read under the GUI record's mutex. */
    [[nodiscard]] bool isKeyboardCaptured() const;
    /** When the dynamic state says "preset_browser_open" is true: emits "closePresetBrowser"
        (payload true) to the page, after releasing the mutex, and returns true; else false. */
    bool closePresetBrowserOnKey();
    /** The dynamic state's "preset_browser_open" as a bool, read under the GUI record's mutex. */
    [[nodiscard]] bool isPresetBrowserOpen() const;

    [[nodiscard]] WebEditor& getWebEditor() noexcept { return webEditor; }
    [[nodiscard]] KeyMonitor& getKeyMonitor() noexcept { return keyMonitor; }

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    /** Keys that reach the window are left to the host. */
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

private:
    [[nodiscard]] bool readDynamicFlag (const char* key) const;

    Processor& processor;
    WebEditor webEditor;
    KeyMonitor keyMonitor;
};
} // namespace Tessel2
