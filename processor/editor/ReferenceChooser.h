#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Tessel2
{
/** The reference file dialog: one existing file chosen asynchronously. The product's is JUCE's
    native file chooser; tests complete one of their own. Message thread only. */
class ReferenceChooser
{
public:
    /** Gets the chosen file, or an empty file when the dialog was cancelled. Called at most once,
        on the message thread. */
    using Completion = std::function<void (const juce::File& chosen)>;
    /** Makes a dialog with a title, an initial location (empty: the platform's default) and the
        file patterns. */
    using Factory = std::function<std::unique_ptr<ReferenceChooser> (const juce::String& title, const juce::File& initial,
                                                                     const juce::String& patterns)>;

    virtual ~ReferenceChooser() = default;

    /** Opens the dialog without waiting for it. */
    virtual void launch (Completion completion) = 0;

    /** JUCE's native dialog. */
    [[nodiscard]] static std::unique_ptr<ReferenceChooser> makeNative (const juce::String& title, const juce::File& initial,
                                                                      const juce::String& patterns);
};
} // namespace Tessel2
