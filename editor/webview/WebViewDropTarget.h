#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

namespace semacro
{
/** Native handling of files dragged over a WebView, ahead of the page. The view asks it first
    about every drag; what it passes on goes the page's road: the drop is delivered to the view's
    "__juce__fileDrop" event listeners as {"paths": [...], "x": x, "y": y}. The page itself never
    receives the files, and nothing dropped is ever opened by the view.
    Positions are in the page's coordinates (top-left origin). Called on the message thread. */
class WebViewDropTarget
{
public:
    enum class Answer
    {
        passToPage, // not this target's drag: the page's road decides
        accept,     // this target takes the drag (a copy)
        refuse      // this target takes the drag and refuses it: no drop happens
    };

    virtual ~WebViewDropTarget() = default;

    /** A drag entered or moved over the page. */
    virtual Answer fileDragMoved (const juce::StringArray& paths, juce::Point<float> position) = 0;

    /** The drag left the page, or is about to be dropped. */
    virtual void fileDragExited() = 0;

    /** The files were dropped. */
    virtual Answer filesDropped (const juce::StringArray& paths, juce::Point<float> position) = 0;
};
} // namespace semacro
