/*
 * Exercises a multichannel float buffer that can own its memory or act as a view of memory held
 * elsewhere. The helper fill() writes values that identify their channel and index, so a later
 * read shows which sample ended up where. The tests resize, slice, copy, move or combine buffers,
 * then compare samples and row addresses with what the layout must give. Saved row pointers and
 * allocation counts tell reused memory apart from a fresh block with equal contents.
 */
#include "dsp/filters/DspBuffer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace dsp_buffer_test
{

using core::dsp::DspBuffer;

namespace
{
bool isAligned32 (const void* p)
{
    return reinterpret_cast<std::uintptr_t> (p) % 32 == 0;
}

// Sample i of channel c becomes base + 100 * c + i, so values stay distinct as long as rows have
// at most 100 samples. With base 1, channel 1 sample 8 holds 109. A const reference is enough
// because constness covers the buffer object and not the samples it points to.
void fill (const DspBuffer& buffer, float base)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.getWritePointer (c)[i] = base + static_cast<float> (100 * c + i);
}
} // namespace

TEST (DspBuffer, BytesNeededCountsTheTableAndPaddedRows)
{
    struct Case { int channels, samples; std::size_t bytes; };
    // The expected size is a table of one pointer per channel rounded up to 32 bytes, plus the
    // rows, rounded up likewise. For 2 x 9, 16 bytes of 8-byte pointers become 32 and 36 bytes of
    // samples become 64, giving 32 + 2 * 64 = 160. Without channels the result is 0 whatever the
    // length, while 1 x 0 still pays 32 for its table.
    for (const auto& c : { Case { 2, 1, 96 }, Case { 2, 8, 96 }, Case { 2, 9, 160 }, Case { 0, 0, 0 },
                           Case { 0, 100, 0 }, Case { 1, 0, 32 }, Case { 3, 8, 128 }, Case { 5, 17, 64 + 5 * 96 } })
        EXPECT_EQ (DspBuffer::bytesNeeded (c.channels, c.samples), c.bytes) << c.channels << " x " << c.samples;

    EXPECT_THROW ((void) DspBuffer::bytesNeeded (-1, 4), std::bad_alloc);
    EXPECT_THROW ((void) DspBuffer::bytesNeeded (2, -1), std::bad_alloc);
    // With 64-bit sizes the rows alone just fit: INT_MAX floats pad to 2^33 bytes, and INT_MAX
    // such rows come to 2^64 - 2^33. The padded table of 2^34 bytes passes the range, so checking
    // the product alone for overflow would miss this case.
    EXPECT_THROW ((void) DspBuffer::bytesNeeded (std::numeric_limits<int>::max(), std::numeric_limits<int>::max()),
                  std::bad_alloc);
}

TEST (DspBuffer, EveryRowStartsOnA32ByteBoundaryAndRowsDoNotOverlap)
{
    for (const int samples : { 1, 7, 8, 9, 33, 100 })
    {
        DspBuffer buffer;
        buffer.setSize (3, samples);
        // Row length in bytes rounded up to a multiple of 32: 9 samples are 36 bytes, and (36 +
        // 31) / 32 * 32 is 64.
        const auto stride = (static_cast<std::size_t> (samples) * sizeof (float) + 31) / 32 * 32;
        for (int c = 0; c < 3; ++c)
        {
            EXPECT_TRUE (isAligned32 (buffer.getReadPointer (c))) << samples;
            if (c > 0)
            {
                EXPECT_EQ (reinterpret_cast<const std::byte*> (buffer.getReadPointer (c))
                               - reinterpret_cast<const std::byte*> (buffer.getReadPointer (c - 1)),
                           static_cast<std::ptrdiff_t> (stride));
            }
        }
        fill (buffer, 1.0f);
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < samples; ++i)
                ASSERT_EQ (buffer.getReadPointer (c)[i], 1.0f + static_cast<float> (100 * c + i));
    }
}

TEST (DspBuffer, GrowingFromNoSamplesGivesZeroedSamples)
{
    DspBuffer buffer;
    buffer.setSize (2, 0);
    buffer.setSize (2, 64);
    ASSERT_EQ (buffer.getNumChannels(), 2);
    ASSERT_EQ (buffer.getNumSamples(), 64);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ (buffer.getReadPointer (c)[i], 0.0f);
}

