#pragma once

#include "dsp/filters/eqkernel/ModernSarkkaBackgroundTask.h"
#include "runtime/threads/Thread.h"

#include <mutex>
#include <vector>

namespace core::dsp::modern_filter_detail
{
/** The process-wide coefficient worker, the thread "Modern Sarkka coefficient builder": every
    5 ms it runs the background step of every registered task (the EQ kernels of the tone bands,
    the chains' smoothed tone systems), in registration order, under the task lock that task
    destructors take to unregister.

    Created, with its thread started, by the first call of instance(). The object is never freed,
    so that it outlives every task whatever the order of destruction at exit: a task destroyed
    after the process began to exit still finds it and unregisters safely. Its thread is stopped
    and joined when static objects are destroyed (process exit or unloading of the library);
    tasks that still exist then are not served any more.

    addTask / removeTask may be called from any thread except the worker's own. */
class ModernSarkkaBackgroundWorker : private soda::Thread
{
public:
    /** The worker, created on the first call. */
    [[nodiscard]] static ModernSarkkaBackgroundWorker& instance();

    /** The worker when it exists; never creates it (for unregistering). */
    [[nodiscard]] static ModernSarkkaBackgroundWorker* existingInstance() noexcept;

    /** Appends a task unless it is registered already. */
    void addTask (ModernSarkkaBackgroundTask* task);

    /** Removes every registration of a task, waiting for a pass that is running it. */
    void removeTask (ModernSarkkaBackgroundTask* task) noexcept;

    /** How many tasks are registered (for tests). */
    [[nodiscard]] std::size_t getTaskCount()
    {
        const std::scoped_lock lock (tasksLock);
        return tasks.size();
    }

    /** Holds the worker's passes back for as long as the returned lock lives (for tests); the
        holding thread may still add and remove tasks. */
    [[nodiscard]] std::unique_lock<std::recursive_mutex> holdPasses() { return std::unique_lock (tasksLock); }

    /** Whether the thread runs (false once stopped at exit). */
    [[nodiscard]] bool isServing() const noexcept { return isRunning(); }

    static constexpr int waitMilliseconds = 5;

private:
    friend struct ModernSarkkaBackgroundWorkerExitStop;

    ModernSarkkaBackgroundWorker();
    ~ModernSarkkaBackgroundWorker() override;
    void run() override;
    void stopServing() noexcept;

    std::recursive_mutex tasksLock;
    std::vector<ModernSarkkaBackgroundTask*> tasks;
};
} // namespace core::dsp::modern_filter_detail
