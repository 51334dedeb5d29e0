/*
 * Runs a timer object on the message loop and checks that its function is called until the object
 * is destroyed, even when that function throws or is empty. The tests compare call counts and the
 * captured stderr text after the loop has run.
 */
#include "runtime/events/Timer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace timer_test
{

TEST (Timer, CallsItsFunctionUntilDestroyed)
{
    int calls = 0;
    auto timer = std::make_unique<core::events::Timer> ([&] { ++calls; });
    timer->startTimer (5);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return calls >= 3; }));

    timer.reset();
    // Read after the destruction, so calls that came between the end of the wait and reset() are
    // not mistaken for late ones.
    const int callsAtDestruction = calls;
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    EXPECT_EQ (calls, callsAtDestruction);
}

TEST (Timer, AFailingOrEmptyFunctionIsLoggedOnceAndTheTimerKeepsRunning)
{
    int calls = 0;
    testing::internal::CaptureStderr();
    {
        core::events::Timer failing ([&] {
            ++calls;
            throw std::runtime_error ("Timer failed on purpose");
        });
        core::events::Timer empty { std::function<void()> {} };
        failing.startTimer (5);
        empty.startTimer (5);
        // Not asserted, so that the capture is ended on failure too; the count is checked below.
        t2test::runMessageLoopUntil ([&] { return calls >= 4; });
        EXPECT_TRUE (failing.isTimerRunning());
        EXPECT_TRUE (empty.isTimerRunning());
    }
    const auto stderrText = testing::internal::GetCapturedStderr();

    EXPECT_GE (calls, 4);
    const auto first = stderrText.find ("Timer failed on purpose");
    ASSERT_NE (first, std::string::npos) << stderrText;
    // A second search from just past the first hit must find nothing, although the function threw
    // at least four times.
    EXPECT_EQ (stderrText.find ("Timer failed on purpose", first + 1), std::string::npos) << stderrText;
    const auto empty = stderrText.find ("bad_function_call");
    ASSERT_NE (empty, std::string::npos) << stderrText;
    EXPECT_EQ (stderrText.find ("bad_function_call", empty + 1), std::string::npos) << stderrText;
}

} // namespace timer_test
