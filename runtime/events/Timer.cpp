/*
 * Runs a stored function at each tick, containing its exceptions, and stops ticking before that
 * function is destroyed.
 */
#include "runtime/events/Timer.h"

#include "runtime/core/UncaughtExceptions.h"

namespace core::events
{
Timer::Timer (std::function<void()> function) : callback (std::move (function)) {}

Timer::~Timer() { stopTimer(); }

void Timer::timerCallback()
{
    core::invokeCatching ("a timer callback", callback, &failureLogged);
}
} // namespace core::events
