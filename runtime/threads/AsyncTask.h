#pragma once

#include "runtime/threads/ThreadPool.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace core::threads
{
/** Background work on a one-worker pool of its own, with completion functions delivered to the
    message thread in the order they were posted.

    The owner lives on the message thread; jobs are submitted to `pool()`; `post` may be called
    from any thread. A completion that throws is logged and the drain carries on with the next.
    Destroying the task waits for the running job; completions not yet run never run. */
class AsyncTask : private juce::AsyncUpdater
{
public:
    /** Throws std::bad_alloc, or std::runtime_error when the worker cannot start. */
    AsyncTask();
    ~AsyncTask() override;

    AsyncTask (const AsyncTask&) = delete;
    AsyncTask& operator= (const AsyncTask&) = delete;
    AsyncTask (AsyncTask&&) = delete;
    AsyncTask& operator= (AsyncTask&&) = delete;

    /** The one-worker pool that runs this task's background work. */
    [[nodiscard]] soda::ThreadPool& pool() noexcept { return *workerPool; }

    /** Queues a copy of the completion for the message thread. Throws std::bad_alloc, with
        nothing queued, when the queue cannot grow. Without a running message manager the
        completion waits for the next post that gets through. */
    void post (const std::function<void()>& completion);

    struct Completions;

private:
    void handleAsyncUpdate() override;

    std::shared_ptr<Completions> completions;
    std::unique_ptr<soda::ThreadPool> workerPool;
};
} // namespace core::threads
