#include "runtime/events/Broadcaster.h"

#include "runtime/core/UncaughtExceptions.h"

namespace core::events
{
void Broadcaster::notify()
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        // Also cancels an asynchronous change message the juce::ChangeBroadcaster base has queued.
        sendSynchronousChangeMessage();
        return;
    }

    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        triggerAsyncUpdate();
}

void Broadcaster::handleAsyncUpdate()
{
    core::invokeCatching ("a change broadcast", [this] { sendSynchronousChangeMessage(); });
}
} // namespace core::events
