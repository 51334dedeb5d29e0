/*
 * Ties a function to a broadcaster for this object's lifetime; the broadcaster must outlive it,
 * because the destructor unregisters through the stored pointer.
 */
#include "runtime/events/Listener.h"

#include "runtime/core/UncaughtExceptions.h"

namespace core::events
{
Listener::Listener (juce::ChangeBroadcaster& broadcaster, std::function<void()> function)
    : source (&broadcaster), callback (std::move (function))
{
    source->addChangeListener (this);
}

Listener::~Listener() { source->removeChangeListener (this); }

void Listener::changeListenerCallback (juce::ChangeBroadcaster*)
{
    core::invokeCatching ("a change listener", callback, &failureLogged);
}
} // namespace core::events
