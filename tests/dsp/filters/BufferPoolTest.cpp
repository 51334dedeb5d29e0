/*
 * Tests a fixed set of twelve lendable two-channel buffers and the named collection of such pools
 * that a spec owns. A pool hands out handles carrying the pool's address and a buffer index; the
 * buffer is looked up through the handle, and the handle goes back to the pool afterwards. The
 * collection derives each pool's length from a time in milliseconds or from the block size, and
 * preparing the spec again resizes the pools in place. Refused requests have to leave the lending
 * state and the existing lengths unchanged.
 */
#include "dsp/filters/BufferPool.h"
#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace filters_buffer_pool_test
{

using core::dsp::BufferPool;
using core::dsp::BufferPoolCollection;

TEST (BufferPool, LendsBuffersInIndexOrderAndTheLastReturnedFirst)
{
    // The negative second argument means no length in milliseconds, so the rows are as long as the
    // first argument, here 64 samples.
    BufferPool pool (64, -1.0);
    const auto a = pool.acquire(), b = pool.acquire(), c = pool.acquire();
    EXPECT_EQ (a.index, 0u);
    EXPECT_EQ (b.index, 1u);
    EXPECT_EQ (c.index, 2u);
    EXPECT_EQ (a.pool, &pool);

    pool.release (b);
    const auto again = pool.acquire();
    // Index 3 has not been lent yet, but the buffer returned last is preferred, so 1 comes back.
    // Three of the twelve are then out, which leaves nine free.
    EXPECT_EQ (again.index, 1u);
    EXPECT_TRUE (pool.isInUse (1));
    EXPECT_EQ (pool.getFreeCount(), 9u);
}

TEST (BufferPool, BuffersAreZeroedAlignedTwoChannelRowsOfTheirOwn)
{
    BufferPool pool (100, -1.0);
    std::vector<BufferPool::Handle> handles;
    for (std::size_t i = 0; i < BufferPool::numBuffers; ++i)
        handles.push_back (pool.acquire());

    for (const auto& h : handles)
    {
        auto& buffer = pool.getBuffer (h);
        ASSERT_EQ (buffer.getNumChannels(), 2);
        ASSERT_EQ (buffer.getNumSamples(), 100);
        EXPECT_EQ (buffer.getSampleOffset(), 0);
        EXPECT_EQ (buffer.getChannelOffset(), 0);
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ (reinterpret_cast<std::uintptr_t> (buffer.getReadPointer (c)) % 32, 0u);
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ (buffer.getReadPointer (c)[i], 0.0f);
            // Each of the 24 rows gets its own value, index * 2 + channel, so that rows sharing
            // memory would overwrite one another.
            std::fill_n (buffer.getWritePointer (c), 100, static_cast<float> (h.index * 2 + static_cast<std::size_t> (c)));
        }
    }
    // Reading back waits until all rows are written; checked straight after each write, an overlap
    // with a later row would go unnoticed.
    for (const auto& h : handles)
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ (pool.getBuffer (h).getReadPointer (c)[i], static_cast<float> (h.index * 2 + static_cast<std::size_t> (c)));
}

TEST (BufferPool, AnExhaustedPoolRefusesWithoutLosingTrack)
{
    BufferPool pool (16, -1.0);
    std::vector<BufferPool::Handle> handles;
    for (std::size_t i = 0; i < BufferPool::numBuffers; ++i)
        handles.push_back (pool.acquire());

    const auto thirteenth = pool.acquire();
    EXPECT_FALSE (thirteenth.isValid());
    EXPECT_EQ (pool.getFreeCount(), 0u);

    pool.release (thirteenth); // nothing to return
    pool.release (handles[5]);
    pool.release (handles[5]); // a second return of the same buffer changes nothing
    EXPECT_EQ (pool.getFreeCount(), 1u);
    // Had the second return been counted, index 5 would be on the free list twice and two
    // borrowers would share one buffer. The next request therefore has to fail.
    EXPECT_EQ (pool.acquire().index, 5u);
    EXPECT_FALSE (pool.acquire().isValid());

    // All twelve buffers are lent again here, so accepting the foreign handle would wrongly free
    // index 3 of this pool and show up as a free count of 1.
    BufferPool other (16, -1.0);
    pool.release ({ &other, 3 }); // another pool's handle is ignored
    pool.release ({ &pool, 99 }); // as is an index beyond the pool
    EXPECT_EQ (pool.getFreeCount(), 0u);
}

