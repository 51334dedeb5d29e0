#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace core::events
{
/** A change listener that calls a function (on the message thread) when its broadcaster changes.
    It registers in its constructor and unregisters in its destructor, so both happen on the
    message thread. A function that throws (an empty one included) is logged once; the other
    listeners are still called. */
class Listener : public juce::ChangeListener
{
public:
    Listener (juce::ChangeBroadcaster& source, std::function<void()> callback);
    ~Listener() override;

    Listener (const Listener&) = delete;
    Listener& operator= (const Listener&) = delete;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;

private:
    juce::ChangeBroadcaster* source;
    std::function<void()> callback;
    bool failureLogged = false;
};
} // namespace core::events
