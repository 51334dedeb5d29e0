#pragma once

#include "runtime/events/Timer.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

namespace core::events
{
class SharedTimerCallback;

/** The one 10 ms message-thread timer shared by every registration (`SharedTimerCallback`). It
    exists while at least one registration does: the first creates it, the last one's release
    destroys it, and the next registration creates a new one.

    At each tick it calls the registered functions in registration order; a function registered
    during a tick is first called at the next one, and one removed during a tick is not called
    again. Registration and removal may happen on any thread. The timer itself is always destroyed
    on the message thread (it is handed over there when its last registration goes elsewhere), and
    a tick keeps it alive while its functions run, so a function may remove any registration,
    even the last one. */
class SharedTimer : public std::enable_shared_from_this<SharedTimer>
{
public:
    static constexpr int periodMs = 10;

    /** The shared timer, created when none is alive. */
    [[nodiscard]] static std::shared_ptr<SharedTimer> acquire();

    /** True while a shared timer is alive (held by at least one registration). */
    [[nodiscard]] static bool exists();

    ~SharedTimer();

    SharedTimer (const SharedTimer&) = delete;
    SharedTimer& operator= (const SharedTimer&) = delete;

private:
    friend class SharedTimerCallback;

    SharedTimer();
    void add (SharedTimerCallback* handle);
    void remove (SharedTimerCallback* handle);
    void tick();

    juce::CriticalSection lock; // recursive: functions run under it and may register or remove
    std::vector<SharedTimerCallback*> pending;
    std::vector<SharedTimerCallback*> active; // null entries: removed during a tick
    Timer timer;
};

/** One registration on the shared timer: from construction until destruction the function runs
    on the message thread about every 10 ms. A function that throws (an empty one included) is
    logged once and keeps being called; the others run as before. */
class SharedTimerCallback
{
public:
    explicit SharedTimerCallback (std::function<void()> callback);
    ~SharedTimerCallback();

    SharedTimerCallback (const SharedTimerCallback&) = delete;
    SharedTimerCallback& operator= (const SharedTimerCallback&) = delete;
    SharedTimerCallback (SharedTimerCallback&&) = delete;
    SharedTimerCallback& operator= (SharedTimerCallback&&) = delete;

private:
    friend class SharedTimer;

    void invoke();

    std::function<void()> callback;
    std::shared_ptr<SharedTimer> timer;
    bool failureLogged = false;
};
} // namespace core::events
