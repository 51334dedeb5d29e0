#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace soda
{
/** A named, restartable operating-system thread whose body is `run`. The product's long-lived
    workers derive from it: `run` loops until `threadShouldExit`, doing a unit of work and then
    `wait`ing a few milliseconds (or until `signal`).

    The owner (message thread, preparation code or a destructor) calls `start` and `stop`;
    `signal` may come from any thread. A subclass stops the thread in its own destructor, while
    what `run` uses still exists.

    The object keeps its whole name; Linux holds at most 15 bytes of it for the thread (cut on a
    character boundary). The quality-of-service classes map to JUCE's thread priorities: default
    to normal, utility to low, which on Linux raises the thread's nice value by 5. */
class Thread
{
public:
    explicit Thread (std::string name);
    virtual ~Thread();

    Thread (const Thread&) = delete;
    Thread& operator= (const Thread&) = delete;

    /** Starts a new run unless one is going (then true, and nothing else happens). `defaultQos`
        gives the default quality-of-service class, false the utility class. False when the
        system cannot create a thread; the object stays startable. */
    bool start (bool defaultQos);

    /** Asks `run` to return, wakes it and waits until it has. */
    void stop();

    /** Wakes one `wait`; wake-ups do not add up (two before a wait wake it once). */
    void signal();

    /** For `run`: waits until signalled or until the time has passed; true when a wake-up was
        consumed. */
    bool wait (int milliseconds);

    [[nodiscard]] bool threadShouldExit() const noexcept { return exitRequested.load (std::memory_order_acquire); }
    [[nodiscard]] bool isRunning() const noexcept { return runState->running.load (std::memory_order_acquire); }
    [[nodiscard]] const std::string& getName() const noexcept { return name; }

    /** The JUCE priority a quality-of-service class maps to. */
    [[nodiscard]] static juce::Thread::Priority priorityFor (bool defaultQos) noexcept;

    /** The name the operating system is given for a thread of this name. */
    [[nodiscard]] static std::string systemNameFor (const std::string& name);

protected:
    virtual void run() = 0;

    /** For an object that is destroyed by its own thread at the end of `run` (a pool worker whose
        pool was abandoned by one of its own jobs): lets the thread finish on its own. Call it on
        the thread itself, just before the object is destroyed. */
    void detachFromOwnThread() noexcept;

private:
    struct RunState
    {
        std::atomic<bool> running { false };
    };

    std::string name;
    std::thread handle;
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;
    std::atomic<bool> exitRequested { false };
    // Shared with the thread's body, which clears it after `run` returned and may outlive this
    // object when the object was destroyed by its own thread.
    std::shared_ptr<RunState> runState;
    bool detachedFromOwnThread = false;
};
} // namespace soda
