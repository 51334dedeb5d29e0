/*
 * Checks that core::threads::AsyncTask carries completions from any posting thread to the JUCE
 * message thread, in order, and what happens to them when the task is destroyed. Jobs go to the
 * task's pool and hand back completions through post. The test thread acts as the message thread,
 * so completions run while a test is inside one of the runMessageLoop helpers.
 */
#include "runtime/threads/AsyncTask.h"

#include "tests/support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace async_task_test
{

namespace
{
// Completions run on the message thread only, so the record needs no lock there; the flags that
// other threads read are atomic.
struct CompletionLog
{
    std::vector<int> ran;
    bool allOnMessageThread = true;

    // The returned function holds a pointer to this log, so the log has to outlive the task; the
    // tests declare it first for that reason.
    std::function<void()> completion (int id)
    {
        return [this, id] {
            ran.push_back (id);
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                allOnMessageThread = false;
        };
    }
};

// Carried by shared_ptr inside a completion, it shows when the last copy of that completion is
// gone, whether or not it ever ran.
struct DestructionFlag
{
    explicit DestructionFlag (std::atomic<bool>& f) : flag (f) {}
    ~DestructionFlag() { flag = true; }
    std::atomic<bool>& flag;
};
} // namespace

TEST (AsyncTask, CompletionsPostedByAJobRunOnTheMessageThreadInPostingOrder)
{
    CompletionLog log;
    core::threads::AsyncTask task;
    task.pool().submit ([&] {
        for (int id = 1; id <= 3; ++id)
            task.post (log.completion (id));
    });
    // Once the pool is idle, all three posts have been made, so an empty record proves that they
    // wait for the loop.
    task.pool().waitUntilIdle();
    EXPECT_TRUE (log.ran.empty()); // nothing runs before the message loop does

    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return log.ran.size() == 3; }));
    EXPECT_EQ (log.ran, (std::vector<int> { 1, 2, 3 }));
    EXPECT_TRUE (log.allOnMessageThread);
}

TEST (AsyncTask, PostsFromManyThreadsKeepEachThreadsOrder)
{
    constexpr int threadCount = 4, postsPerThread = 250;
    // Needs no lock: the posters never touch it themselves, and their completions add to it on the
    // message thread.
    std::vector<std::pair<int, int>> ran;
    core::threads::AsyncTask task;

    std::vector<std::thread> posters;
    for (int t = 0; t < threadCount; ++t)
        posters.emplace_back ([&task, &ran, t] {
            for (int i = 0; i < postsPerThread; ++i)
                task.post ([&ran, t, i] { ran.emplace_back (t, i); });
        });

    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return ran.size() == threadCount * postsPerThread; }));
    for (auto& p : posters)
        p.join();

    // Holds the index expected next from each thread. Threads may interleave freely: (2,0), (0,0),
    // (2,1) passes, but (2,1) before (2,0) does not.
    std::vector<int> next (threadCount, 0);
    for (const auto& [thread, index] : ran)
        EXPECT_EQ (index, next[static_cast<std::size_t> (thread)]++);
}

TEST (AsyncTask, DestroyingItWhileAJobRunsWaitsForTheJobAndDropsWhatItPostsLater)
{
    std::atomic<bool> jobFinished { false }, completionRan { false }, completionDestroyed { false };
    t2test::Gate started;
    auto task = std::make_unique<core::threads::AsyncTask>();
    // The job needs the raw pointer because unique_ptr::reset clears `task` before it runs the
    // destructor, while the job is still to post.
    auto* rawTask = task.get();

    task->pool().submit ([&, rawTask] {
        started.open();
        // Gives the test thread time to get into the destructor, so that the post below comes
        // while the task is being destroyed.
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
        auto flag = std::make_shared<DestructionFlag> (completionDestroyed);
        rawTask->post ([&completionRan, flag] { completionRan = true; });
        jobFinished = true;
    });
    // Without this wait the task might be destroyed before the job had started.
    ASSERT_TRUE (started.waitOpen());

    task.reset();
    EXPECT_TRUE (jobFinished.load());
    EXPECT_TRUE (completionDestroyed.load()); // destroyed with the task, never run

    // Running the loop afterwards would expose a message that still led to the dropped completion.
    t2test::runMessageLoopFor (std::chrono::milliseconds (50));
    EXPECT_FALSE (completionRan.load());
}

TEST (AsyncTask, ACompletionThatThrowsIsLoggedAndTheOthersStillRun)
{
    CompletionLog log;
    core::threads::AsyncTask task;

    testing::internal::CaptureStderr();
    task.post ([] { throw std::runtime_error ("Completion failed on purpose"); });
    task.post (log.completion (1));
    // Calling an empty std::function throws std::bad_function_call, so this covers a second
    // standard exception; the thrown 3 below is not a std::exception at all.
    task.post (std::function<void()> {});
    task.post ([] { throw 3; });
    task.post (log.completion (2));
    // The result is kept and asserted later, so that the capture of stderr is ended even when the
    // wait fails.
    const bool drained = t2test::runMessageLoopUntil ([&] { return log.ran.size() == 2; });
    const auto stderrText = testing::internal::GetCapturedStderr();

    ASSERT_TRUE (drained);
    EXPECT_EQ (log.ran, (std::vector<int> { 1, 2 }));
    EXPECT_NE (stderrText.find ("Completion failed on purpose"), std::string::npos) << stderrText;
    EXPECT_NE (stderrText.find ("bad_function_call"), std::string::npos) << stderrText;
    EXPECT_NE (stderrText.find ("unknown type"), std::string::npos) << stderrText;
}

TEST (AsyncTask, ACompletionMayDestroyItsOwnTask)
{
    std::atomic<bool> laterRan { false }, laterDestroyed { false };
    bool destroyerRan = false;
    auto task = std::make_unique<core::threads::AsyncTask>();

    task->post ([&] {
        destroyerRan = true;
        // Destroys the task from inside one of its own completions, with the next one still
        // queued.
        task.reset();
    });
    auto flag = std::make_shared<DestructionFlag> (laterDestroyed);
    task->post ([&laterRan, flag] { laterRan = true; });
    // Leaves the queued completion as the sole owner; otherwise laterDestroyed would stay false
    // however the task treated it.
    flag.reset();

    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return destroyerRan; }));
    EXPECT_EQ (task, nullptr);
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    EXPECT_FALSE (laterRan.load());
    EXPECT_TRUE (laterDestroyed.load());
}

} // namespace async_task_test
