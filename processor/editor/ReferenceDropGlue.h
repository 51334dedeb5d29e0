#pragma once

#include "editor/host/BrowserView.h"
#include "editor/webview/WebViewDropTarget.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Tessel2
{
/** The web view's native handling of reference files dragged over the page: while drops may go
    here (the reference panel is on and the editor shows), a drag of exactly one supported
    regular file is accepted with a hover indication and a drag of anything else is refused, so
    the page sees neither; otherwise every drag goes the page's road.

    Installed on the browser's view once the view exists (the editor's timer tries on every tick
    until it is), uninstalled by the editor's destructor. Message thread only. */
class ReferenceDropGlue final : public semacro::WebViewDropTarget
{
public:
    /** Whether drops may go here at a position of the page (top-left origin). */
    using CanDropAt = std::function<bool (juce::Point<float> position)>;
    /** Gets the dropped files (one supported file). */
    using DropFiles = std::function<void (const juce::StringArray& paths)>;
    /** Shows or clears the hover indication. */
    using HoverChanged = std::function<void (bool hovered)>;

    ReferenceDropGlue (juce::Component& component, CanDropAt canDropAt, DropFiles dropFiles, HoverChanged hoverChanged);
    ~ReferenceDropGlue() override;

    /** Attaches to the view unless attached already; false while the view takes no drop
        target (it has no native drop handling, or does not exist yet). */
    bool install (semacro::BrowserView& view);
    /** Clears a shown hover indication and detaches from the view. */
    void uninstall();

    /** Exactly one path, a regular file, with an extension the audio reader takes. */
    [[nodiscard]] static bool isSingleSupportedFile (const juce::StringArray& paths);

    Answer fileDragMoved (const juce::StringArray& paths, juce::Point<float> position) override;
    void fileDragExited() override;
    Answer filesDropped (const juce::StringArray& paths, juce::Point<float> position) override;

    [[nodiscard]] bool isInstalled() const noexcept { return webView != nullptr; }
    [[nodiscard]] bool isHovered() const noexcept { return hovered; }
    [[nodiscard]] bool isAccepting() const noexcept { return accepting; }

    /** Test hook: the component counts as showing (or not) whatever its window does. */
    std::function<bool()> showingForTest;

private:
    [[nodiscard]] bool mayDropHere (juce::Point<float> position) const;
    void setHovered (bool shouldShow);

    juce::Component& component;
    CanDropAt canDropAt;
    DropFiles dropFiles;
    HoverChanged hoverChanged;
    bool hovered = false;
    bool accepting = false;
    semacro::BrowserView* webView = nullptr;

    JUCE_DECLARE_NON_COPYABLE (ReferenceDropGlue)
};
} // namespace Tessel2