TEST (DspBuffer, KeepingContentCopiesTheOldSamplesAndZeroesTheRest)
{
    DspBuffer buffer;
    buffer.setSize (1, 50);
    fill (buffer, 1.0f);
    buffer.setSize (2, 100, true);
    for (int i = 0; i < 100; ++i)
    {
        EXPECT_EQ (buffer.getReadPointer (0)[i], i < 50 ? 1.0f + static_cast<float> (i) : 0.0f) << i;
        EXPECT_EQ (buffer.getReadPointer (1)[i], 0.0f) << i;
    }
}

TEST (DspBuffer, AvoidingReallocationReusesTheMemoryAndClearsAsAsked)
{
    DspBuffer buffer;
    buffer.setSize (2, 64);
    fill (buffer, 5.0f);
    const float* row0 = buffer.getReadPointer (0);

    {
        t2test::AllocationCounter counter;
        buffer.setSize (2, 32, false, true, true);
        EXPECT_EQ (counter.allocations(), 0u);
    }
    EXPECT_EQ (buffer.getReadPointer (0), row0);
    EXPECT_EQ (buffer.getNumSamples(), 32);
    // Reading up to 64 goes past the visible 32 samples, which works because the memory is still
    // laid out for 64. Clearing must stop at the visible end, so channel 1 sample 40 still reads 5
    // + 100 + 40 = 145.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ (buffer.getReadPointer (c)[i], i < 32 ? 0.0f : 5.0f + static_cast<float> (100 * c + i));

    // Shown as (2, 32) while laid out for (2, 64): growing back keeps 0..31 and zeroes 32..63.
    fill (buffer.getSubRange (0, 32), 7.0f);
    // Puts a stale value beyond the visible 32 samples. Growing back must zero it, because keeping
    // content covers just what was visible before the call.
    buffer.getWritePointer (0)[40] = 9.0f;
    buffer.setSize (2, 64, true, true, true);
    EXPECT_EQ (buffer.getReadPointer (0), row0);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ (buffer.getReadPointer (c)[i], i < 32 ? 7.0f + static_cast<float> (100 * c + i) : 0.0f);

    // Beyond the layout, or without the flag, it allocates afresh.
    buffer.setSize (3, 64, true, false, true);
    // The old block has to live until its samples are copied, so the new row cannot share its
    // address.
    EXPECT_NE (buffer.getReadPointer (0), row0);
    EXPECT_EQ (buffer.getReadPointer (0)[5], 12.0f);
    EXPECT_EQ (buffer.getAllocatedChannels(), 3);
}

TEST (DspBuffer, EqualSizesChangeNothingAndNegativeSizesThrow)
{
    DspBuffer buffer;
    buffer.setSize (2, 16);
    fill (buffer, 3.0f);
    const float* row0 = buffer.getReadPointer (0);
    // The size is unchanged, so even a request to clear without reuse leaves samples and address
    // alone.
    buffer.setSize (2, 16, false, true, false);
    EXPECT_EQ (buffer.getReadPointer (0), row0);
    EXPECT_EQ (buffer.getReadPointer (1)[2], 105.0f);

    EXPECT_THROW (buffer.setSize (-1, 16), std::bad_alloc);
    EXPECT_THROW (buffer.setSize (2, -16), std::bad_alloc);
    EXPECT_EQ (buffer.getNumSamples(), 16);
    EXPECT_EQ (buffer.getReadPointer (1)[2], 105.0f);
}

TEST (DspBuffer, SubRangeViewSeesAndClearsExactlyItsSamples)
{
    DspBuffer buffer;
    buffer.setSize (2, 64);
    fill (buffer, 1.0f);

    const DspBuffer view = buffer.getSubRange (10, 10);
    EXPECT_EQ (view.getNumSamples(), 10);
    EXPECT_EQ (view.getSampleOffset(), 10);
    EXPECT_EQ (view.getNumChannels(), 2);
    EXPECT_FALSE (view.ownsStorage());
    EXPECT_EQ (view.getReadPointer (1), buffer.getReadPointer (1) + 10);

    view.clear();
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ (buffer.getReadPointer (c)[i], (i >= 10 && i < 20) ? 0.0f : 1.0f + static_cast<float> (100 * c + i));

    // Offsets add up from the owner and not from the view sliced last: 10 + 3 = 13.
    const DspBuffer nested = view.getSubRange (3, 4).getChannelRange (1, 1);
    EXPECT_EQ (nested.getSampleOffset(), 13);
    EXPECT_EQ (nested.getChannelOffset(), 1);
    EXPECT_EQ (nested.getReadPointer (0), buffer.getReadPointer (1) + 13);
}

