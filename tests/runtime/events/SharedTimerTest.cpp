/*
 * Drives the shared timer through the real message loop: a test creates registration objects,
 * pumps the loop until a log or counter reaches a bound, then checks what the callbacks recorded.
 * A registration lasts as long as its SharedTimerCallback object, so the end of a scope or a
 * reset() is what removes it. SharedTimer::exists() tells whether the timer itself is alive, and
 * it has to turn false once the last registration is gone. A registration that outlived its test
 * would therefore upset later checks in the same process.
 */
#include "runtime/events/SharedTimer.h"

#include "tests/support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace shared_timer_test
{

using core::events::SharedTimer;
using core::events::SharedTimerCallback;

namespace
{
// The order in which registrations were called; touched on the message thread only.
using CallLog = std::vector<char>;

std::vector<char> firstCalls (const CallLog& log, std::size_t count)
{
    // The smaller of the two counts keeps the end iterator inside the log: asked for 8 calls of a
    // log of 5, this returns 5, and the comparison fails instead of reading past the end.
    return { log.begin(), log.begin() + static_cast<std::ptrdiff_t> (std::min (count, log.size())) };
}
} // namespace

TEST (SharedTimer, CallsInRegistrationOrderAndARegistrationMadeDuringATickStartsAtTheNext)
{
    CallLog log;
    // Declared before a and b, because their functions refer to log and c and locals are destroyed
    // in reverse order.
    std::unique_ptr<SharedTimerCallback> c;
    SharedTimerCallback a ([&] {
        log.push_back ('a');
        // The null check lets only the first call register c; without it each tick would replace
        // the registration.
        if (c == nullptr)
            c = std::make_unique<SharedTimerCallback> ([&] { log.push_back ('c'); });
    });
    SharedTimerCallback b ([&] { log.push_back ('b'); });

    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return log.size() >= 8; }));
    // The first tick gives a, b; c was registered during it and joins from the second tick on, so
    // 2 + 3 + 3 calls make these 8.
    EXPECT_EQ (firstCalls (log, 8), (std::vector<char> { 'a', 'b', 'a', 'b', 'c', 'a', 'b', 'c' }));
    c.reset();
}

TEST (SharedTimer, ARegistrationRemovedInItsOwnCallIsNotCalledAgainAndTheOthersKeepTheirOrder)
{
    CallLog log;
    std::unique_ptr<SharedTimerCallback> b;
    SharedTimerCallback a ([&] { log.push_back ('a'); });
    b = std::make_unique<SharedTimerCallback> ([&] {
        log.push_back ('b');
        // Destroys the callback object while its function is running, so nothing that belongs to
        // the lambda may be used after this statement.
        b.reset();
    });
    SharedTimerCallback c ([&] { log.push_back ('c'); });

    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return log.size() >= 7; }));
    // One full tick of a, b, c and two ticks without b: 3 + 2 + 2 = 7.
    EXPECT_EQ (firstCalls (log, 7), (std::vector<char> { 'a', 'b', 'c', 'a', 'c', 'a', 'c' }));
}

TEST (SharedTimer, TheLastRegistrationEndsTheTimerAndTheNextOneCreatesANewOne)
{
    {
        std::atomic<int> calls { 0 };
        SharedTimerCallback a ([&] { ++calls; });
        SharedTimerCallback b ([&] { ++calls; });
        EXPECT_TRUE (SharedTimer::exists());
        ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return calls.load() >= 2; }));
    }
    // The loop has not run since the scope closed, so the timer must already be gone when the
    // second destructor returns.
    EXPECT_FALSE (SharedTimer::exists());

    std::atomic<int> calls { 0 };
    SharedTimerCallback again ([&] { ++calls; });
    EXPECT_TRUE (SharedTimer::exists());
    EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return calls.load() >= 3; }));
}

TEST (SharedTimer, TheLastRegistrationMayRemoveItselfDuringItsOwnCall)
{
    int calls = 0;
    std::unique_ptr<SharedTimerCallback> only;
    only = std::make_unique<SharedTimerCallback> ([&] {
        ++calls;
        only.reset();
    });
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return only == nullptr; }));
    EXPECT_FALSE (SharedTimer::exists());
    // Leaves time for a stray second call; the count of 1 would show it.
    t2test::runMessageLoopFor (std::chrono::milliseconds (40));
    EXPECT_EQ (calls, 1);
}

TEST (SharedTimer, RegistrationsMayComeAndGoOnOtherThreads)
{
    std::atomic<int> calls { 0 };
    std::atomic<bool> wrongThread { false };
    std::unique_ptr<SharedTimerCallback> handle;

    std::thread ([&] {
        handle = std::make_unique<SharedTimerCallback> ([&] {
            ++calls;
            // Only sets a flag here; the test checks it at the end, after the loop has run.
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                wrongThread = true;
        });
    }).join();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return calls.load() >= 3; }));

    // The last registration goes on another thread; the timer is then destroyed on this one.
    std::thread ([&] { handle.reset(); }).join();
    // Checked before the loop runs again: removal from another thread must take effect by the time
    // join() returns.
    EXPECT_FALSE (SharedTimer::exists());
    const int callsAtRemoval = calls.load();
    t2test::runMessageLoopFor (std::chrono::milliseconds (40));
    EXPECT_EQ (calls.load(), callsAtRemoval);
    EXPECT_FALSE (wrongThread.load());
}

TEST (SharedTimer, AFailingCallIsLoggedOnceAndTheRegistrationKeepsRunning)
{
    const std::vector<std::pair<std::string, std::function<void()>>> failures {
        { "Poll failed on purpose", [] { throw std::runtime_error ("Poll failed on purpose"); } },
        { "unknown type", [] { throw 1; } },
    };

    for (const auto& [expectedText, failure] : failures)
    {
        int failingCalls = 0, healthyCalls = 0;
        testing::internal::CaptureStderr();
        {
            // The init-capture gives the lambda its own copy of the function; C++17 does not allow
            // capturing a structured binding by name.
            SharedTimerCallback failing ([&, fail = failure] {
                ++failingCalls;
                fail();
            });
            SharedTimerCallback healthy ([&] { ++healthyCalls; });
            // The result is not asserted, since leaving the test here would keep stderr captured.
            // The two counts are checked after the capture ends.
            t2test::runMessageLoopUntil ([&] { return failingCalls >= 4 && healthyCalls >= 4; });
        }
        const auto stderrText = testing::internal::GetCapturedStderr();
        EXPECT_GE (failingCalls, 4) << expectedText;
        EXPECT_GE (healthyCalls, 4) << expectedText;

        // Counts the occurrences of the text by searching again one character after each hit. Four
        // or more failing calls must still add up to one.
        std::size_t lines = 0;
        for (auto at = stderrText.find (expectedText); at != std::string::npos; at = stderrText.find (expectedText, at + 1))
            ++lines;
        EXPECT_EQ (lines, 1u) << stderrText;
    }

    // An empty function is a failure too.
    testing::internal::CaptureStderr();
    int healthyCalls = 0;
    {
        // Calling an empty std::function throws std::bad_function_call, so this registration takes
        // the same path as a throwing one.
        SharedTimerCallback empty { std::function<void()> {} };
        SharedTimerCallback healthy ([&] { ++healthyCalls; });
        t2test::runMessageLoopUntil ([&] { return healthyCalls >= 3; });
    }
    const auto stderrText = testing::internal::GetCapturedStderr();
    EXPECT_GE (healthyCalls, 3);
    EXPECT_NE (stderrText.find ("bad_function_call"), std::string::npos) << stderrText;
}

} // namespace shared_timer_test
