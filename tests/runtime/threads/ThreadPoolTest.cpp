/*
 * Runs a worker pool through normal use and misuse: order, parallel submission, cancelling,
 * destruction, throwing jobs, and calls made from a job on its own pool. Logged jobs own a small
 * tracked object, so a shared log shows which jobs ran, which were only dropped, and on which
 * thread each was freed. Gates hold a job in place until the queue is in the wanted state. The log
 * must outlive the pool, since jobs write to it until they are destroyed.
 */
#include "runtime/threads/ThreadPool.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace thread_pool_test
{

namespace
{
std::string currentThreadKernelName()
{
    std::ifstream in ("/proc/thread-self/comm");
    std::string name;
    std::getline (in, name);
    return name;
}

// A thread that exits during the walk leaves its comm file unreadable; the name then stays empty
// and is not counted.
int countThreadsNamed (const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::ifstream in (task.path() / "comm");
        std::string taskName;
        std::getline (in, taskName);
        if (taskName == name)
            ++count;
    }
    return count;
}

// Where and whether the jobs ran, and where what they captured was destroyed.
struct JobLog
{
    // Guards the four vectors below. They may be read without it only once no job can touch them,
    // as after the pool is destroyed.
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> ranOn;
    std::vector<int> destroyed;
    std::vector<std::thread::id> destroyedOn;

    void noteRun (int id)
    {
        const std::scoped_lock lock (mutex);
        ran.push_back (id);
        ranOn.push_back (std::this_thread::get_id());
    }
    void noteDestroyed (int id)
    {
        const std::scoped_lock lock (mutex);
        destroyed.push_back (id);
        destroyedOn.push_back (std::this_thread::get_id());
    }
    std::vector<int> ranSoFar()
    {
        const std::scoped_lock lock (mutex);
        return ran;
    }
};

// Captured by a job only: it dies with the job's function and notes where.
struct Capture
{
    Capture (JobLog& l, int i) : log (l), id (i) {}
    ~Capture() { log.noteDestroyed (id); }
    JobLog& log;
    int id;
};

std::function<void()> loggedJob (JobLog& log, int id, std::function<void()> before = {})
{
    // std::function needs a copyable callable, so copies of the job share one Capture, and its
    // destruction is noted once, when the last copy goes. A job still blocked in before is not yet
    // logged as run.
    return [capture = std::make_shared<Capture> (log, id), before] {
        if (before)
            before();
        capture->log.noteRun (capture->id);
    };
}
} // namespace

TEST (ThreadPool, OneWorkerRunsJobsOneAtATimeInSubmissionOrderAndFreesThemOnTheWorker)
{
    JobLog log;
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    std::atomic<bool> wrongName { false };
    constexpr int jobCount = 300;

    {
        soda::ThreadPool pool (1);
        for (int i = 0; i < jobCount; ++i)
            pool.submit (loggedJob (log, i, [&] {
                // With one worker the count goes 0, 1, 0 for each job; a 2 would mean that two
                // jobs were inside together.
                if (++inside > 1)
                    overlapped = true;
                if (currentThreadKernelName() != "soda jobs")
                    wrongName = true;
                --inside;
            }));
        pool.waitUntilIdle();

        // Idle means every job has run and what it captured is gone.
        const std::scoped_lock lock (log.mutex);
        // The lock is declared after the pool, so it is released before the pool's destructor runs
        // and cannot block a worker that still wants to log.
        EXPECT_EQ (log.destroyed.size(), static_cast<std::size_t> (jobCount));
    }

    std::vector<int> expected (jobCount);
    for (int i = 0; i < jobCount; ++i)
        expected[static_cast<std::size_t> (i)] = i;
    EXPECT_EQ (log.ran, expected);
    EXPECT_FALSE (overlapped.load());
    EXPECT_FALSE (wrongName.load());
    for (std::size_t i = 0; i < log.destroyedOn.size(); ++i)
        EXPECT_EQ (log.destroyedOn[i], log.ranOn.front());
    EXPECT_NE (log.ranOn.front(), std::this_thread::get_id());
}

TEST (ThreadPool, SeveralWorkersRunEveryJob)
{
    std::atomic<int> done { 0 };
    {
        soda::ThreadPool pool (4);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 3; ++t)
            submitters.emplace_back ([&pool, &done] {
                for (int i = 0; i < 200; ++i)
                    pool.submit ([&done] { ++done; });
            });
        // Joining first matters: the pool could be idle for a moment between two submissions, and
        // a wait that ended then would see fewer than 3 * 200 = 600 jobs.
        for (auto& s : submitters)
            s.join();
        pool.waitUntilIdle();
        EXPECT_EQ (done.load(), 600);
    }
}

