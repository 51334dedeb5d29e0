/*
 * Answers file drags over the web view in two steps: where drops may not go, the page gets the
 * drag; elsewhere one supported file is accepted and the rest refused. Each move updates the hover
 * indication, and a drop repeats both checks instead of relying on the last move.
 */
#include "processor/editor/ReferenceDropGlue.h"

#include "reference/audio/Reader.h"
#include "runtime/files/FileUtilities.h"

namespace Tessel2
{
ReferenceDropGlue::ReferenceDropGlue (juce::Component& componentToUse, CanDropAt canDrop, DropFiles drop, HoverChanged hover)
    : component (componentToUse), canDropAt (std::move (canDrop)), dropFiles (std::move (drop)), hoverChanged (std::move (hover))
{
}

ReferenceDropGlue::~ReferenceDropGlue()
{
    // The view must never keep a target that is gone; the hover is the editor's to clear.
    if (webView != nullptr)
        (void) webView->setFileDropTarget (nullptr);
}

bool ReferenceDropGlue::install (semacro::BrowserView& view)
{
    if (webView != nullptr)
        return true;
    if (! view.setFileDropTarget (this))
        return false;
    // Stored only once the view took the target, so a failed attempt can be repeated.
    webView = &view;
    return true;
}

void ReferenceDropGlue::uninstall()
{
    setHovered (false);
    accepting = false;
    if (webView != nullptr)
    {
        (void) webView->setFileDropTarget (nullptr);
        webView = nullptr;
    }
}

bool ReferenceDropGlue::isSingleSupportedFile (const juce::StringArray& paths)
{
    if (paths.size() != 1)
        return false;
    const auto path = paths[0].toStdString();
    if (! okvp::isRegularFile (path))
        return false;
    // The dot must belong to the file name: in "/takes.v2/mix" the last dot (6) precedes the last
    // slash (9), so there is no extension.
    const auto dot = path.find_last_of ('.');
    const auto slash = path.find_last_of ('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    return core::audio::supportsExtension (std::string_view (path).substr (dot + 1));
}

bool ReferenceDropGlue::mayDropHere (juce::Point<float> position) const
{
    const bool showing = showingForTest ? showingForTest() : component.isShowing();
    return showing && canDropAt && canDropAt (position);
}

void ReferenceDropGlue::setHovered (bool shouldShow)
{
    // Moves arrive repeatedly; the callback runs only on a change.
    if (hovered == shouldShow)
        return;
    hovered = shouldShow;
    if (hoverChanged)
        hoverChanged (hovered);
}

semacro::WebViewDropTarget::Answer ReferenceDropGlue::fileDragMoved (const juce::StringArray& paths, juce::Point<float> position)
{
    const bool here = mayDropHere (position);
    const bool copy = here && isSingleSupportedFile (paths);
    // Follows the position alone, so it is true even while an unsupported file is being refused.
    accepting = here;
    setHovered (copy);
    if (! here)
        return Answer::passToPage;
    return copy ? Answer::accept : Answer::refuse;
}

void ReferenceDropGlue::fileDragExited()
{
    accepting = false;
    setHovered (false);
}

semacro::WebViewDropTarget::Answer ReferenceDropGlue::filesDropped (const juce::StringArray& paths, juce::Point<float> position)
{
    // Cleared before any check, so the hover ends whether the drop is passed on, refused or
    // loaded.
    accepting = false;
    setHovered (false);
    if (! mayDropHere (position))
        return Answer::passToPage;
    if (! isSingleSupportedFile (paths))
        return Answer::refuse;
    if (dropFiles)
        dropFiles (paths);
    return Answer::accept;
}
} // namespace Tessel2
