/*
 * Exercises a listener that compares a std::atomic with the last value it saw and calls a function
 * on the message thread when they differ. It looks at the value on ticks of the message loop, so
 * the tests have to run that loop before a change can be reported.
 */
#include "runtime/events/AtomicListener.h"

#include "tests/support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace atomic_listener_test
{

using core::events::AtomicListenerDetail::Listener;

TEST (AtomicListener, ReportsAChangeMadeOnAnotherThreadOnTheMessageThread)
{
    std::atomic<int> latency { 3 };
    int calls = 0;
    bool onMessageThread = false;
    Listener<int> watcher (latency, [&] {
        ++calls;
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    });

    t2test::runMessageLoopFor (std::chrono::milliseconds (40));
    EXPECT_EQ (calls, 0); // the value at construction is not a change

    std::thread ([&] { latency = 128; }).join();
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return calls == 1; }));
    EXPECT_TRUE (onMessageThread);
    // More ticks with an unchanged value must not report the same change again.
    t2test::runMessageLoopFor (std::chrono::milliseconds (40));
    EXPECT_EQ (calls, 1);
}

TEST (AtomicListener, AValueThatComesAndGoesBetweenTwoTicksIsNotReported)
{
    std::atomic<int> latency { 0 };
    int calls = 0;
    Listener<int> watcher (latency, [&] { ++calls; });
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));

    // No tick can run between these two writes: both happen on the message thread.
    latency = 5;
    latency = 0;
    t2test::runMessageLoopFor (std::chrono::milliseconds (40));
    EXPECT_EQ (calls, 0);
}

TEST (AtomicListener, AnEmptyFunctionIsLoggedOnceWithoutEndingTheProcess)
{
    std::atomic<int> value { 0 };
    testing::internal::CaptureStderr();
    {
        // Calling an empty std::function throws std::bad_function_call, which must not escape into
        // the message loop.
        Listener<int> watcher (value, {});
        for (int change = 1; change <= 3; ++change)
        {
            // Running the loop after each write lets the changes be noticed separately, so the
            // failure can repeat while the log still shows it once.
            value = change;
            t2test::runMessageLoopFor (std::chrono::milliseconds (30));
        }
    }
    const auto stderrText = testing::internal::GetCapturedStderr();
    const auto first = stderrText.find ("bad_function_call");
    ASSERT_NE (first, std::string::npos) << stderrText;
    EXPECT_EQ (stderrText.find ("bad_function_call", first + 1), std::string::npos) << stderrText;
}

} // namespace atomic_listener_test
