#include "runtime/threads/ThreadPool.h"

#include "runtime/core/UncaughtExceptions.h"
#include "runtime/threads/SpscQueue.h"
#include "runtime/threads/Thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace soda
{
struct alignas (64) ThreadPool::Impl
{
    struct Job
    {
        std::function<void()> work;
    };

    class Worker final : public Thread
    {
    public:
        explicit Worker (Impl& ownerPool) : Thread ("soda jobs"), pool (&ownerPool) {}
        ~Worker() override { stop(); }

    private:
        void run() override;

        Impl* pool;
    };

    std::mutex mutex;
    std::condition_variable condition;
    core::threads::SpscQueue<std::shared_ptr<Job>> pending; // used only under the mutex
    std::vector<std::shared_ptr<Job>> running;
    std::vector<std::unique_ptr<Worker>> workers;
    std::int32_t queuedCount = 0;
    unsigned releasingCount = 0;
    bool stopping = false;

    // Set when the pool was destroyed by one of its own jobs: that worker frees the pool itself
    // once it has left its loop.
    const Worker* abandonedBy = nullptr;
    std::unique_ptr<Impl> abandoned;

    [[nodiscard]] bool isIdle() const noexcept { return queuedCount == 0 && running.empty() && releasingCount == 0; }

    void workerLoop();
    std::vector<std::shared_ptr<Job>> takeQueuedJobs();
    void dropQueuedJobs (bool waitUntilIdle);
    void stopWorkers() noexcept;
    static void abandonFromOwnJob (std::unique_ptr<Impl> self);
};

namespace
{
// The pool, and the worker of it, that the calling thread works for.
thread_local const ThreadPool::Impl* currentPool = nullptr;
thread_local const void* currentWorker = nullptr;
} // namespace

void ThreadPool::Impl::Worker::run()
{
    Impl& owner = *pool;
    currentWorker = this;
    owner.workerLoop();
    currentWorker = nullptr;

    // Only this thread sets these (in a job of its own) and the other workers have been joined.
    if (owner.abandonedBy == this)
    {
        detachFromOwnThread();
        // Frees the pool and this worker with it; nothing of this object is used afterwards.
        auto last = std::move (owner.abandoned);
    }
}

void ThreadPool::Impl::workerLoop()
{
    currentPool = this;
    std::unique_lock lock (mutex);
    for (;;)
    {
        if (! stopping)
            condition.wait (lock, [this] { return queuedCount > 0 || stopping; });

        if (queuedCount == 0)
            break; // stopping, and nothing left to run

        std::shared_ptr<Job> job;
        [[maybe_unused]] const bool taken = pending.tryPop (job);
        jassert (taken);
        --queuedCount;
        running.push_back (job); // reserved for the worker count: no allocation
        lock.unlock();

        core::invokeCatching ("a thread pool job", job->work);

        lock.lock();
        auto finishedWork = std::move (job->work);
        job->work = nullptr;
        lock.unlock();
        finishedWork = nullptr; // what the job captured dies here, on the worker, outside the lock

        lock.lock();
        running.erase (std::find (running.begin(), running.end(), job));
        lock.unlock();
        job.reset();
        condition.notify_all();
        lock.lock();
    }
    lock.unlock();
    currentPool = nullptr;
}

std::vector<std::shared_ptr<ThreadPool::Impl::Job>> ThreadPool::Impl::takeQueuedJobs()
{
    std::vector<std::shared_ptr<Job>> dropped;
    dropped.reserve (static_cast<std::size_t> (queuedCount));
    std::shared_ptr<Job> job;
    while (pending.tryPop (job))
        dropped.push_back (std::move (job));
    queuedCount = 0;
    releasingCount += static_cast<unsigned> (dropped.size());
    return dropped;
}

void ThreadPool::Impl::stopWorkers() noexcept
{
    {
        const std::scoped_lock lock (mutex);
        stopping = true;
    }
    condition.notify_all();
    while (! workers.empty())
        workers.pop_back(); // a worker stops and joins its thread in its destructor
}

void ThreadPool::Impl::abandonFromOwnJob (std::unique_ptr<Impl> self)
{
    Impl& pool = *self;
    std::vector<std::shared_ptr<Job>> dropped;
    {
        const std::scoped_lock lock (pool.mutex);
        pool.stopping = true;
        dropped = pool.takeQueuedJobs();
    }
    const auto count = static_cast<unsigned> (dropped.size());
    dropped.clear(); // never run: what follows this job may rely on the owner that is going away

    {
        std::unique_lock lock (pool.mutex);
        pool.releasingCount -= count;
        pool.condition.notify_all();
        // Other workers finish what they are running; this worker's own job stays in the list.
        pool.condition.wait (lock, [&pool] { return pool.running.size() <= 1 && pool.releasingCount == 0; });
    }
    pool.condition.notify_all();

    const Worker* selfWorker = nullptr;
    for (auto i = pool.workers.size(); i-- > 0;)
    {
        if (pool.workers[i].get() == currentWorker)
            selfWorker = pool.workers[i].get();
        else
            pool.workers.erase (pool.workers.begin() + static_cast<std::ptrdiff_t> (i));
    }

    pool.abandonedBy = selfWorker;
    pool.abandoned = std::move (self);
}

ThreadPool::ThreadPool (unsigned numWorkers) : impl (std::make_unique<Impl>())
{
    // A pool without workers would never run a job, and its destructor would wait forever.
    jassert (numWorkers >= 1);
    numWorkers = std::max (1u, numWorkers);

    impl->running.reserve (numWorkers);
    impl->workers.reserve (numWorkers);

    bool started = true;
    try
    {
        for (unsigned i = 0; i < numWorkers && started; ++i)
        {
            impl->workers.push_back (std::make_unique<Impl::Worker> (*impl));
            started = impl->workers.back()->start (true);
        }
    }
    catch (...)
    {
        impl->stopWorkers();
        throw;
    }

    if (! started)
    {
        impl->stopWorkers();
        throw std::runtime_error ("Could not start worker");
    }
}

ThreadPool::~ThreadPool()
{
    if (isCurrentThreadWorker())
    {
        // Destroyed by one of its own jobs: the destructor cannot wait for that job.
        jassertfalse;
        Impl::abandonFromOwnJob (std::move (impl));
        return;
    }

    {
        std::unique_lock lock (impl->mutex);
        impl->condition.wait (lock, [this] { return impl->isIdle(); });
    }
    impl->stopWorkers();
    // Whatever the queue and the running list still hold goes with the implementation object.
}

void ThreadPool::submit (std::function<void()> work)
{
    // Declared before the lock so that a job refused or not queued dies after the unlock.
    auto job = std::make_shared<Impl::Job> (Impl::Job { std::move (work) });
    {
        const std::scoped_lock lock (impl->mutex);
        if (impl->stopping)
            throw std::logic_error ("Submission to stopped thread pool");
        impl->pending.push (std::move (job));
        ++impl->queuedCount;
    }
    impl->condition.notify_one();
}

void ThreadPool::cancelPendingAndWait()
{
    const bool onOwnWorker = isCurrentThreadWorker();
    // From one of its own jobs the wait would never end; the queued jobs are still dropped.
    jassert (! onOwnWorker);

    std::vector<std::shared_ptr<Impl::Job>> dropped;
    {
        const std::scoped_lock lock (impl->mutex);
        dropped = impl->takeQueuedJobs();
    }
    const auto count = static_cast<unsigned> (dropped.size());
    dropped.clear(); // the dropped jobs' state dies here, on the calling thread; none of them runs

    std::unique_lock lock (impl->mutex);
    impl->releasingCount -= count;
    impl->condition.notify_all();
    if (! onOwnWorker)
        impl->condition.wait (lock, [this] { return impl->isIdle(); });
}

void ThreadPool::waitUntilIdle()
{
    if (isCurrentThreadWorker())
    {
        jassertfalse; // the calling job itself keeps the pool busy
        return;
    }
    std::unique_lock lock (impl->mutex);
    impl->condition.wait (lock, [this] { return impl->isIdle(); });
}

bool ThreadPool::isCurrentThreadWorker() const noexcept
{
    return impl != nullptr && currentPool == impl.get();
}
} // namespace soda
