// The replaced allocator's bytes held and their peak, which the beat model's memory test relies
// on: usable sizes counted on both sides, the peak taken from the counter's start.

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace heap_peak_counter_test
{

TEST (HeapPeakCounter, FollowsTheBytesHeldAndTheirPeak)
{
    constexpr std::int64_t mebibyte = 1 << 20;
    auto before = std::make_unique<char[]> (4 * mebibyte); // held before the counter: not counted
    t2test::AllocationCounter counter;
    EXPECT_EQ (counter.peakBytesHeld(), 0);
    {
        auto a = std::make_unique<char[]> (mebibyte);
        auto b = std::make_unique<char[]> (2 * mebibyte);
        EXPECT_GE (counter.bytesHeld(), 3 * mebibyte);
        a.reset();
        auto c = std::make_unique<char[]> (mebibyte / 2);
        EXPECT_LT (counter.bytesHeld(), 3 * mebibyte);
    }
    EXPECT_EQ (counter.bytesHeld(), 0);
    EXPECT_GE (counter.peakBytesHeld(), 3 * mebibyte);
    EXPECT_LT (counter.peakBytesHeld(), 3 * mebibyte + 64 * 1024);

    before.reset(); // freed while counting: held goes below the start
    EXPECT_LE (counter.bytesHeld(), -4 * mebibyte);
}

} // namespace heap_peak_counter_test
