/*
 * Exercises the fixed sets of audio buffers that the spec owns and that are lent out through
 * handles. A pool is registered by name with a count and a length, takes its size from the spec's
 * updates, and lends indices that must be given back by release(). The tests cover lending order,
 * resizing while a buffer is lent, a failed resize, freedom from allocation, and bad handles.
 */
#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/BufferPool.h"
#include "legacy/core/dsp/BufferPoolCollection.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace dsp_buffer_pool_test
{

namespace
{
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_core::dsp::BufferPool;
using tessel2_legacy_core::dsp::BufferPoolCollection;

// Both pools are registered before the update, which then gives them their real lengths. A length
// of -1.0 follows the block size, giving 256 samples; a positive one is in milliseconds.
struct PoolFixture : ::testing::Test
{
    PoolFixture()
    {
        spec->pools = std::make_unique<BufferPoolCollection> (*spec);
        spec->pools->addPool ("block", 10, -1.0);
        spec->pools->addPool ("timed", 3, 5.0);
        spec->update (48000.0, 256, 2);
        block = spec->pools->lookup ("block");
    }

    std::shared_ptr<SpecWrapper> spec = std::make_shared<SpecWrapper>();
    // Owned by the spec's collection, so it is valid only as long as the spec.
    BufferPool* block = nullptr;
};

// True for addresses on a 32-byte boundary, which each channel of a buffer must start on.
bool isAligned (const float* p)
{
    return reinterpret_cast<std::uintptr_t> (p) % 32 == 0;
}
} // namespace

TEST_F (PoolFixture, LookupFindsRegisteredPoolsOnly)
{
    ASSERT_NE (block, nullptr);
    EXPECT_EQ (block->getName(), "block");
    EXPECT_EQ (block->getCount(), 10);
    EXPECT_EQ (spec->pools->lookup ("Block"), nullptr);
    EXPECT_EQ (spec->pools->getName(), "BufferPoolCollection");
}

TEST_F (PoolFixture, AcquireAllThenReleaseInAnyOrder)
{
    // A fixed seed gives the same shuffles in each run, so a failure can be repeated.
    std::mt19937 random (7);
    for (int round = 0; round < 3; ++round)
    {
        std::vector<BufferPool::Handle> handles;
        for (int i = 0; i < 10; ++i)
        {
            handles.push_back (block->acquire());
            ASSERT_TRUE (handles.back().isValid());
            EXPECT_TRUE (block->isInUse (handles.back().index));
        }
        // Only the first round has a known order; afterwards the order follows the shuffled
        // releases of the round before.
        if (round == 0)
        {
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ (handles[static_cast<std::size_t> (i)].index, i) << "a fresh pool lends 0, 1, 2, ...";
        }
        std::vector<int> indices;
        for (const auto& h : handles)
            indices.push_back (h.index);
        std::sort (indices.begin(), indices.end());
        EXPECT_EQ (std::unique (indices.begin(), indices.end()), indices.end()) << "no buffer lent twice";
        EXPECT_EQ (block->getFreeCount(), 0);
        EXPECT_EQ (block->getHighWater(), 10);

        std::shuffle (handles.begin(), handles.end(), random);
        int last = -1;
        for (auto& h : handles)
        {
            last = h.index;
            block->release (h);
            EXPECT_FALSE (h.isValid()) << "a released handle is emptied";
            block->release (h); // releasing it again does nothing
        }
        EXPECT_EQ (block->getFreeCount(), 10);
        for (int i = 0; i < 10; ++i)
            EXPECT_FALSE (block->isInUse (i));

        // Indices are reused last in, first out, so the most recently released one comes back
        // first.
        auto next = block->acquire();
        EXPECT_EQ (next.index, last) << "the next acquire returns the index released last";
        block->release (next);
    }
}

TEST_F (PoolFixture, BuffersFollowTheBlockSizeOrTheRate)
{
    auto* timed = spec->pools->lookup ("timed");
    EXPECT_EQ (block->getLengthSamples(), 256);
    EXPECT_EQ (timed->getLengthSamples(), 240); // 5 ms at 48 kHz

    // Kept across both updates to show that a resize does not return lent buffers to the pool.
    auto held = block->acquire();
    spec->update (96000.0, 256, 2); // rate alone
    EXPECT_EQ (block->getLengthSamples(), 256);
    EXPECT_EQ (timed->getLengthSamples(), 480);
    EXPECT_TRUE (block->isInUse (held.index)) << "indices and in-use bits survive a resize";

    spec->update (96000.0, 1000, 2);
    EXPECT_EQ (block->getLengthSamples(), 1000);
    EXPECT_EQ (timed->getLengthSamples(), 480);
    block->release (held);

    for (int i = 0; i < block->getCount(); ++i)
    {
        auto& b = block->getBuffer (i);
        ASSERT_EQ (b.getNumChannels(), 2);
        ASSERT_EQ (b.getNumSamples(), 1000);
        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_TRUE (isAligned (b.getReadPointer (ch)));
            EXPECT_TRUE (std::all_of (b.getReadPointer (ch), b.getReadPointer (ch) + 1000, [] (float x) { return x == 0.0f; }));
        }
    }
    // The buffers do not overlap: writing every sample of one leaves the next one clear.
    for (int i = 0; i < block->getCount(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            std::fill_n (block->getBuffer (i).getWritePointer (ch), 1000, static_cast<float> (i * 2 + ch + 1));
    // Read back only after all the writes, so that an overlap in either direction shows. The
    // values run from 1 for buffer 0, channel 0 to 20 for buffer 9, channel 1, with no two alike
    // and none equal to the cleared state.
    for (int i = 0; i < block->getCount(); ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const float* p = block->getBuffer (i).getReadPointer (ch);
            EXPECT_TRUE (std::all_of (p, p + 1000, [&] (float x) { return x == static_cast<float> (i * 2 + ch + 1); }));
        }
}

TEST_F (PoolFixture, ImpossibleLengthKeepsTheOldBuffers)
{
    auto* timed = spec->pools->lookup ("timed");
    // The failed resize must leave the length and the buffers as they were, so a caller that
    // catches the exception can go on using the pool.
    EXPECT_THROW (timed->resize (-1), std::bad_alloc);
    EXPECT_EQ (timed->getLengthSamples(), 240);
    EXPECT_EQ (timed->getBuffer (0).getNumSamples(), 240);
}

TEST_F (PoolFixture, AcquireAndReleaseAllocateNothing)
{
    // Sized before the counter starts, so the vector's own allocation is not counted.
    std::vector<BufferPool::Handle> handles (10);
    const t2test::AllocationCounter counter;
    for (int round = 0; round < 100; ++round)
    {
        // Overwriting a handle that still holds a buffer would lose it; here each one was emptied
        // by the release loop of the round before.
        for (auto& h : handles)
            h = block->acquire();
        for (auto& h : handles)
            block->release (h);
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

// Misuse asserts in debug builds (JUCE logs it and goes on outside a debugger) and is refused in
// release builds; either way the pool stays whole.
TEST_F (PoolFixture, MisuseIsRefusedAndLeavesThePoolWhole)
{
    std::vector<BufferPool::Handle> handles;
    for (int i = 0; i < 10; ++i)
        handles.push_back (block->acquire());

    const auto refused = block->acquire();
    EXPECT_FALSE (refused.isValid());
    EXPECT_EQ (block->getFreeCount(), 0);

    // Bad releases change nothing: a forged index, one out of range, one of another pool.
    auto* timed = spec->pools->lookup ("timed");
    // Valid indices run from 0 to 9, so 10 is the first one past the end.
    BufferPool::Handle outOfRange { block, 10 };
    BufferPool::Handle negative { block, -1 };
    // Index 0 is valid and lent in the block pool too, so only the handle's pool pointer gives
    // this one away.
    BufferPool::Handle foreign { timed, 0 };
    block->release (outOfRange);
    block->release (negative);
    block->release (foreign);
    EXPECT_EQ (block->getFreeCount(), 0);

    for (auto& h : handles)
        block->release (h);
    BufferPool::Handle stale { block, 3 };
    block->release (stale); // index 3 is free
    // Had the second release of index 3 been accepted, the count would be 11 and index 3 would
    // later be lent twice.
    EXPECT_EQ (block->getFreeCount(), 10);
    // Drawing ten different indices proves that the free list has neither a duplicate nor a gap.
    // The handles are dropped without a release, and since no index repeats, a handle evidently
    // does not return its buffer when destroyed.
    std::vector<int> again;
    for (int i = 0; i < 10; ++i)
        again.push_back (block->acquire().index);
    std::sort (again.begin(), again.end());
    EXPECT_EQ (again, (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
}

} // namespace dsp_buffer_pool_test
