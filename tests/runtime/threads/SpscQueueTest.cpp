/*
 * Checks a single-producer, single-consumer queue for order and loss across two threads, and for a
 * push variant that must refuse rather than allocate once the queue is full.
 */
#include "runtime/threads/SpscQueue.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace spsc_queue_test
{

using core::threads::SpscQueue;

TEST (SpscQueue, KeepsOrderAcrossThreadsAndGrowingBlocks)
{
    constexpr int count = 20000;
    SpscQueue<std::unique_ptr<int>> queue;
    std::thread producer ([&queue] {
        for (int i = 0; i < count; ++i)
            queue.push (std::make_unique<int> (i));
    });

    int expected = 0;
    bool inOrder = true;
    const bool finished = t2test::waitUntil ([&] {
        std::unique_ptr<int> value;
        // expected advances only while the order holds, so an early mismatch also keeps the full
        // count from being reached.
        while (queue.tryPop (value))
            inOrder = inOrder && *value == expected++;
        return expected == count;
    }, std::chrono::seconds (30));
    producer.join();

    EXPECT_TRUE (finished);
    EXPECT_TRUE (inOrder);
    EXPECT_EQ (queue.front(), nullptr);
}

TEST (SpscQueue, TryPushNeverAllocatesAndFailsWhenFull)
{
    SpscQueue<int> queue (127); // one block of 128 slots
    const auto capacity = queue.capacity();
    ASSERT_GE (capacity, 127u);

    // Counting starts after the queue has been built, so its own block is left out while the
    // pushes, the refused one included, are covered.
    t2test::AllocationCounter counter;
    std::size_t pushed = 0;
    while (queue.tryPush (static_cast<int> (pushed)))
        ++pushed;
    EXPECT_EQ (pushed, capacity);
    int value = -1;
    ASSERT_TRUE (queue.tryPop (value));
    EXPECT_EQ (value, 0);
    EXPECT_TRUE (queue.tryPush (-1)); // a freed slot is usable again
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace spsc_queue_test
