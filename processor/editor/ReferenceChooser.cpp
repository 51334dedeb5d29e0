/*
 * Wraps JUCE's asynchronous file chooser so that one completion receives the outcome: the chosen
 * file, or an empty one on cancel.
 */
#include "processor/editor/ReferenceChooser.h"

namespace Tessel2
{
namespace
{
class NativeReferenceChooser final : public ReferenceChooser
{
public:
    NativeReferenceChooser (const juce::String& title, const juce::File& initial, const juce::String& patterns)
        : chooser (title, initial, patterns)
    {
    }

    void launch (Completion completion) override
    {
        // Returns at once, so the completion moves into the callback. Destroying the chooser drops
        // a pending callback, so the owner must keep this object until the dialog ends.
        chooser.launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                             [done = std::move (completion)] (const juce::FileChooser& finished) {
                                 if (done)
                                     done (finished.getResult());
                             });
    }

private:
    juce::FileChooser chooser;
};
} // namespace

std::unique_ptr<ReferenceChooser> ReferenceChooser::makeNative (const juce::String& title, const juce::File& initial,
                                                                const juce::String& patterns)
{
    return std::make_unique<NativeReferenceChooser> (title, initial, patterns);
}
} // namespace Tessel2
