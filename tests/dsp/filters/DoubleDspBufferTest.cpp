/*
 * Tests a multi-channel buffer of doubles that either owns one aligned arena or is a view onto
 * rows held elsewhere. Setting the size lays the rows out in the arena, which is reused while it
 * is large enough and replaced otherwise. Copies and sub-ranges are views that share the owner's
 * samples, whereas a move hands over the arena with its row addresses unchanged. Most checks fill
 * the rows with a pattern that encodes channel and sample, then compare pointers, values and
 * allocation counts.
 */
#include "dsp/filters/DoubleDspBuffer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <utility>

namespace double_dsp_buffer_test
{

using core::dsp::DoubleDspBuffer;

namespace
{
bool isAligned32 (const void* p)
{
    return reinterpret_cast<std::uintptr_t> (p) % 32 == 0;
}

// Writes base + 100 * channel + sample, so a value tells where it came from as long as rows have
// at most 100 samples. The buffer can be const because constness covers the view and not the
// samples it points to.
void fill (const DoubleDspBuffer& buffer, double base)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.getWritePointer (c)[i] = base + 100.0 * c + i;
}

// Measured in bytes because the strides below are byte counts; the rows compared must lie in the
// same arena.
std::ptrdiff_t byteDistance (const double* from, const double* to)
{
    return reinterpret_cast<const std::byte*> (to) - reinterpret_cast<const std::byte*> (from);
}
} // namespace

TEST (DoubleDspBuffer, RowsAre32ByteAlignedAndFollowEachOtherInOneArena)
{
    struct Case { int channels, samples; std::ptrdiff_t stride; };
    // The stride is the row's bytes rounded up to a multiple of 32: 5 samples take 40 bytes and
    // get 64, 17 take 136 and get 160, and 100 take exactly 800.
    for (const auto& c : { Case { 2, 1, 32 }, Case { 3, 4, 32 }, Case { 2, 5, 64 }, Case { 4, 8, 64 },
                           Case { 2, 9, 96 }, Case { 1, 100, 800 }, Case { 5, 17, 160 } })
    {
        DoubleDspBuffer buffer;
        buffer.setSize (c.channels, c.samples, true);
        ASSERT_EQ (buffer.getNumChannels(), c.channels);
        ASSERT_EQ (buffer.getNumSamples(), c.samples);
        // Capacity counts the usable samples without the padding: 2 channels of 5 give 10,
        // although each row occupies room for 8.
        EXPECT_EQ (buffer.getCapacity(), static_cast<std::size_t> (c.channels * c.samples));
        EXPECT_EQ (buffer.getSampleOffset(), 0);
        EXPECT_EQ (buffer.getChannelOffset(), 0);
        EXPECT_GE (buffer.getArenaBytes(), DoubleDspBuffer::rowBytesNeeded (c.channels, c.samples));
        for (int ch = 0; ch < c.channels; ++ch)
        {
            EXPECT_TRUE (isAligned32 (buffer.getReadPointer (ch))) << c.samples;
            if (ch > 0)
            {
                EXPECT_EQ (byteDistance (buffer.getReadPointer (ch - 1), buffer.getReadPointer (ch)), c.stride);
            }
            for (int i = 0; i < c.samples; ++i)
                EXPECT_EQ (buffer.getReadPointer (ch)[i], 0.0);
        }
        // All rows are filled before any is read back, so a row running into its neighbour would
        // be seen.
        fill (buffer, 0.5);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.samples; ++i)
                ASSERT_EQ (buffer.getReadPointer (ch)[i], 0.5 + 100.0 * ch + i) << "rows overlap";
    }
}

TEST (DoubleDspBuffer, BadSizesThrowBadAllocAndLeaveTheBufferAsItWas)
{
    DoubleDspBuffer buffer;
    buffer.setSize (2, 16, true);
    fill (buffer, 1.0);
    const double* row = buffer.getReadPointer (1);

    // The last pair overflows a 64-bit size: a row takes about 2^34 bytes, and nearly 2^31 such
    // rows come to about 2^65.
    for (const auto& [channels, samples] : { std::pair { -1, 4 }, std::pair { 2, -1 }, std::pair { -3, -3 },
                                             std::pair { std::numeric_limits<int>::max(), std::numeric_limits<int>::max() } })
    {
        EXPECT_THROW (buffer.setSize (channels, samples), std::bad_alloc) << channels << " x " << samples;
        EXPECT_EQ (buffer.getNumChannels(), 2);
        EXPECT_EQ (buffer.getNumSamples(), 16);
        // The same row address and contents show that the old arena was neither released nor
        // rewritten before the throw.
        EXPECT_EQ (buffer.getReadPointer (1), row);
        EXPECT_EQ (buffer.getReadPointer (1)[3], 1.0 + 100.0 + 3);
    }
}

TEST (DoubleDspBuffer, EqualSizeChangesNothingEvenWhenAskedToClear)
{
    DoubleDspBuffer buffer;
    buffer.setSize (2, 10);
    fill (buffer, 3.0);
    const double* row = buffer.getReadPointer (0);

    t2test::AllocationCounter counter;
    // An unchanged size returns early and ignores the request to clear, so a caller that needs
    // zeros has to call clear() itself.
    buffer.setSize (2, 10, true);
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (buffer.getReadPointer (0), row);
    EXPECT_EQ (buffer.getReadPointer (1)[9], 3.0 + 100.0 + 9);
}

