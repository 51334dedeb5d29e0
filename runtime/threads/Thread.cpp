#include "runtime/threads/Thread.h"

#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace soda
{
namespace
{
// The soda::Thread whose run the calling thread is executing, if any.
thread_local const Thread* currentThread = nullptr;

// Linux keeps 15 bytes of a thread's name (16 with the terminating NUL).
constexpr std::size_t systemNameLimit = 15;

void applyPriorityToCurrentThread (juce::Thread::Priority priority) noexcept
{
    // JUCE 7 creates its own Linux threads alike whatever their non-realtime priority; we lower the
    // lower classes by niceness, which any thread may do to itself.
    int increment = 0;
    switch (priority)
    {
        case juce::Thread::Priority::low:        increment = 5; break;
        case juce::Thread::Priority::background: increment = 10; break;
        case juce::Thread::Priority::normal:
        case juce::Thread::Priority::high:
        case juce::Thread::Priority::highest:    break;
    }
    if (increment == 0)
        return;

    const auto tid = static_cast<id_t> (::gettid());
    errno = 0;
    const int current = ::getpriority (PRIO_PROCESS, tid);
    if (current == -1 && errno != 0)
        return;
    // A failure leaves the inherited priority, which is still a working thread.
    [[maybe_unused]] const int result = ::setpriority (PRIO_PROCESS, tid, std::min (19, current + increment));
}
} // namespace

Thread::Thread (std::string threadName)
    : name (std::move (threadName)), runState (std::make_shared<RunState>())
{
}

Thread::~Thread()
{
    if (runState->running.load (std::memory_order_acquire) && ! detachedFromOwnThread)
    {
        // The owner must stop the thread in its own destructor, while what run() uses still
        // exists. Rather than ending the host's process, ask the run to end and wait for it.
        jassertfalse;
        exitRequested.store (true, std::memory_order_release);
        signal();
    }

    if (handle.joinable())
    {
        if (currentThread == this)
            handle.detach(); // destroyed by its own run: the body touches only the shared run state from here on
        else
            handle.join();
    }
}

juce::Thread::Priority Thread::priorityFor (bool defaultQos) noexcept
{
    return defaultQos ? juce::Thread::Priority::normal : juce::Thread::Priority::low;
}

std::string Thread::systemNameFor (const std::string& threadName)
{
    auto length = std::min (threadName.size(), systemNameLimit);
    // Never keep half of a UTF-8 sequence: back up to the start of the cut character.
    while (length > 0 && length < threadName.size()
           && (static_cast<unsigned char> (threadName[length]) & 0xC0u) == 0x80u)
        --length;
    return threadName.substr (0, length);
}

bool Thread::start (bool defaultQos)
{
    if (runState->running.load (std::memory_order_acquire))
        return true;

    if (handle.joinable())
        handle.join(); // the previous run has returned; collect its thread

    // The body takes the mutex before anything else, so the handle is assigned (under the mutex)
    // before the thread looks at it.
    std::unique_lock lock (mutex);
    signalled = false;
    exitRequested.store (false, std::memory_order_release);
    runState->running.store (true, std::memory_order_release);

    try
    {
        handle = std::thread ([this,
                               state = runState,
                               systemName = systemNameFor (name),
                               fullName = name,
                               priority = priorityFor (defaultQos)] {
            {
                const std::scoped_lock started (mutex);
            }
            currentThread = this;
            ::pthread_setname_np (::pthread_self(), systemName.c_str());
            applyPriorityToCurrentThread (priority);
            core::invokeCatching ("the run of thread", [this] { run(); }, nullptr, fullName);
            // `this` may be gone here (destroyed by its own run); only the captures are used.
            currentThread = nullptr;
            state->running.store (false, std::memory_order_release);
        });
    }
    catch (const std::system_error&)
    {
        runState->running.store (false, std::memory_order_release);
        return false;
    }
    catch (...)
    {
        runState->running.store (false, std::memory_order_release);
        throw;
    }
    return true;
}

void Thread::stop()
{
    exitRequested.store (true, std::memory_order_release);
    signal();

    if (! handle.joinable())
        return;

    if (currentThread == this)
    {
        // Waiting on itself would never return; the exit request stands and run() ends when it
        // next looks at it.
        jassertfalse;
        return;
    }
    handle.join();
}

void Thread::signal()
{
    const std::scoped_lock lock (mutex);
    signalled = true;
    condition.notify_one();
}

bool Thread::wait (int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, milliseconds));
    std::unique_lock lock (mutex);
    const bool woken = condition.wait_until (lock, deadline, [this] { return signalled; });
    if (woken)
        signalled = false;
    return woken;
}

void Thread::detachFromOwnThread() noexcept
{
    if (currentThread != this || ! handle.joinable())
    {
        jassertfalse;
        return;
    }
    handle.detach();
    detachedFromOwnThread = true;
}
} // namespace soda
