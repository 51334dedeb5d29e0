/*
 * Checks a thread wrapper against what the Linux kernel reports and through its start, stop and
 * wake-up rules. A probe subclass publishes its kernel thread id and a run count at the start of
 * every run, then executes a body given by the test. The tests wait for atomics set by the run
 * before they look at /proc or at results, because a successful start does not mean that run() has
 * been entered. Misuse, such as stopping from inside the run or destroying a running thread, must
 * end without a deadlock.
 */
#include "runtime/threads/Thread.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace thread_test
{

namespace
{
std::string readWholeFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The name the kernel holds for one of this process's threads.
std::string kernelThreadName (pid_t tid)
{
    auto name = readWholeFile ("/proc/self/task/" + std::to_string (tid) + "/comm");
    if (! name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Field 19 of /proc/.../stat; the command name (field 2) may hold spaces, so count from its ')'.
int kernelNiceValue (pid_t tid)
{
    const auto stat = readWholeFile ("/proc/self/task/" + std::to_string (tid) + "/stat");
    // The text after the last ')' and its space begins with field 3, so 17 reads end on field 19.
    // The thread must still be alive: with empty text rfind gives npos, npos + 2 wraps to 1, and
    // substr throws.
    std::istringstream fields (stat.substr (stat.rfind (')') + 2));
    std::string field;
    for (int index = 3; index <= 19; ++index)
        fields >> field;
    return std::stoi (field);
}

// A thread that runs `body` (by default: waits until asked to exit) and notes each run.
class ProbeThread final : public soda::Thread
{
public:
    explicit ProbeThread (std::string name, std::function<void (ProbeThread&)> runBody = {})
        : soda::Thread (std::move (name)), body (std::move (runBody))
    {
    }
    // The thread has to be stopped here: run() uses the members of this class, which are gone
    // before the base destructor starts.
    ~ProbeThread() override { stop(); }

    using soda::Thread::wait;

    // Stays 0 until the first run begins.
    std::atomic<pid_t> tid { 0 };
    std::atomic<int> runs { 0 };

private:
    void run() override
    {
        // Stored before runs is raised, so a test that has seen the count can read the id of that
        // same run.
        tid = ::gettid();
        ++runs;
        if (body)
            body (*this);
        else
            while (! threadShouldExit())
                wait (100);
    }

    std::function<void (ProbeThread&)> body;
};
} // namespace

TEST (Thread, SystemKeepsFifteenBytesOfTheNameWhileTheObjectKeepsItWhole)
{
    const std::string seventyBytes = "Tessel2 background worker with a name far longer than Linux keeps, 70!";
    ASSERT_EQ (seventyBytes.size(), 70u);

    struct Case
    {
        std::string name;
        std::string expectedSystemName;
    };
    const std::vector<Case> cases {
        { seventyBytes, "Tessel2 backgro" },
        { "Tessel2 PLC", "Tessel2 PLC" },
        { "exactly15bytes!", "exactly15bytes!" },
        // The cut would split the two-byte "é" (bytes 15 and 16): it backs up before it.
        { "Tessel2 chain \xc3\xa9tude", "Tessel2 chain " },
    };

    for (const auto& c : cases)
    {
        ProbeThread thread (c.name);
        ASSERT_TRUE (thread.start (true));
        ASSERT_TRUE (t2test::waitUntil ([&] { return thread.tid.load() != 0; })) << c.name;
        EXPECT_EQ (kernelThreadName (thread.tid), c.expectedSystemName) << c.name;
        EXPECT_EQ (thread.getName(), c.name);
        thread.stop();
        EXPECT_FALSE (thread.isRunning());
    }
}

TEST (Thread, StartWhileRunningStartsNothing)
{
    ProbeThread thread ("Tessel2 start twice");
    ASSERT_TRUE (thread.start (true));
    ASSERT_TRUE (t2test::waitUntil ([&] { return thread.runs.load() == 1; }));
    const auto firstTid = thread.tid.load();

    // The second start is expected to report success although it begins no new run; the count and
    // the id below must stay the same.
    EXPECT_TRUE (thread.start (true));
    EXPECT_TRUE (thread.isRunning());
    thread.stop();

    EXPECT_EQ (thread.runs.load(), 1);
    EXPECT_EQ (thread.tid.load(), firstTid);
}

TEST (Thread, RestartAfterStopBeginsAFreshRunWithoutTheOldWakeUpOrExitRequest)
{
    struct RunRecord
    {
        // The flags start with the values that fail the test, so a run that records nothing cannot
        // pass.
        std::atomic<bool> exitRequestedAtStart { true };
        std::atomic<bool> firstWaitWasWoken { true };
        std::atomic<bool> done { false };
    };
    RunRecord records[2];

    ProbeThread thread ("Tessel2 restart", [&records] (ProbeThread& self) {
        // runs was raised before the body was called, so the first run uses index 0 and the second
        // index 1.
        auto& record = records[self.runs.load() - 1];
        record.exitRequestedAtStart = self.threadShouldExit();
        // True means woken by a signal, false means the 30 ms ran out; a wake-up left over from
        // the earlier stop would show up as true.
        record.firstWaitWasWoken = self.wait (30);
        record.done = true;
        while (! self.threadShouldExit())
            self.wait (100);
    });

    ASSERT_TRUE (thread.start (true));
    ASSERT_TRUE (t2test::waitUntil ([&] { return records[0].done.load(); }));
    thread.stop(); // leaves both the exit request and a wake-up behind
    EXPECT_FALSE (thread.isRunning());

    ASSERT_TRUE (thread.start (false));
    ASSERT_TRUE (t2test::waitUntil ([&] { return records[1].done.load(); }));
    EXPECT_TRUE (thread.isRunning());
    thread.stop();

    EXPECT_EQ (thread.runs.load(), 2);
    for (const auto& record : records)
    {
        EXPECT_FALSE (record.exitRequestedAtStart.load());
        EXPECT_FALSE (record.firstWaitWasWoken.load());
    }
}

TEST (Thread, TwoSignalsBeforeAWaitWakeItOnce)
{
    t2test::Gate signalledTwice;
    std::atomic<bool> firstWait { false }, secondWait { true }, finished { false };

    ProbeThread thread ("Tessel2 signals", [&] (ProbeThread& self) {
        // Both signals must come before the first wait. That wait then returns at once, and the
        // second must run out its 20 ms, as signals do not add up.
        signalledTwice.waitOpen();
        firstWait = self.wait (10000);
        secondWait = self.wait (20);
        finished = true;
    });
    ASSERT_TRUE (thread.start (true));
    thread.signal();
    thread.signal();
    signalledTwice.open();

    ASSERT_TRUE (t2test::waitUntil ([&] { return finished.load(); }));
    EXPECT_TRUE (firstWait.load());
    EXPECT_FALSE (secondWait.load());
}

TEST (Thread, UtilityClassRunsBelowTheDefaultClass)
{
    ProbeThread defaultThread ("Tessel2 default");
    ProbeThread utilityThread ("Tessel2 utility");
    ASSERT_TRUE (defaultThread.start (true));
    ASSERT_TRUE (utilityThread.start (false));
    ASSERT_TRUE (t2test::waitUntil ([&] { return defaultThread.tid.load() != 0 && utilityThread.tid.load() != 0; }));

    // The default class keeps the nice value of the thread that starts it, and the other gets 5
    // more up to the limit of 19: from 0 it becomes 5, from 16 it becomes 19.
    const int inherited = kernelNiceValue (::gettid());
    EXPECT_EQ (kernelNiceValue (defaultThread.tid), inherited);
    EXPECT_EQ (kernelNiceValue (utilityThread.tid), std::min (19, inherited + 5));
    EXPECT_EQ (soda::Thread::priorityFor (true), juce::Thread::Priority::normal);
    EXPECT_EQ (soda::Thread::priorityFor (false), juce::Thread::Priority::low);
}

TEST (Thread, AnExceptionFromRunEndsThatRunAndTheThreadCanStartAgain)
{
    const std::vector<std::function<void()>> throwers {
        [] { throw std::runtime_error ("Analysis state is damaged"); },
        [] { throw 42; },
    };

    for (const auto& thrower : throwers)
    {
        ProbeThread thread ("Tessel2 failing", [&thrower] (ProbeThread& self) {
            // Only the first run throws, which lets the second show that the object is still
            // usable.
            if (self.runs.load() == 1)
                thrower();
        });

        testing::internal::CaptureStderr();
        ASSERT_TRUE (thread.start (true));
        // The run must have been entered and also have ended before the captured text is read.
        ASSERT_TRUE (t2test::waitUntil ([&] { return thread.runs.load() == 1 && ! thread.isRunning(); }));
        const auto log = testing::internal::GetCapturedStderr();
        EXPECT_NE (log.find ("Uncaught exception"), std::string::npos) << log;
        EXPECT_NE (log.find ("Tessel2 failing"), std::string::npos) << log;

        ASSERT_TRUE (thread.start (true));
        ASSERT_TRUE (t2test::waitUntil ([&] { return thread.runs.load() == 2 && ! thread.isRunning(); }));
        thread.stop();
    }
}

TEST (Thread, StopFromItsOwnRunDoesNotWaitOnItself)
{
    std::atomic<bool> stopReturned { false };
    ProbeThread thread ("Tessel2 self stop", [&] (ProbeThread& self) {
        self.stop(); // misuse: asserts in debug builds, then returns without joining
        stopReturned = true;
        // The self-stop cannot join, but it must still leave the exit request set, or this loop
        // would not end.
        while (! self.threadShouldExit())
            self.wait (100);
    });
    ASSERT_TRUE (thread.start (true));
    ASSERT_TRUE (t2test::waitUntil ([&] { return stopReturned.load() && ! thread.isRunning(); }));
    thread.stop();
}

namespace
{
// Kept outside the object because run() still writes to them while the object is being destroyed.
std::atomic<bool> unstoppedRunEntered { false };
std::atomic<bool> unstoppedRunLeft { false };

// A subclass that forgets to stop its thread; its run uses nothing of the subclass, which is gone
// by the time the base class's destructor runs.
struct UnstoppedThread final : soda::Thread
{
    UnstoppedThread() : soda::Thread ("Tessel2 unstopped") {}
    void run() override
    {
        unstoppedRunEntered = true;
        while (! threadShouldExit())
            wait (100);
        unstoppedRunLeft = true;
    }
};
} // namespace

TEST (Thread, DestroyingARunningThreadStopsAndJoinsIt)
{
    // Set again here so that the test can be repeated in one process.
    unstoppedRunEntered = false;
    unstoppedRunLeft = false;
    auto thread = std::make_unique<UnstoppedThread>();
    ASSERT_TRUE (thread->start (true));
    // Nothing can make this safe before run() was entered: the subclass is gone first.
    ASSERT_TRUE (t2test::waitUntil ([] { return unstoppedRunEntered.load(); }));
    thread.reset(); // misuse: asserts in debug builds, then stops and joins
    // Read without waiting: only a destructor that joined the thread makes this certain to be
    // true.
    EXPECT_TRUE (unstoppedRunLeft.load());
}

} // namespace thread_test
