// The gain-reduction history's memory: bounded at every host rate, and a failed allocation of
// its rings leaves an empty history that recovers with the next rate or epoch.

#include "tests/metering/GainReductionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace gain_reduction_history_memory_test
{

using namespace t2test::gr;

namespace
{
const SampleAt squeezed = [] (std::int64_t) { return plain (0.5f, 0.25f, 0.5f); };
} // namespace

TEST (GainReductionHistoryMemory, TheRingsStayNearEightyTwoMegabytesAtAnyRate)
{
    struct Case
    {
        double rate;
        int group;
        std::size_t entries;
    };
    const Case cases[] = {
        { 44100.0, 1, 1'499'656 }, { 48000.0, 1, 1'632'256 }, { 96000.0, 1, 3'264'256 },
        { 176400.0, 2, 2'999'056 }, { 192000.0, 2, 3'264'256 }, { 768000.0, 8, 3'264'256 },
    };
    auto rig = std::make_unique<Rig>();
    for (const auto& c : cases)
    {
        t2test::AllocationCounter counter;
        rig->push (makeRecord (rig->epoch.load(), c.rate, 0, 256, squeezed));
        rig->consume();
        EXPECT_EQ (rig->history.groupSize(), c.group) << c.rate;
        EXPECT_EQ (rig->history.capacity(), c.entries) << c.rate;
        EXPECT_EQ (rig->history.ringBytes(), 25 * c.entries) << c.rate;
        EXPECT_LE (rig->history.ringBytes(), 82'000'000u);
        // What the rate change allocated is the rings, nothing more of note.
        EXPECT_LE (counter.bytesAllocated(), rig->history.ringBytes() + 65536) << c.rate;
        EXPECT_DOUBLE_EQ (rig->history.sampleRate(), c.rate / c.group);
        std::printf ("[ memory   ] %.1f kHz: group %d, %zu entries, %.1f MB\n", c.rate / 1000.0, c.group, c.entries,
                     static_cast<double> (rig->history.ringBytes()) / 1.0e6);
    }
}

TEST (GainReductionHistoryMemory, RefusedRingsLeaveAnEmptyHistoryThatRecoversWithTheNextRate)
{
    auto rig = std::make_unique<Rig>();
    GainReductionSnapshot s;
    ASSERT_TRUE (rig->build (s)); // the empty history before any audio

    rig->push (makeRecord (1, 768000.0, 0, 256, squeezed));
    {
        t2test::AllocationFailure refuse (1);
        rig->consume();
        EXPECT_TRUE (refuse.happened());
    }
    EXPECT_TRUE (rig->history.allocationFailed());
    EXPECT_FALSE (rig->history.ringsAllocated());
    EXPECT_EQ (rig->history.ringBytes(), 0u);
    EXPECT_FALSE (rig->build (s)); // no snapshot, so no frame

    // More records of the same epoch and rate are discarded without another attempt.
    rig->feed (256, 256 * 20, squeezed, 768000.0);
    {
        t2test::AllocationCounter counter;
        rig->consume();
        EXPECT_EQ (counter.allocations(), 0u);
    }
    EXPECT_FALSE (rig->build (s));

    // A new rate tries again.
    rig->feed (0, 48000, squeezed, 48000.0);
    ASSERT_TRUE (rig->build (s));
    EXPECT_FALSE (rig->history.allocationFailed());
    EXPECT_EQ (rig->history.capacity(), 1'632'256u);
    EXPECT_EQ (s.endSample, 48000u);
    EXPECT_EQ (decode (s).column (s.count - 2, 3), 4.0f);
}

TEST (GainReductionHistoryMemory, AnEpochChangeAlsoRetriesRefusedRings)
{
    auto rig = std::make_unique<Rig>();
    rig->push (makeRecord (1, 768000.0, 0, 256, squeezed));
    {
        t2test::AllocationFailure refuse (1);
        rig->consume();
    }
    ASSERT_TRUE (rig->history.allocationFailed());
    rig->history.requestClear();
    rig->feed (0, 80000, squeezed, 768000.0);
    GainReductionSnapshot s;
    ASSERT_TRUE (rig->build (s));
    EXPECT_EQ (rig->history.groupSize(), 8);
    EXPECT_EQ (s.endSample, 10000u); // 80000 samples in groups of 8
    EXPECT_DOUBLE_EQ (s.sampleRate, 96000.0);
}

TEST (GainReductionHistoryMemory, AFailedSnapshotBuildIsRetriedOnTheNextRequest)
{
    auto rig = std::make_unique<Rig>();
    rig->feed (0, 10000, squeezed);
    rig->consume();
    GainReductionSnapshot s;
    bool refused = false;
    {
        // The build's first allocation (its column arrays or the payload) fails.
        t2test::AllocationFailure refuse (1);
        const auto lock = rig->history.tryLockConsumer();
        EXPECT_FALSE (rig->history.serve (s));
        refused = refuse.happened();
    }
    EXPECT_TRUE (refused);
    ASSERT_TRUE (rig->build (s));
    EXPECT_EQ (s.endSample, 10000u);
}

} // namespace gain_reduction_history_memory_test