TEST (ThreadPool, CancelPendingAndWaitDropsQueuedJobsAtOnceAndReturnsAfterTheRunningJob)
{
    JobLog log;
    std::atomic<bool> runningJobFinished { false };
    std::atomic<bool> droppedBeforeRunningJobEnded { false };
    soda::ThreadPool pool (1);
    t2test::Gate started;

    // The running job ends only once the queued ones have been dropped, so the cancel below has
    // to drop them while it is still running and then wait for it.
    pool.submit ([&] {
        started.open();
        // If the cancel waited for this job before dropping the queue, the three destructions
        // would not be seen here and the wait would end with false.
        droppedBeforeRunningJobEnded = t2test::waitUntil ([&] {
            const std::scoped_lock lock (log.mutex);
            return log.destroyed.size() == 3;
        });
        runningJobFinished = true;
    });
    for (int id = 1; id <= 3; ++id)
        pool.submit (loggedJob (log, id));
    // The first job must have left the queue, or the cancel could drop it with the others.
    ASSERT_TRUE (started.waitOpen());

    pool.cancelPendingAndWait();

    EXPECT_TRUE (runningJobFinished.load());
    EXPECT_TRUE (droppedBeforeRunningJobEnded.load());
    EXPECT_TRUE (log.ran.empty());
    ASSERT_EQ (log.destroyed, (std::vector<int> { 1, 2, 3 }));
    for (const auto& id : log.destroyedOn)
        EXPECT_EQ (id, std::this_thread::get_id());

    // The pool keeps working afterwards.
    pool.submit (loggedJob (log, 4));
    pool.waitUntilIdle();
    EXPECT_EQ (log.ranSoFar(), (std::vector<int> { 4 }));
}

TEST (ThreadPool, DestroyingThePoolRunsEveryQueuedJobFirst)
{
    JobLog log;
    t2test::Gate queued, release;
    // Lets the first job end while the destructor below is (most likely) already waiting.
    std::thread opener ([&] {
        queued.waitOpen();
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        release.open();
    });
    {
        soda::ThreadPool pool (1);
        // Job 0 holds the only worker at the gate, so jobs 1 to 3 pile up behind it until the
        // opener lets it go.
        pool.submit (loggedJob (log, 0, [&release] { release.waitOpen(); }));
        for (int id = 1; id <= 3; ++id)
            pool.submit (loggedJob (log, id));
        queued.open();
    }
    opener.join();
    EXPECT_EQ (log.ran, (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (log.destroyed.size(), 4u);
}

TEST (ThreadPool, AJobThatThrowsIsLoggedAndTheWorkerCarriesOn)
{
    // The last entry is an empty function, which throws std::bad_function_call when it is called.
    // The text beside each job must appear in what the pool writes to stderr.
    const std::vector<std::pair<std::string, std::function<void()>>> failingJobs {
        { "Job failed on purpose", [] { throw std::runtime_error ("Job failed on purpose"); } },
        { "unknown type", [] { throw 7; } },
        { "bad_function_call", std::function<void()> {} },
    };

    for (const auto& [expectedText, failingJob] : failingJobs)
    {
        JobLog log;
        soda::ThreadPool pool (1);
        testing::internal::CaptureStderr();
        pool.submit (failingJob);
        // Shares the failing job's only worker and runs after it, so its entry in the log shows
        // that the worker survived.
        pool.submit (loggedJob (log, 1));
        pool.waitUntilIdle();
        const auto stderrText = testing::internal::GetCapturedStderr();

        EXPECT_EQ (log.ranSoFar(), (std::vector<int> { 1 })) << expectedText;
        EXPECT_NE (stderrText.find ("thread pool job"), std::string::npos) << stderrText;
        EXPECT_NE (stderrText.find (expectedText), std::string::npos) << stderrText;
    }
}

TEST (ThreadPool, WaitingFromItsOwnJobDoesNotWaitOnItself)
{
    JobLog log;
    soda::ThreadPool pool (1);
    t2test::Gate queued;
    std::atomic<bool> returned { false };

    pool.submit ([&] {
        queued.waitOpen();
        pool.waitUntilIdle();       // misuse: asserts in debug builds and returns
        pool.cancelPendingAndWait(); // misuse: drops the queue without waiting for this job
        returned = true;
    });
    pool.submit (loggedJob (log, 1));
    queued.open();

    pool.waitUntilIdle();
    EXPECT_TRUE (returned.load());
    EXPECT_TRUE (log.ran.empty());
    EXPECT_EQ (log.destroyed, (std::vector<int> { 1 }));
}

TEST (ThreadPool, DestroyingThePoolFromItsOwnJobLetsTheJobFinishAndTheWorkerLeave)
{
    const int workersBefore = countThreadsNamed ("soda jobs");
    JobLog log;
    auto pool = std::make_unique<soda::ThreadPool> (1);
    t2test::Gate queued;
    std::atomic<bool> jobFinished { false };

    pool->submit ([&] {
        queued.waitOpen();
        pool.reset(); // misuse: asserts in debug builds; queued jobs are dropped
        // Still uses the job's captures after the pool is gone, so the running function has to
        // outlive the pool object.
        jobFinished = true;
    });
    pool->submit (loggedJob (log, 1));
    queued.open();

    ASSERT_TRUE (t2test::waitUntil ([&] { return jobFinished.load(); }));
    // A thread cannot join itself, so the worker may end some time after the pool object; polling
    // the kernel's thread list is how the test sees it leave.
    EXPECT_TRUE (t2test::waitUntil ([&] { return countThreadsNamed ("soda jobs") == workersBefore; }));
    const std::scoped_lock lock (log.mutex);
    EXPECT_TRUE (log.ran.empty());
    EXPECT_EQ (log.destroyed, (std::vector<int> { 1 }));
}

} // namespace thread_pool_test