TEST (BufferPool, HighWaterMarkCountsTheMostLentAtOnceUntilAResize)
{
    BufferPool pool (32, -1.0);
    std::vector<BufferPool::Handle> handles;
    for (int i = 0; i < 3; ++i)
        handles.push_back (pool.acquire());
    for (const auto& h : handles)
        pool.release (h);
    // The mark records the peak, so returning all three buffers does not lower it.
    EXPECT_EQ (pool.getHighWaterMark(), 3u);

    pool.resize (64);
    EXPECT_EQ (pool.getHighWaterMark(), 0u);
    EXPECT_EQ (pool.getLengthSamples(), 64);

    const auto lent = pool.acquire();
    pool.resize (128);
    // A resize restarts the mark from the number of buffers still lent: 0 in the resize above, 1
    // here. The lent handle stays valid and now leads to a buffer of 128 samples.
    EXPECT_EQ (pool.getHighWaterMark(), 1u);
    EXPECT_TRUE (pool.isInUse (lent.index));
    EXPECT_EQ (pool.getBuffer (lent).getNumSamples(), 128);
    // A refused length throws before anything changes, so the pool keeps its 128 samples.
    EXPECT_THROW (pool.resize (-1), std::bad_alloc);
    EXPECT_EQ (pool.getLengthSamples(), 128);
}

TEST (BufferPoolCollection, BlockPoolHoldsAtLeast256SamplesAndScalesWithTheRate)
{
    struct Case { int block; double rate; int expected; int laterBlock; double laterRate; int laterExpected; };
    // A block under 256 starts at 256 samples, and that minimum is kept as a time: 256 samples at
    // 48 kHz last 5.33 ms, which is 512 samples at 96 kHz. After a change the length is the larger
    // of the scaled minimum and the new block. For 200 at 44.1 kHz followed by 300 at 22.05 kHz
    // the minimum shrinks to 128, so the block of 300 decides.
    const Case cases[] = {
        { 128, 48000.0, 256, 128, 96000.0, 512 },   // the minimum is held in milliseconds
        { 128, 48000.0, 256, 64, 48000.0, 256 },
        { 128, 44100.0, 256, 128, 88200.0, 512 },
        { 16, 96000.0, 256, 16, 48000.0, 128 },
        { 512, 48000.0, 512, 512, 96000.0, 512 },   // from 256 on the pool follows the block size
        { 512, 48000.0, 512, 1024, 48000.0, 1024 },
        { 256, 44100.0, 256, 100, 44100.0, 100 },
        // A pool made while the block was short never ends up shorter than a later, longer block
        // at a lower rate: the block is borrowed whole.
        { 128, 48000.0, 256, 1024, 44100.0, 1024 },
        { 128, 96000.0, 256, 512, 48000.0, 512 },
        { 200, 44100.0, 256, 300, 22050.0, 300 },
        { 64, 48000.0, 256, 300, 96000.0, 512 },    // the scaled minimum still holds when longer
    };
    for (const auto& c : cases)
    {
        auto spec = std::make_shared<core::SpecWrapper> (c.block, 2, c.rate);
        auto* pool = spec->bufferPools->addBlockPool();
        ASSERT_NE (pool, nullptr);
        EXPECT_EQ (spec->bufferPools->find ("block"), pool);
        EXPECT_EQ (pool->getLengthSamples(), c.expected) << c.block << " at " << c.rate;
        EXPECT_EQ (pool->getBuffer (std::size_t { 0 }).getNumSamples(), c.expected);

        spec->prepare (c.laterBlock, 2, false, c.laterRate);
        // The pointer obtained before the change is still used, so preparing the spec must resize
        // the pool in place and not replace it.
        EXPECT_EQ (pool->getLengthSamples(), c.laterExpected) << c.laterBlock << " at " << c.laterRate;
        // Index 11 is the last of the twelve buffers, so a resize that stopped early would show
        // here.
        EXPECT_EQ (pool->getBuffer (std::size_t { 11 }).getNumSamples(), c.laterExpected);
    }
}

