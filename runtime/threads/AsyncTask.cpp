#include "runtime/threads/AsyncTask.h"

#include "runtime/core/UncaughtExceptions.h"
#include "runtime/threads/SpscQueue.h"

#include <atomic>
#include <mutex>

namespace core::threads
{
struct alignas (64) AsyncTask::Completions
{
    std::mutex producerMutex;
    // Producers one at a time under the mutex; the message thread consumes without it.
    SpscQueue<std::function<void()>> queue;
    std::atomic<bool> alive { true };
};

AsyncTask::AsyncTask()
    : completions (std::make_shared<Completions>()),
      workerPool (std::make_unique<soda::ThreadPool> (1u))
{
}

AsyncTask::~AsyncTask()
{
    // From the task's own worker the pool's destructor takes its own safe path (and asserts);
    // waiting for the pool there would wait for the calling job itself.
    if (! workerPool->isCurrentThreadWorker())
        workerPool->waitUntilIdle();

    cancelPendingUpdate();
    completions->alive.store (false, std::memory_order_release); // a drain now running stops after its current completion
    workerPool.reset();
    completions.reset(); // completions still queued are destroyed with it, never run
}

void AsyncTask::post (const std::function<void()>& completion)
{
    auto copy = completion;
    {
        const std::scoped_lock lock (completions->producerMutex);
        completions->queue.push (std::move (copy));
    }
    // JUCE drops the trigger (and clears its pending flag) when no message manager can take it.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        triggerAsyncUpdate();
}

void AsyncTask::handleAsyncUpdate()
{
    // Keeps the record alive while a completion destroys this task.
    const auto record = completions;
    if (record == nullptr)
        return;

    std::function<void()> next;
    while (record->alive.load (std::memory_order_acquire) && record->queue.tryPop (next))
    {
        core::invokeCatching ("an asynchronous task's completion", next);
        next = nullptr; // its captured state goes before the next completion runs
    }
}
} // namespace core::threads
