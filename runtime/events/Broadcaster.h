#pragma once

#include <juce_events/juce_events.h>

namespace core::events
{
/** A change broadcaster whose `notify` reaches the listeners before it returns when called on the
    message thread, and through one coalesced asynchronous update from any other thread.
    Listeners are `core::events::Listener` objects or any juce::ChangeListener. */
class Broadcaster : public juce::ChangeBroadcaster, private juce::AsyncUpdater
{
public:
    Broadcaster() = default;
    ~Broadcaster() override = default;

    Broadcaster (const Broadcaster&) = delete;
    Broadcaster& operator= (const Broadcaster&) = delete;

    /** Any thread: announces a change. Off the message thread, several notifies before the update
        give one call; without a message manager the notification is dropped. */
    void notify();

private:
    void handleAsyncUpdate() override;
};
} // namespace core::events
