#pragma once

#include <pthread.h>

namespace core::dsp::reverb
{
/** A recursive POSIX mutex with the priority-inheritance protocol, usable with std::scoped_lock
    and std::unique_lock (it satisfies Lockable).

    The plate reverb is the one place where the audio thread takes a lock: its block processing,
    reset and fixed-decay setting share the reverb's state with parameter setters on other
    threads. With priority inheritance a lower-priority thread that holds the mutex is boosted
    while the audio thread waits for it, so the wait lasts one short critical section. Callers
    keep every critical section short: no allocation, no design work, no I/O while holding it.

    Recursive, because the reverb's operations nest (a reset re-applies parameters, which take
    the same locks again). */
class PriorityInheritanceMutex
{
public:
    /** Falls back to a recursive mutex without priority inheritance, and then to a default one,
        where the system refuses the attributes; `inheritsPriority` tells which one it got. */
    PriorityInheritanceMutex() noexcept;
    ~PriorityInheritanceMutex();

    PriorityInheritanceMutex (const PriorityInheritanceMutex&) = delete;
    PriorityInheritanceMutex& operator= (const PriorityInheritanceMutex&) = delete;

    void lock() noexcept;
    [[nodiscard]] bool try_lock() noexcept;
    void unlock() noexcept;

    [[nodiscard]] bool inheritsPriority() const noexcept { return priorityInheritance; }
    [[nodiscard]] bool isRecursive() const noexcept { return recursive; }

private:
    pthread_mutex_t handle;
    bool priorityInheritance = false;
    bool recursive = false;
};
} // namespace core::dsp::reverb