TEST (DoubleDspBuffer, ReusesItsArenaWhenLargeEnoughAndReplacesItOtherwise)
{
    DoubleDspBuffer buffer;
    buffer.setSize (4, 64);
    const double* base = buffer.getReadPointer (0);

    {
        t2test::AllocationCounter counter;
        buffer.setSize (2, 100, true); // 2 x 800 bytes fit into 4 x 512
        buffer.setSize (3, 20, true);
        // Shrinking does not give up arena space, so the original 4 x 512 = 2048 bytes are still
        // there to return to.
        buffer.setSize (4, 64);
        EXPECT_EQ (counter.allocations(), 0u);
        EXPECT_EQ (counter.deallocations(), 0u);
    }
    EXPECT_EQ (buffer.getReadPointer (0), base);
    buffer.setSize (3, 20, true);
    // The rows are packed anew for the current size: 20 samples take 160 bytes, already a multiple
    // of 32, so row 2 starts 320 bytes after row 0.
    EXPECT_EQ (byteDistance (buffer.getReadPointer (0), buffer.getReadPointer (2)), 2 * 160);
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ (buffer.getReadPointer (ch)[i], 0.0);

    // More rows than the table holds, or more bytes than the arena: a new arena, freed old one.
    {
        t2test::AllocationCounter counter;
        // Exceeds both limits at once: 8 rows against 4, and 8 * 512 = 4096 bytes against 2048.
        buffer.setSize (8, 64, true);
        EXPECT_GT (counter.allocations(), 0u);
        EXPECT_GT (counter.deallocations(), 0u);
    }
    EXPECT_EQ (buffer.getNumChannels(), 8);
    EXPECT_TRUE (isAligned32 (buffer.getReadPointer (7)));
    EXPECT_EQ (buffer.getReadPointer (7)[63], 0.0);
}

TEST (DoubleDspBuffer, CopiesAreViewsAndMovesKeepTheRows)
{
    DoubleDspBuffer owner;
    owner.setSize (3, 32, true);
    fill (owner, 0.0);

    t2test::AllocationCounter counter;
    DoubleDspBuffer view = owner;
    const auto sub = owner.getSubRange (5, 10);
    // Nested ranges add up: channels 1 and 2, samples 30 and 31. Row 1, sample 1 of this view is
    // therefore channel 2, sample 31 of the owner, which holds 231.
    const auto pair = owner.getChannelRange (1, 2).getSubRange (30, 2);
    EXPECT_EQ (counter.allocations(), 0u);

    EXPECT_FALSE (view.ownsStorage());
    EXPECT_EQ (view.getReadPointer (2), owner.getReadPointer (2));
    EXPECT_EQ (sub.getNumSamples(), 10);
    EXPECT_EQ (sub.getSampleOffset(), 5);
    EXPECT_EQ (sub.getReadPointer (0)[0], 5.0);
    EXPECT_EQ (pair.getNumChannels(), 2);
    EXPECT_EQ (pair.getChannelOffset(), 1);
    EXPECT_EQ (pair.getReadPointer (1)[1], 200.0 + 31);
    // Clearing a view writes through to the owner, and just samples 5 to 14 of each row; the
    // neighbours at 4 and 15 keep their values.
    sub.clear();
    EXPECT_EQ (owner.getReadPointer (2)[5], 0.0);
    EXPECT_EQ (owner.getReadPointer (2)[4], 204.0);
    EXPECT_EQ (owner.getReadPointer (2)[15], 215.0);

    const double* row = owner.getReadPointer (1);
    DoubleDspBuffer moved (std::move (owner));
    EXPECT_TRUE (moved.ownsStorage());
    EXPECT_EQ (moved.getReadPointer (1), row);
    // The view points at the rows and not at the buffer object, so it survives the move, but it
    // depends on the new owner keeping its arena.
    EXPECT_EQ (view.getReadPointer (1), row) << "views into moved storage stay valid";
    EXPECT_EQ (owner.getNumChannels(), 0);

    // A view into the buffer's own rows assigned to it keeps the rows alive.
    moved = moved.getSubRange (2, 4);
    // The assigned temporary owns nothing, yet the target must keep its arena, since the narrowed
    // rows still lie in it. Row 1 now starts at the former sample 2, hence 102.
    EXPECT_TRUE (moved.ownsStorage());
    EXPECT_EQ (moved.getReadPointer (1)[0], 102.0);
}

TEST (DoubleDspBuffer, ViewsOntoForeignMemory)
{
    double left[4] { 1, 2, 3, 4 };
    double right[4] { 5, 6, 7, 8 };
    double* table[2] { left, right };
    const DoubleDspBuffer view (table, 2, 4);
    EXPECT_FALSE (view.ownsStorage());
    // A view reports no capacity, as it has no arena of its own.
    EXPECT_EQ (view.getCapacity(), 0u);
    EXPECT_EQ (view.getSubRange (1, 2).getReadPointer (1)[1], 7.0);
    // Clears the second row through the table, leaving the first untouched.
    view.getChannelRange (1, 1).clear();
    EXPECT_EQ (right[3], 0.0);
    EXPECT_EQ (left[3], 4.0);

    // Without a row table the requested 2 x 4 is dropped and the view is empty, so loops over its
    // channels do nothing.
    const DoubleDspBuffer none (nullptr, 2, 4);
    EXPECT_TRUE (none.isEmpty());
    EXPECT_EQ (none.getNumChannels(), 0);
}

} // namespace double_dsp_buffer_test