TEST (DspBuffer, ElementWiseOperationsMatchAPlainLoopAtEveryLengthAndOffset)
{
    for (const int offset : { 0, 1, 3 })
    {
        // Lengths around 4 and 8 reach both the body and the tail of a loop that works in groups,
        // and offsets 1 and 3 start rows off the 32-byte boundary. The furthest window ends at 3 +
        // 33 = 36, leaving four samples of 40 to reveal a write past the end.
        for (const int length : { 1, 2, 3, 4, 5, 7, 8, 33 })
        {
            DspBuffer a, b, out;
            a.setSize (2, 40);
            b.setSize (2, 40);
            out.setSize (2, 40);
            fill (a, 0.5f);
            fill (b, -2.25f);
            const auto av = a.getSubRange (offset, length), bv = b.getSubRange (offset, length);
            const auto ov = out.getSubRange (offset, length);

            const auto check = [&] (auto expected, const char* what) {
                for (int c = 0; c < 2; ++c)
                {
                    for (int i = 0; i < 40; ++i)
                    {
                        const bool inside = i >= offset && i < offset + length;
                        const float x = a.getReadPointer (c)[i], y = b.getReadPointer (c)[i];
                        // Exact comparison holds because the inputs are small multiples of a
                        // quarter, so nothing is rounded; the largest product is 135.5 * 132.75 =
                        // 17987.625. Outside the window, out must keep its initial zeros.
                        EXPECT_EQ (out.getReadPointer (c)[i], inside ? expected (x, y) : 0.0f)
                            << what << " offset " << offset << " length " << length << " at " << c << "/" << i;
                    }
                }
            };

            ov.setToSum (av, bv);
            check ([] (float x, float y) { return x + y; }, "sum");
            ov.setToSumWithGain (av, bv, 0.75f);
            check ([] (float x, float y) { return x + y * 0.75f; }, "sum with gain");
            ov.setToProduct (av, bv);
            check ([] (float x, float y) { return x * y; }, "product");
        }
    }
}

TEST (DspBuffer, SumWithGainCopiesWithGainZeroAndAddsInPlace)
{
    DspBuffer a, b, out;
    for (auto* buffer : { &a, &b, &out })
        buffer->setSize (2, 13);
    fill (a, 1.0f);
    fill (b, 1000.0f);
    fill (out, -50.0f);

    out.setToSumWithGain (a, b, 0.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 13; ++i)
            EXPECT_EQ (out.getReadPointer (c)[i], a.getReadPointer (c)[i]);

    a.setToSumWithGain (a, b, 1.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 13; ++i)
            EXPECT_EQ (a.getReadPointer (c)[i], 1001.0f + 2.0f * static_cast<float> (100 * c + i));
}

TEST (DspBuffer, AllocateFromCarvesAlignedViewsAndRefusesBeyondTheArena)
{
    DspBuffer arena;
    arena.reserveStorage (2 * DspBuffer::bytesNeeded (2, 9));
    EXPECT_EQ (arena.getCapacityBytes(), 320u);

    const auto first = DspBuffer::allocateFrom (arena, 2, 9);
    const auto second = DspBuffer::allocateFrom (arena, 2, 9);
    EXPECT_EQ (arena.getUsedBytes(), 320u);
    for (const auto* view : { &first, &second })
    {
        ASSERT_EQ (view->getNumChannels(), 2);
        ASSERT_EQ (view->getNumSamples(), 9);
        EXPECT_FALSE (view->ownsStorage());
        EXPECT_TRUE (isAligned32 (view->getReadPointer (0)));
        EXPECT_TRUE (isAligned32 (view->getReadPointer (1)));
    }
    fill (first, 1.0f);
    fill (second, 2.0f);
    EXPECT_EQ (first.getReadPointer (1)[8], 109.0f);
    EXPECT_EQ (second.getReadPointer (0)[0], 2.0f);

    // A view with no channels takes no room; one beyond the arena is refused and costs nothing.
    const auto none = DspBuffer::allocateFrom (arena, 0, 5);
    EXPECT_EQ (none.getNumChannels(), 0);
    // Even one sample needs 64 bytes, 32 for the table and 32 for the row, and none are left.
    // Refusal shows as an empty view and not as an exception, so callers must check the size.
    const auto refused = DspBuffer::allocateFrom (arena, 1, 1);
    EXPECT_EQ (refused.getNumChannels(), 0);
    EXPECT_EQ (refused.getNumSamples(), 0);
    EXPECT_EQ (arena.getUsedBytes(), 320u);
    EXPECT_EQ (first.getReadPointer (1)[8], 109.0f);
}

