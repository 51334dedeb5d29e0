#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace core::events
{
/** A JUCE timer that calls a function on the message thread. A function that throws (an empty
    one included) is logged once and the timer keeps running. */
class Timer : public juce::Timer
{
public:
    explicit Timer (std::function<void()> callback);

    /** Stops the timer before the function is destroyed. */
    ~Timer() override;

    void timerCallback() override;

private:
    std::function<void()> callback;
    bool failureLogged = false;
};
} // namespace core::events
