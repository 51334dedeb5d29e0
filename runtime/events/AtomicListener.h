#pragma once

#include "runtime/events/SharedTimer.h"

#include <atomic>
#include <functional>

namespace core::events::AtomicListenerDetail
{
/** What owners of watchers of different value types hold. */
class Base
{
public:
    virtual ~Base() = default;
};

/** Watches an atomic value that any thread (typically the audio thread) writes, by polling it on
    the shared 10 ms timer, and calls a function on the message thread after it changed. The value
    at construction is not reported; values that come and go between two ticks are not seen. */
template <typename T>
class Listener final : public Base
{
public:
    Listener (const std::atomic<T>& watched, std::function<void()> onChangeFunction)
        : source (&watched),
          lastValue (watched.load (std::memory_order_acquire)),
          onChange (std::move (onChangeFunction)),
          timer ([this] { poll(); })
    {
    }

    Listener (const Listener&) = delete;
    Listener& operator= (const Listener&) = delete;

    // The registration (declared last) goes first, then the function.
    ~Listener() override = default;

private:
    void poll()
    {
        const T value = source->load (std::memory_order_acquire);
        if (value == lastValue)
            return;
        lastValue = value;
        onChange();
    }

    const std::atomic<T>* source;
    T lastValue;
    std::function<void()> onChange;
    SharedTimerCallback timer;
};
} // namespace core::events::AtomicListenerDetail
