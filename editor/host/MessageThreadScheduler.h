#pragma once

#include <functional>
#include <memory>

namespace semacro
{
/** Delays and posted tasks on the message thread, for the web editor host. The product uses
    JUCE's timers and message queue; tests replace it with a clock of their own. Every operation
    is called on the message thread and runs its task there. Tasks must check themselves whether
    what they work on still exists. */
class MessageThreadScheduler
{
public:
    virtual ~MessageThreadScheduler() = default;

    /** Runs the task once, about `milliseconds` from now. */
    virtual void callAfterDelay (int milliseconds, std::function<void()> task) = 0;

    /** Runs the task after the messages already waiting. */
    virtual void post (std::function<void()> task) = 0;

    /** The message thread's own timers and queue. */
    [[nodiscard]] static std::shared_ptr<MessageThreadScheduler> messageThread();
};
} // namespace semacro
