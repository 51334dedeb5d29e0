#pragma once

#include "editor/host/WebBasedEditor.h"
#include "metering/GainReductionHistoryWorker.h"
#include "plugin/editor/EditorBase.h"
#include "processor/Processor.h"
#include "runtime/events/Timer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Tessel2
{
/** What a new editor's web host is built with; members left empty get the product's own. */
struct WebHostServices
{
    semacro::WebBasedEditor::Services services;
};

/** The component that ties the page to the processor, in its least form: it hosts the page
    (semacro::WebBasedEditor, which loads it and watches its start-up), runs the 16 ms editor
    timer, holds the editor's gain-reduction worker, keeps the processor's analysers running only
    while it is visible, and closes the processor's editor side when it goes. The product's page
    actions, file drops and state publication are not installed yet.

    Message thread only. */
class WebEditor final : public juce::Component
{
public:
    /** Starts the timer, builds the web host for the processor, loads the page and shows it. */
    explicit WebEditor (Processor& processor);
    /** Stops the timer and the gain-reduction worker, then (when the processor counted this
        editor as open) runs the processor's closing steps; the host goes last. */
    ~WebEditor() override;

    /** Recomputes visibility (showing on screen and the page's own wish) and hands it to the
        processor, which switches the analysers. */
    void updateVisibilityAndMetering();

    /** Stores the editor's gain-reduction worker; a worker already there is stopped and freed
        first. Null leaves the editor without one. */
    void setGainReductionWorker (std::unique_ptr<GainReductionHistoryWorker> worker);
    [[nodiscard]] GainReductionHistoryWorker* getGainReductionWorker() const noexcept { return gainReductionWorker.get(); }

    /** The page's wish to show its main view (true until the page says otherwise). */
    void setPageVisible (bool visible);
    [[nodiscard]] bool isPageVisible() const noexcept { return pageVisible; }

    /** Called by the processor once it counted this editor among its open ones: the destructor
        then runs the processor's closing steps. */
    void markOpen() noexcept { open = true; }

    /** Test hook: the editor counts as showing on screen (or not) whatever its window does,
        and its visibility is updated at once. */
    void setShowingForTest (bool showing);

    /** What the last visibility update found. */
    [[nodiscard]] bool wasVisible() const noexcept { return lastVisible; }
    [[nodiscard]] bool isMeteringActive() const noexcept { return lastMetering; }
    /** How many times the 16 ms timer has fired. */
    [[nodiscard]] std::uint64_t getTimerTicks() const noexcept { return timerTicks; }

    [[nodiscard]] semacro::WebBasedEditor& getHost() noexcept { return host; }

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void resized() override;

private:
    static semacro::WebBasedEditor::Services servicesFor (Processor& processor);

    Processor& processor;
    std::unique_ptr<GainReductionHistoryWorker> gainReductionWorker;
    bool pageVisible = true;
    bool open = false;
    bool lastVisible = false;
    bool lastMetering = false;
    std::optional<bool> showingForTest;
    std::uint64_t timerTicks = 0;
    core::events::Timer timer { [this] { ++timerTicks; } };
    semacro::WebBasedEditor host;
};

/** The plug-in window: the framework's editor base (size kept in the session state) with the web
    editor as its only child, which fills it. Message thread only. */
class Editor final : public plugins::EditorBase
{
public:
    /** The base editor, then the web editor (timer, host, page); the web editor becomes the
        window's child in `finishConstruction`. */
    explicit Editor (Processor& processor);
    ~Editor() override;

    /** The last step of the editor's creation: applies the GUI record's aspect ratio, minimum
        size and current size, and adds the web editor as the only child. */
    void finishConstruction();

    [[nodiscard]] WebEditor& getWebEditor() noexcept { return webEditor; }

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    /** Keys that reach the window are left to the host. */
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

private:
    WebEditor webEditor;
};
} // namespace Tessel2
