// The audio side of the spectrum hand-off: slot sizes by rate, refused pairs, lost blocks and the
// switch generation that keeps a pair begun before a disable and an enable out of the analysis.

#include "metering/SpectrumSlotHandoff.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace spectrum_slot_handoff_test
{

namespace
{
using Tessel2::SpectrumSlotHandoff;

struct Block
{
    std::vector<float> l, r;
    float* table[2];
    explicit Block (int n, float value = 0.25f) : l (static_cast<std::size_t> (n), value), r (static_cast<std::size_t> (n), -value), table { l.data(), r.data() } {}
    [[nodiscard]] core::dsp::DspBuffer view() { return { table, 2, static_cast<int> (l.size()) }; }
};

int readyCount (SpectrumSlotHandoff& h)
{
    int count = 0;
    for (int index = 0; h.takeReady (index); ++count)
        h.release (index);
    return count;
}
} // namespace

TEST (SpectrumSlotHandoff, SlotCapacityIsTenMillisecondsAsAPowerOfTwo)
{
    const std::pair<double, int> table[] = { { 22050.0, 256 }, { 44100.0, 512 }, { 48000.0, 512 }, { 96000.0, 1024 },
                                             { 192000.0, 2048 }, { 384000.0, 4096 }, { 768000.0, 4096 }, { 0.0, 512 } };
    for (const auto& [rate, capacity] : table)
        EXPECT_EQ (SpectrumSlotHandoff::slotCapacityFor (rate), capacity) << rate;
}

TEST (SpectrumSlotHandoff, RefusedPairsDropTheOpenSlot)
{
    std::atomic<std::uint64_t> generation { 0 };
    SpectrumSlotHandoff h;
    h.prepare (256, 48000.0, &generation);
    Block a (100), longer (300), other (99);

    // Start a slot, then a first view longer than the block size.
    h.stage (a.view(), nullptr, true);
    h.complete (a.view(), 0, true);
    EXPECT_EQ (h.getDroppedMask(), 0u);
    h.stage (longer.view(), nullptr, true);
    EXPECT_NE (h.getDroppedMask(), 0u);
    EXPECT_EQ (h.reclaimDropped(), 1);

    // A second view of another length.
    h.stage (a.view(), nullptr, true);
    h.complete (a.view(), 0, true);
    h.stage (a.view(), nullptr, true);
    h.complete (other.view(), 0, true);
    EXPECT_EQ (h.reclaimDropped(), 1);
    EXPECT_TRUE (h.takeOverflow());
    EXPECT_EQ (h.getCapturedSamples(), 200u) << "the refused pairs were not counted";
}

TEST (SpectrumSlotHandoff, ADisableAndAnEnableBetweenTwoBlocksDiscardTheSlotBegunBefore)
{
    std::atomic<std::uint64_t> generation { 0 };
    SpectrumSlotHandoff h;
    h.prepare (512, 48000.0, &generation);
    Block a (300);
    h.stage (a.view(), nullptr, true);
    h.complete (a.view(), 0, true);
    (void) h.takeOverflow();

    generation += 2; // off and on again, with no block between
    h.stage (a.view(), nullptr, true);
    EXPECT_EQ (h.reclaimDropped(), 1);
    EXPECT_TRUE (h.takeOverflow());
    h.complete (a.view(), 0, true);
    h.stage (a.view(), nullptr, true);
    h.complete (a.view(), 0, true);
    // 600 samples since the switch: one full slot, begun after it.
    int index = -1;
    ASSERT_TRUE (h.takeReady (index));
    EXPECT_EQ (h.slot (index).endPosition, 300u + 512u);

    // A switch between the staging and its completion drops the pair.
    h.stage (a.view(), nullptr, true);
    generation += 1;
    h.complete (a.view(), 0, true);
    EXPECT_EQ (h.getCapturedSamples(), 900u);
    EXPECT_EQ (h.reclaimDropped(), 1);
}

TEST (SpectrumSlotHandoff, AnEmptyFreeQueueLosesTheRestAndRaisesTheOverflow)
{
    SpectrumSlotHandoff h;
    h.prepare (512, 48000.0);
    Block a (512);
    for (int i = 0; i < SpectrumSlotHandoff::numSlots; ++i)
    {
        h.stage (a.view(), nullptr, true);
        h.complete (a.view(), 0, true);
    }
    EXPECT_FALSE (h.takeOverflow());
    h.stage (a.view(), nullptr, true);
    h.complete (a.view(), 0, true);
    EXPECT_TRUE (h.takeOverflow());
    EXPECT_EQ (h.releaseAllReady(), SpectrumSlotHandoff::numSlots);
    EXPECT_EQ (readyCount (h), 0);
}

TEST (SpectrumSlotHandoff, StagingAndCompletingAllocateNothing)
{
    std::atomic<std::uint64_t> generation { 0 };
    SpectrumSlotHandoff h;
    h.prepare (512, 96000.0, &generation);
    Block a (480);
    t2test::AllocationCounter counter;
    for (int i = 0; i < 300; ++i)
    {
        if (i % 50 == 0)
            ++generation;
        h.stage (a.view(), &h, true);
        h.complete (a.view(), i / 100, true);
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace spectrum_slot_handoff_test
