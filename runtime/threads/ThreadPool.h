#pragma once

#include <functional>
#include <memory>

namespace soda
{
/** A fixed set of worker threads named "soda jobs" that run submitted jobs in submission order;
    with one worker (every pool in this system) jobs never overlap.

    Any thread may submit. The owner cancels, waits and destroys the pool; a job's captured state
    is always destroyed outside the pool's lock, on the worker after the job ran or on the
    cancelling thread for a dropped job, and waiters return only after that.

    A job that throws is logged and the worker carries on with the next one. Waiting on the pool
    from one of its own jobs would never return: `cancelPendingAndWait` and `waitUntilIdle` then
    only do what needs no waiting, and destroying the pool from one of its jobs drops the queued
    jobs and leaves the worker to free the pool once that job has returned. */
class ThreadPool
{
public:
    /** Creates and starts `numWorkers` workers (at least one). Throws std::runtime_error
        "Could not start worker" when a worker cannot start. */
    explicit ThreadPool (unsigned numWorkers);

    /** Runs every queued job, then stops the workers. */
    ~ThreadPool();

    ThreadPool (const ThreadPool&) = delete;
    ThreadPool& operator= (const ThreadPool&) = delete;

    /** Queues one job. Throws std::logic_error "Submission to stopped thread pool" once the pool
        has begun stopping (the job is destroyed on the calling thread), std::bad_alloc when the
        queue cannot grow. */
    void submit (std::function<void()> work);

    /** Drops every queued job (they never run; their state is destroyed on this thread) and waits
        until the job now running, if any, has finished. */
    void cancelPendingAndWait();

    /** Waits until no job is queued or running. */
    void waitUntilIdle();

    /** True when the calling thread is one of this pool's workers. */
    [[nodiscard]] bool isCurrentThreadWorker() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
} // namespace soda
