/*
 * Tests how a broadcaster reaches its listeners from different threads. A notify on the message
 * thread calls them before it returns, while one from another thread leaves an update pending
 * until the message loop runs, and several of those merge into one call. The remaining tests cover
 * listeners that throw, are empty or have been destroyed.
 */
#include "runtime/events/Broadcaster.h"
#include "runtime/events/Listener.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace broadcaster_test
{

using core::events::Broadcaster;
using core::events::Listener;

TEST (Broadcaster, NotifyOnTheMessageThreadReachesTheListenersBeforeItReturns)
{
    Broadcaster broadcaster;
    int ours = 0, plain = 0;
    Listener listener (broadcaster, [&] { ++ours; });

    struct PlainListener final : juce::ChangeListener
    {
        explicit PlainListener (int& c) : count (c) {}
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
        int& count;
    } plainListener (plain);
    broadcaster.addChangeListener (&plainListener);

    broadcaster.notify();
    EXPECT_EQ (ours, 1);
    EXPECT_EQ (plain, 1);

    // It also takes the place of a change message queued through the JUCE base.
    broadcaster.sendChangeMessage();
    broadcaster.notify();
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    // One call per notify. A queued message that was still delivered would make it three.
    EXPECT_EQ (ours, 2);
    EXPECT_EQ (plain, 2);
    // plainListener is destroyed before the broadcaster, being declared later, so it has to be
    // taken off the list first.
    broadcaster.removeChangeListener (&plainListener);
}

TEST (Broadcaster, NotifiesFromAnotherThreadCoalesceIntoOneCall)
{
    Broadcaster broadcaster;
    int calls = 0;
    bool onMessageThread = false;
    Listener listener (broadcaster, [&] {
        ++calls;
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    });

    std::thread ([&] {
        for (int i = 0; i < 3; ++i)
            broadcaster.notify();
    }).join();
    // The other thread has finished, yet nothing was called: delivery waits for the message loop.
    EXPECT_EQ (calls, 0);

    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return calls > 0; }));
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    EXPECT_EQ (calls, 1);
    EXPECT_TRUE (onMessageThread);
}

TEST (Broadcaster, AnUpdatePendingFromAnotherThreadStillCallsOnceMoreAfterASynchronousNotify)
{
    Broadcaster broadcaster;
    int calls = 0;
    Listener listener (broadcaster, [&] { ++calls; });

    std::thread ([&] { broadcaster.notify(); }).join();
    // Calls the listener at once but does not use up the pending update, unlike a queued JUCE
    // change message, so a second call follows from the loop.
    broadcaster.notify();
    EXPECT_EQ (calls, 1);

    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return calls == 2; }));
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    EXPECT_EQ (calls, 2);
}

TEST (Broadcaster, AFailingListenerIsLoggedOnceAndTheOthersAreStillCalled)
{
    Broadcaster broadcaster;
    int before = 0, after = 0;
    Listener first (broadcaster, [&] { ++before; });
    Listener failing (broadcaster, [] { throw std::runtime_error ("Listener failed on purpose"); });
    Listener empty (broadcaster, std::function<void()> {});
    // Working listeners are registered on both sides of the failing ones, so a round cut short
    // would leave one of the counts behind.
    Listener last (broadcaster, [&] { ++after; });

    testing::internal::CaptureStderr();
    broadcaster.notify();
    broadcaster.notify();
    std::thread ([&] { broadcaster.notify(); }).join();
    // Two direct rounds and one through the message loop make three.
    const bool delivered = t2test::runMessageLoopUntil ([&] { return after == 3; });
    // The capture ends before an assertion can leave the test, so stderr is restored in any case.
    const auto stderrText = testing::internal::GetCapturedStderr();

    ASSERT_TRUE (delivered);
    EXPECT_EQ (before, 3);
    const auto firstLine = stderrText.find ("Listener failed on purpose");
    ASSERT_NE (firstLine, std::string::npos) << stderrText;
    // The listener threw in three rounds but may be logged once. The empty one fails separately
    // and still gets its own entry.
    EXPECT_EQ (stderrText.find ("Listener failed on purpose", firstLine + 1), std::string::npos) << stderrText;
    EXPECT_NE (stderrText.find ("bad_function_call"), std::string::npos) << stderrText;
}

TEST (Broadcaster, ADestroyedListenerIsNoLongerCalled)
{
    Broadcaster broadcaster;
    int calls = 0;
    auto listener = std::make_unique<Listener> (broadcaster, [&] { ++calls; });
    broadcaster.notify();
    listener.reset();
    broadcaster.notify();
    // Both ways of delivery are tried after the listener is gone, and the count stays at the
    // single call from before.
    std::thread ([&] { broadcaster.notify(); }).join();
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    EXPECT_EQ (calls, 1);
}

} // namespace broadcaster_test