TEST (DspBuffer, ImpossibleArenaRequestsThrow)
{
    DspBuffer arena;
    // Rounding this size up to 32 by first adding 31 would wrap to 0 and look like an empty
    // request.
    EXPECT_THROW (arena.reserveStorage (std::numeric_limits<std::size_t>::max() - 30), std::bad_alloc);
    EXPECT_EQ (arena.getCapacityBytes(), 0u);
}

TEST (DspBuffer, CopiesAreViewsAndMovesKeepTheStorage)
{
    DspBuffer owner;
    owner.setSize (2, 16);
    fill (owner, 1.0f);
    const float* row1 = owner.getReadPointer (1);

    {
        t2test::AllocationCounter counter;
        DspBuffer view = owner;
        EXPECT_FALSE (view.ownsStorage());
        EXPECT_EQ (view.getReadPointer (1), row1);
        view.getWritePointer (1)[3] = -1.0f;
        EXPECT_EQ (counter.allocations(), 0u);
    }
    EXPECT_EQ (owner.getReadPointer (1)[3], -1.0f);

    DspBuffer moved = std::move (owner);
    EXPECT_TRUE (moved.ownsStorage());
    EXPECT_EQ (moved.getReadPointer (1), row1);
    EXPECT_EQ (owner.getNumChannels(), 0);

    std::vector<DspBuffer> owners (1);
    owners[0] = std::move (moved);
    // Growing past the capacity moves the elements just when the move constructor is noexcept.
    // Otherwise std::vector would copy them, and a copy is a view whose storage dies with the old
    // element.
    owners.resize (40); // relocates the owner: its views into the storage must survive
    EXPECT_EQ (owners[0].getReadPointer (1), row1);
    EXPECT_EQ (owners[0].getReadPointer (1)[4], 105.0f);
}

TEST (DspBuffer, AssigningAViewOfItsOwnStorageKeepsThatStorageAlive)
{
    DspBuffer buffer;
    buffer.setSize (2, 16);
    fill (buffer, 1.0f);
    // The right-hand side points into storage the target itself owns, so freeing that storage
    // during the assignment would leave the rows dangling. Sample 0 is now the former sample 4.
    buffer = buffer.getSubRange (4, 8);
    EXPECT_EQ (buffer.getNumSamples(), 8);
    EXPECT_EQ (buffer.getReadPointer (1)[0], 105.0f);
    buffer.getWritePointer (0)[7] = 3.0f;

    // The next size change allocates afresh rather than reusing through the moved view.
    buffer.setSize (2, 4, true, false, true);
    // The kept samples now start a fresh layout: channel 1 sample 3 is the former sample 7, 1 +
    // 100 + 7 = 108.
    EXPECT_EQ (buffer.getSampleOffset(), 0);
    EXPECT_EQ (buffer.getReadPointer (0)[0], 5.0f);
    EXPECT_EQ (buffer.getReadPointer (1)[3], 108.0f);
}

TEST (DspBuffer, ViewOntoForeignMemory)
{
    std::vector<float> left (8, 1.0f), right (8, 2.0f);
    float* table[] = { left.data(), right.data() };
    const DspBuffer view (table, 2, 8);
    EXPECT_FALSE (view.ownsStorage());
    // Clears samples 2 to 4 of both channels, so their neighbours 1 and 5 must stay. The vectors
    // own the memory and have to outlive the view.
    view.getSubRange (2, 3).clear();
    EXPECT_EQ (left[1], 1.0f);
    EXPECT_EQ (left[2], 0.0f);
    EXPECT_EQ (right[4], 0.0f);
    EXPECT_EQ (right[5], 2.0f);
}

} // namespace dsp_buffer_test