TEST (BufferPoolCollection, AnExistingPoolKeepsItsLength)
{
    auto spec = std::make_shared<core::SpecWrapper> (128, 2, 48000.0);
    auto* first = spec->bufferPools->addPool ("scratch", 10.0);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getLengthSamples(), 480);
    // The name alone decides: 10 ms at 48 kHz gave 480 samples, and asking for 1 ms returns the
    // same pool without shrinking it to 48.
    EXPECT_EQ (spec->bufferPools->addPool ("scratch", 1.0), first);
    EXPECT_EQ (first->getLengthSamples(), 480);
    EXPECT_EQ (spec->bufferPools->size(), 1u);
}

TEST (BufferPoolCollection, BorrowsByNameAndRefusesAMissingPool)
{
    auto spec = std::make_shared<core::SpecWrapper> (64, 2, 48000.0);
    EXPECT_EQ (spec->bufferPools->find ("block"), nullptr);
    // Borrowing does not create a pool on demand; an unknown name gives an invalid handle, which
    // callers have to check before use.
    EXPECT_FALSE (spec->bufferPools->acquire ("block").isValid());

    spec->bufferPools->addBlockPool();
    const auto handle = spec->bufferPools->acquire ("block");
    ASSERT_TRUE (handle.isValid());
    EXPECT_EQ (handle.pool, spec->bufferPools->find ("block"));
    EXPECT_EQ (handle.index, 0u);
    handle.pool->release (handle);
    EXPECT_EQ (handle.pool->getFreeCount(), 12u);
}

TEST (BufferPoolCollection, UnusableLengthsAddNoPoolAndLeaveExistingPoolsAsTheyWere)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The arguments are milliseconds, samples per millisecond and block size: 5 * 48 = 240. A time
    // of zero or less selects the block size instead.
    EXPECT_EQ (BufferPoolCollection::lengthInSamples (5.0, 48.0, 1), 240);
    EXPECT_EQ (BufferPoolCollection::lengthInSamples (0.0, 48.0, 77), 77);
    EXPECT_EQ (BufferPoolCollection::lengthInSamples (-1.0, 48.0, 77), 77);
    // A length that cannot be used gives an empty result. That covers a rate that is not finite, a
    // negative block, and 1e9 ms * 48 = 4.8e10 samples, which exceeds the range of int; the
    // largest int itself is still accepted.
    EXPECT_FALSE (BufferPoolCollection::lengthInSamples (5.0, nan, 1));
    EXPECT_FALSE (BufferPoolCollection::lengthInSamples (5.0, std::numeric_limits<double>::infinity(), 1));
    EXPECT_FALSE (BufferPoolCollection::lengthInSamples (-1.0, 48.0, -4));
    EXPECT_FALSE (BufferPoolCollection::lengthInSamples (1.0e9, 48.0, 1));
    EXPECT_EQ (BufferPoolCollection::lengthInSamples (-1.0, 48.0, std::numeric_limits<int>::max()),
               std::numeric_limits<int>::max());

    auto bad = std::make_shared<core::SpecWrapper> (-4, 2, 48000.0);
    EXPECT_EQ (bad->bufferPools->addPool ("block", -1.0), nullptr);
    EXPECT_EQ (bad->bufferPools->size(), 0u);

    // A pool whose length cannot follow a new rate keeps its buffers; the others still resize.
    auto spec = std::make_shared<core::SpecWrapper> (128, 2, 48000.0);
    auto* timed = spec->bufferPools->addPool ("timed", 2.0);
    auto* blockSized = spec->bufferPools->addPool ("sized", -1.0);
    // The 2 ms pool needs the rate and stays at 2 * 48 = 96 samples, while the block-sized pool
    // does not use it and follows the new block to 64.
    spec->prepare (64, 2, false, nan);
    EXPECT_EQ (timed->getLengthSamples(), 96);
    EXPECT_EQ (timed->getBuffer (std::size_t { 0 }).getNumSamples(), 96);
    EXPECT_EQ (blockSized->getLengthSamples(), 64);
}

} // namespace filters_buffer_pool_test
