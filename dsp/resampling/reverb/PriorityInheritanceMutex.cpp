#include "dsp/resampling/reverb/PriorityInheritanceMutex.h"

#include <juce_core/juce_core.h>

namespace core::dsp::reverb
{
namespace
{
bool initialise (pthread_mutex_t& handle, bool recursive, bool inheritPriority) noexcept
{
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init (&attributes) != 0)
        return false;

    bool ok = true;
    if (recursive)
        ok = pthread_mutexattr_settype (&attributes, PTHREAD_MUTEX_RECURSIVE) == 0;
    if (ok && inheritPriority)
        ok = pthread_mutexattr_setprotocol (&attributes, PTHREAD_PRIO_INHERIT) == 0;
    if (ok)
        ok = pthread_mutex_init (&handle, &attributes) == 0;

    pthread_mutexattr_destroy (&attributes);
    return ok;
}
} // namespace

PriorityInheritanceMutex::PriorityInheritanceMutex() noexcept
{
    if (initialise (handle, true, true))
    {
        recursive = true;
        priorityInheritance = true;
    }
    else if (initialise (handle, true, false))
    {
        recursive = true;
    }
    else
    {
        // Every caller nests at most through its own operations; a plain mutex would deadlock
        // there, so this branch only keeps a broken system from crashing at construction.
        jassertfalse;
        pthread_mutex_init (&handle, nullptr);
    }
}

PriorityInheritanceMutex::~PriorityInheritanceMutex()
{
    [[maybe_unused]] const int result = pthread_mutex_destroy (&handle);
    jassert (result == 0); // destroyed while locked
}

void PriorityInheritanceMutex::lock() noexcept
{
    [[maybe_unused]] const int result = pthread_mutex_lock (&handle);
    jassert (result == 0);
}

bool PriorityInheritanceMutex::try_lock() noexcept
{
    return pthread_mutex_trylock (&handle) == 0;
}

void PriorityInheritanceMutex::unlock() noexcept
{
    [[maybe_unused]] const int result = pthread_mutex_unlock (&handle);
    jassert (result == 0); // unlocked by a thread that does not hold it
}
} // namespace core::dsp::reverb
