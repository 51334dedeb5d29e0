/*
 * Hands tasks to JUCE's delayed calls and its message queue. The scheduler has no state of its
 * own, so each messageThread() call can simply make a new one.
 */
#include "editor/host/MessageThreadScheduler.h"

#include <juce_events/juce_events.h>

namespace semacro
{
namespace
{
class JuceScheduler final : public MessageThreadScheduler
{
public:
    void callAfterDelay (int milliseconds, std::function<void()> task) override
    {
        juce::Timer::callAfterDelay (milliseconds, std::move (task));
    }

    void post (std::function<void()> task) override { juce::MessageManager::callAsync (std::move (task)); }
};
} // namespace

std::shared_ptr<MessageThreadScheduler> MessageThreadScheduler::messageThread()
{
    return std::make_shared<JuceScheduler>();
}
} // namespace semacro
