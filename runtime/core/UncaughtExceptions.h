#pragma once

#include <string_view>
#include <utility>

namespace core
{
/** Writes one line to the standard error stream describing the exception now being handled,
    naming where it was caught. Call it only from inside a catch block. */
void logUncaughtException (std::string_view where, std::string_view detail = {}) noexcept;

/** Calls the function and stops whatever it throws from going further: worker loops, timer
    ticks and message-thread drains use it so that one failing callback cannot end the host's
    process. The exception is logged; when `logged` is given, only while it is still false (it is
    then set), so that a callback that fails at every tick is reported once.
    Returns true when the function returned normally. */
template <typename Function>
bool invokeCatching (std::string_view where, Function&& function, bool* logged = nullptr,
                     std::string_view detail = {}) noexcept
{
    try
    {
        std::forward<Function> (function)();
        return true;
    }
    catch (...)
    {
        if (logged == nullptr || ! *logged)
        {
            if (logged != nullptr)
                *logged = true;
            logUncaughtException (where, detail);
        }
        return false;
    }
}
} // namespace core
