#include "runtime/threads/MessageThreadDeleteQueue.h"

#include "tests/support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace message_thread_delete_queue_test
{

namespace
{
struct Tracked
{
    ~Tracked()
    {
        destroyedOn = std::this_thread::get_id();
        destroyed = true;
    }
    static inline std::atomic<bool> destroyed { false };
    static inline std::thread::id destroyedOn {};
};

// Notes its own destruction in a flag of the test's.
struct Flagged
{
    explicit Flagged (std::atomic<bool>& f) : flag (f) {}
    ~Flagged() { flag = true; }
    std::atomic<bool>& flag;
};

using core::threads::MessageThreadDeleteQueue;
} // namespace

TEST (MessageThreadDeleteQueue, AnObjectHandedOverByAWorkerDiesOnTheMessageThread)
{
    auto* queue = MessageThreadDeleteQueue::getInstance();
    ASSERT_NE (queue, nullptr);
    EXPECT_EQ (MessageThreadDeleteQueue::getInstance(), queue);

    Tracked::destroyed = false;
    std::thread worker ([queue] {
        auto object = std::make_shared<Tracked>();
        queue->push (object); // the worker's own reference goes right after
    });
    worker.join();
    EXPECT_FALSE (Tracked::destroyed.load());

    // The queue's own one-second timer, through the real message loop.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([] { return Tracked::destroyed.load(); }, std::chrono::seconds (10)));
    EXPECT_EQ (Tracked::destroyedOn, std::this_thread::get_id());
}

TEST (MessageThreadDeleteQueue, AnObjectStillSharedSurvivesUntilItsOtherOwnerLetsGo)
{
    auto* queue = MessageThreadDeleteQueue::getInstance();
    std::atomic<bool> destroyed { false };
    auto kept = std::make_shared<Flagged> (destroyed);
    queue->push (kept);

    for (int tick = 0; tick < 3; ++tick)
        queue->timerCallback();
    EXPECT_FALSE (destroyed.load());

    // The other owner lets go on a worker thread; the object must not die there.
    std::thread worker ([owner = std::move (kept)]() mutable { owner.reset(); });
    worker.join();
    EXPECT_FALSE (destroyed.load());

    queue->timerCallback();
    EXPECT_TRUE (destroyed.load());
}

TEST (MessageThreadDeleteQueue, WhatTheQueueStillHoldsAtShutdownDiesWithIt)
{
    auto* queue = MessageThreadDeleteQueue::getInstance();
    std::atomic<bool> heldDestroyed { false }, pendingDestroyed { false }, sharedDestroyed { false };

    auto shared = std::make_shared<Flagged> (sharedDestroyed);
    queue->push (shared);
    {
        auto held = std::make_shared<Flagged> (heldDestroyed);
        queue->push (held);
        queue->timerCallback(); // both are now held; `held` still has another owner here
    }
    queue->push (std::make_shared<Flagged> (pendingDestroyed)); // not yet collected by a tick

    // What the library's shutdown does to each of its deleted-at-shutdown objects.
    delete queue;

    EXPECT_TRUE (heldDestroyed.load());
    EXPECT_TRUE (pendingDestroyed.load());
    EXPECT_FALSE (sharedDestroyed.load()); // its other owner still has it
    shared.reset();
    EXPECT_TRUE (sharedDestroyed.load());

    // A new queue is created on the next use.
    auto* fresh = MessageThreadDeleteQueue::getInstance();
    ASSERT_NE (fresh, nullptr);
    std::atomic<bool> laterDestroyed { false };
    fresh->push (std::make_shared<Flagged> (laterDestroyed));
    fresh->timerCallback();
    EXPECT_TRUE (laterDestroyed.load());
}

} // namespace message_thread_delete_queue_test
