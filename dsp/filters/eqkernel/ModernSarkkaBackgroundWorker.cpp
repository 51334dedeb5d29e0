#include "dsp/filters/eqkernel/ModernSarkkaBackgroundWorker.h"

#include <algorithm>
#include <atomic>

namespace core::dsp::modern_filter_detail
{
namespace
{
    // Trivially destructible, so it stays readable while static objects are destroyed.
    std::atomic<ModernSarkkaBackgroundWorker*> createdWorker { nullptr };
} // namespace

/** Stops the worker's thread when static objects are destroyed, while the worker object itself
    stays for the tasks that are destroyed later. */
struct ModernSarkkaBackgroundWorkerExitStop
{
    ModernSarkkaBackgroundWorker* worker;
    ~ModernSarkkaBackgroundWorkerExitStop() { worker->stopServing(); }
};

ModernSarkkaBackgroundWorker::ModernSarkkaBackgroundWorker()
    : soda::Thread ("Modern Sarkka coefficient builder")
{
    tasks.reserve (64);
    start (true);
}

ModernSarkkaBackgroundWorker::~ModernSarkkaBackgroundWorker()
{
    stopServing();
}

ModernSarkkaBackgroundWorker& ModernSarkkaBackgroundWorker::instance()
{
    // The worker is created under the static-initialisation guard; the stopper is constructed
    // after it, so it is destroyed before anything that existed before the worker.
    static ModernSarkkaBackgroundWorker* const worker = [] {
        auto* created = new ModernSarkkaBackgroundWorker();
        createdWorker.store (created, std::memory_order_release);
        return created;
    }();
    static ModernSarkkaBackgroundWorkerExitStop stopAtExit { worker };
    return *worker;
}

ModernSarkkaBackgroundWorker* ModernSarkkaBackgroundWorker::existingInstance() noexcept
{
    return createdWorker.load (std::memory_order_acquire);
}

void ModernSarkkaBackgroundWorker::addTask (ModernSarkkaBackgroundTask* task)
{
    if (task == nullptr)
        return;
    const std::scoped_lock lock (tasksLock);
    if (std::find (tasks.begin(), tasks.end(), task) == tasks.end())
        tasks.push_back (task);
}

void ModernSarkkaBackgroundWorker::removeTask (ModernSarkkaBackgroundTask* task) noexcept
{
    const std::scoped_lock lock (tasksLock);
    std::erase (tasks, task);
}

void ModernSarkkaBackgroundWorker::stopServing() noexcept
{
    stop();
}

void ModernSarkkaBackgroundWorker::run()
{
    while (! threadShouldExit())
    {
        {
            const std::scoped_lock lock (tasksLock);
            // By index: the lock is recursive, so a task may register or unregister from its step.
            for (std::size_t i = 0; i < tasks.size(); ++i)
                if (auto* task = tasks[i]; task != nullptr)
                    task->runBackgroundUpdate();
        }
        wait (waitMilliseconds);
    }
}
} // namespace core::dsp::modern_filter_detail
