#include "runtime/events/SharedTimer.h"

#include "runtime/core/UncaughtExceptions.h"

#include <juce_events/juce_events.h>

#include <algorithm>

namespace core::events
{
namespace
{
juce::SpinLock& currentTimerLock()
{
    static juce::SpinLock lock;
    return lock;
}

std::weak_ptr<SharedTimer>& currentTimer()
{
    static std::weak_ptr<SharedTimer> timer;
    return timer;
}

// A juce::Timer must not be destroyed while the message thread may be about to call it, so the
// shared timer dies on the message thread; elsewhere it is posted there. The message owns it, so
// it is freed even when the message is never delivered.
struct DestroyOnMessageThread final : juce::MessageManager::MessageBase
{
    explicit DestroyOnMessageThread (SharedTimer* t) : timer (t) {}
    void messageCallback() override { timer.reset(); }
    std::unique_ptr<SharedTimer> timer;
};

void destroySharedTimer (SharedTimer* timer)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr
        || juce::MessageManager::existsAndIsCurrentThread())
    {
        delete timer; // without a message manager nothing can be calling it
        return;
    }
    // A message that cannot be posted is released at once, and the timer with it.
    (new DestroyOnMessageThread (timer))->post();
}
} // namespace

SharedTimer::SharedTimer() : timer ([this] { tick(); })
{
    timer.startTimer (periodMs);
}

SharedTimer::~SharedTimer()
{
    {
        const juce::ScopedLock sl (lock);
        pending.clear();
        active.clear();
    }
    timer.stopTimer();
}

std::shared_ptr<SharedTimer> SharedTimer::acquire()
{
    const juce::SpinLock::ScopedLockType sl (currentTimerLock());
    if (auto existing = currentTimer().lock())
        return existing;

    std::shared_ptr<SharedTimer> created (new SharedTimer(), destroySharedTimer);
    currentTimer() = created;
    return created;
}

bool SharedTimer::exists()
{
    const juce::SpinLock::ScopedLockType sl (currentTimerLock());
    return ! currentTimer().expired();
}

void SharedTimer::add (SharedTimerCallback* handle)
{
    const juce::ScopedLock sl (lock);
    pending.push_back (handle);
}

void SharedTimer::remove (SharedTimerCallback* handle)
{
    const juce::ScopedLock sl (lock);
    if (auto found = std::find (active.begin(), active.end(), handle); found != active.end())
        *found = nullptr; // dropped at the end of the next tick; not called again
    else
        pending.erase (std::remove (pending.begin(), pending.end(), handle), pending.end());
}

void SharedTimer::tick()
{
    // Held until the tick is over: a function may release the last registration.
    const auto self = weak_from_this().lock();
    if (self == nullptr)
        return; // released, and waiting for its destruction on this thread

    // Nothing may leave this scope by exception: `self` may be the last owner.
    core::invokeCatching ("the shared timer's tick", [this] {
        const juce::ScopedLock sl (lock);

        // Functions may append to `pending` and null entries of `active`, never resize `active`.
        for (std::size_t i = 0; i < active.size(); ++i)
            if (auto* handle = active[i])
                handle->invoke();

        active.insert (active.end(), pending.begin(), pending.end());
        pending.clear();
        active.erase (std::remove (active.begin(), active.end(), nullptr), active.end());
    });
}

SharedTimerCallback::SharedTimerCallback (std::function<void()> function)
    : callback (std::move (function)), timer (SharedTimer::acquire())
{
    timer->add (this);
}

SharedTimerCallback::~SharedTimerCallback()
{
    timer->remove (this);
    timer.reset();
}

void SharedTimerCallback::invoke()
{
    core::invokeCatching ("a shared timer callback", callback, &failureLogged);
}
} // namespace core::events
