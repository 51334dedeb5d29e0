// The chain's two limiter-analysis taps with a Normal chain's figures at 44.1 kHz: the slot
// fields they record, the rules that start a new slot, and that every slot comes back over a
// long run with the analysis thread running.

#include "chain/LimiterCaptureTaps.h"

#include "dsp/dynamics/climiter/Climiter.h"
#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"
#include "metering/PlcTelemetry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <memory>
#include <vector>

namespace limiter_capture_taps_test
{

using Tessel2::LimiterCaptureTaps;
using Tessel2::PlcTelemetry;

namespace
{
// The strict limiter's 3 ms are 132.3 samples at this rate, which the tests expect as 132.
constexpr double rate = 44100.0;
constexpr int baseBlock = 64; // a Normal chain's fixed block
// One loud-stage block is therefore 64 x 4 = 256 samples, while the final stage gets 64.
constexpr int factor = 4;     // its oversampled section

// A two-channel test signal, sine on the left and cosine on the right, so swapped channels show.
// The scale differs between the blocks of a test, so a sample read back from a slot tells which
// block it came from.
struct Block
{
    // right takes its size from left, which works because left is declared first. The table is
    // filled last, when both vectors have their final storage.
    Block (int samples, float scale) : left (static_cast<std::size_t> (samples)), right (left.size())
    {
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = scale * std::sin (0.05f * static_cast<float> (i));
            right[i] = scale * std::cos (0.07f * static_cast<float> (i));
        }
        table = { left.data(), right.data() };
    }
    core::dsp::DspBuffer view() { return { table.data(), 2, static_cast<int> (left.size()) }; }
    std::vector<float> left, right;
    std::array<float*, 2> table {};
};

/** The loud Climiter inside the oversampled section and the strict limiter, as a Normal chain
    builds them: their look-aheads are what the taps are given. */
struct NormalChainFigures
{
    // Members are built in declaration order: the specs before the limiters that use them, and the
    // meter before the strict limiter that gets its address. For the same reason an object of this
    // type should not be copied.
    NormalChainFigures()
        : oversampledSpec (std::make_shared<core::SpecWrapper> (baseBlock * factor, 2, rate * factor)),
          baseSpec (std::make_shared<core::SpecWrapper> (baseBlock, 2, rate)),
          loudLimiter (oversampledSpec, 25.0f),
          meter (baseSpec),
          strictLimiter (baseSpec, &meter)
    {
        strictLimiter.setLookAheadMs (3.0f); // a Normal chain's
    }
    std::shared_ptr<core::SpecWrapper> oversampledSpec, baseSpec;
    Brontal::Climiter<float, 2, 4> loudLimiter;
    Tessel2::correctTruePeakMeter meter;
    Brontal::StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2> strictLimiter;

    [[nodiscard]] int loudLookAhead() const { return static_cast<int> (loudLimiter.getLookAheadSamples()); }
};

// Only its address matters; it stands for the chain that a slot belongs to.
const int chainTag = 0;
} // namespace

TEST (LimiterCaptureTaps, WithoutACaptureNothingOpens)
{
    Block block (baseBlock, 0.5f);
    EXPECT_EQ (LimiterCaptureTaps::openLoudStage (nullptr, block.view(), &chainTag, 1, 100, false, false, true), -1);
    EXPECT_EQ (LimiterCaptureTaps::openFinalStage (nullptr, block.view(), &chainTag, true, 132), -1);
    // Slot 0 is a possible index, so it is the null capture alone that must turn this call and the
    // next into no-ops.
    LimiterCaptureTaps::writeLoudStageDrive (nullptr, 0, block.view());
    LimiterCaptureTaps::close (nullptr, 0, block.view());
}

TEST (LimiterCaptureTaps, NormalChainSlotsCarryTheStagesFigures)
{
    NormalChainFigures chain;
    ASSERT_EQ (chain.strictLimiter.getLookAheadSamples(), 132) << "3 ms at 44.1 kHz";
    const int lookAhead = chain.loudLimiter.getLookAheadSamples();
    ASSERT_GT (lookAhead, 0);

    PlcTelemetry plc;
    plc.prepare (rate, baseBlock);
    // Stopped before any tap runs, so the analysis thread cannot take a slot while its fields are
    // being read.
    plc.stop();
    Block loudIn (baseBlock * factor, 0.5f), driven (baseBlock * factor, 0.8f), loudOut (baseBlock * factor, 0.4f);
    Block finalIn (baseBlock, 0.9f), finalOut (baseBlock, 0.7f);

    const int loud = LimiterCaptureTaps::openLoudStage (&plc, loudIn.view(), &chainTag, factor, lookAhead, true, false, true);
    ASSERT_GE (loud, 0);
    LimiterCaptureTaps::writeLoudStageDrive (&plc, loud, driven.view());
    LimiterCaptureTaps::close (&plc, loud, loudOut.view());
    const auto& s0 = plc.getSlot (loud);
    EXPECT_EQ (s0.setIndex, 0);
    EXPECT_EQ (s0.factor, 4);
    // The delay is the look-ahead plus 6 at factor 4, two more than stressLookAhead; the Fast slot
    // at factor 1 below gets plus 4 for both.
    EXPECT_EQ (s0.delay, lookAhead + 6);
    EXPECT_EQ (s0.stressLookAhead, lookAhead + 4);
    EXPECT_EQ (s0.stressBlock, baseBlock * factor);
    EXPECT_EQ (s0.modeFlag, 0) << "not a Fast chain";
    EXPECT_TRUE (s0.gainFlag) << "\"loud_on\"";
    EXPECT_TRUE (s0.stressMark);
    EXPECT_EQ (s0.tag, &chainTag);
    EXPECT_EQ (s0.fill, baseBlock * factor);
    // The four samples show the channel layout: input from channel 0, output in 2 and 3, drive in
    // 4 and 5. Index 200 exists only because the slot took the whole 256-sample block.
    EXPECT_EQ (s0.samples.getReadPointer (0)[10], loudIn.left[10]);
    EXPECT_EQ (s0.samples.getReadPointer (3)[10], loudOut.right[10]);
    EXPECT_EQ (s0.samples.getReadPointer (4)[10], driven.left[10]);
    EXPECT_EQ (s0.samples.getReadPointer (5)[200], driven.right[200]);

    for (const bool truePeak : { true, false })
    {
        const int index = LimiterCaptureTaps::openFinalStage (&plc, finalIn.view(), &chainTag, truePeak,
                                                              chain.strictLimiter.getLookAheadSamples());
        ASSERT_GE (index, 0);
        LimiterCaptureTaps::close (&plc, index, finalOut.view());
        const auto& s1 = plc.getSlot (index);
        EXPECT_EQ (s1.setIndex, 1);
        EXPECT_EQ (s1.factor, 1);
        // With the true-peak flag the delay is the look-ahead passed in; without it the delay is
        // 2, although the same look-ahead is passed.
        EXPECT_EQ (s1.delay, truePeak ? 132 : 2);
        EXPECT_EQ (s1.stressLookAhead, 0);
        EXPECT_EQ (s1.stressBlock, 0);
        EXPECT_EQ (s1.modeFlag, 0);
        EXPECT_FALSE (s1.gainFlag);
        EXPECT_FALSE (s1.stressMark);
        EXPECT_EQ (s1.samples.getReadPointer (2)[5], finalOut.left[5]);
    }

    // The base-rate loud stage of a Fast chain: factor 1, no oversampled extra, the fast flag.
    const int fast = LimiterCaptureTaps::openLoudStage (&plc, finalIn.view(), &chainTag, 1, 128, false, true, false);
    ASSERT_GE (fast, 0);
    // 128 + 4 = 132; that this equals the strict limiter's look-ahead is chance.
    EXPECT_EQ (plc.getSlot (fast).delay, 132);
    EXPECT_EQ (plc.getSlot (fast).stressLookAhead, 132);
    EXPECT_EQ (plc.getSlot (fast).modeFlag, 1);
    EXPECT_FALSE (plc.getSlot (fast).gainFlag);
}

TEST (LimiterCaptureTaps, ChangingLoudOnOrTheEpochStartsANewSlot)
{
    NormalChainFigures chain;
    const int lookAhead = chain.loudLookAhead();
    PlcTelemetry plc;
    plc.prepare (rate, baseBlock);
    plc.stop();
    Block in (baseBlock * factor, 0.5f), out (baseBlock * factor, 0.4f);
    // One full pass of the loud stage: open, write the drive, close. The drive reuses the input,
    // as only the slot's number and fill matter here.
    const auto tap = [&] (bool loudOn) {
        const int index = LimiterCaptureTaps::openLoudStage (&plc, in.view(), &chainTag, factor, lookAhead, true, false, loudOn);
        LimiterCaptureTaps::writeLoudStageDrive (&plc, index, in.view());
        LimiterCaptureTaps::close (&plc, index, out.view());
        return index;
    };
    const int first = tap (true);
    ASSERT_GE (first, 0);
    // close ends a block, not the slot: the next open with equal figures returns the same index
    // and appends, which gives a fill of 2 x 256 = 512.
    EXPECT_EQ (tap (true), first) << "equal figures go on filling the slot";
    EXPECT_EQ (plc.getSlot (first).fill, 2 * baseBlock * factor);

    // Each slot describes one set of figures, so a changed flag must not mix its audio into the
    // older slot, whose fill stays at 512.
    const int second = tap (false);
    ASSERT_GE (second, 0);
    EXPECT_NE (second, first);
    EXPECT_FALSE (plc.getSlot (second).gainFlag);
    EXPECT_EQ (plc.getSlot (second).fill, baseBlock * factor);
    EXPECT_EQ (plc.getSlot (first).fill, 2 * baseBlock * factor) << "queued as it was";
    EXPECT_TRUE (plc.getSlot (first).gainFlag);

    // Raising the generation starts a new slot although no argument of the tap has changed.
    plc.captureGeneration.fetch_add (1);
    const int third = tap (false);
    ASSERT_GE (third, 0);
    EXPECT_NE (third, second);
    EXPECT_EQ (plc.getSlot (third).epoch, plc.captureGeneration.load());

    // The final stage's set is separate: the loud stage's slot stays open beside it.
    const int final = LimiterCaptureTaps::openFinalStage (&plc, out.view().getSubRange (0, baseBlock), &chainTag, true, 132);
    EXPECT_NE (final, third);
    EXPECT_EQ (tap (false), third);
}

TEST (LimiterCaptureTaps, OverALongRunEverySlotReturns)
{
    NormalChainFigures chain;
    const int lookAhead = chain.loudLookAhead();
    PlcTelemetry plc;
    plc.prepare (rate, baseBlock);
    Block in (baseBlock * factor, 0.5f), out (baseBlock * factor, 0.4f);
    // Blocks needed to fill a slot. It holds for both stages, since a loud slot takes four times
    // the samples from blocks four times as long.
    const int perSlotBlocks = plc.getCaptureSamples() / baseBlock;
    int lastLoud = -1, lastFinal = -1;
    std::int64_t opened = 0;
    for (int b = 0; b < 40 * perSlotBlocks; ++b)
    {
        // Changes every three slot lengths, so slots end both by filling up and by a change of
        // figures.
        const bool loudOn = (b / (3 * perSlotBlocks)) % 2 == 0;
        // The offset of 5 blocks keeps the new generation from falling on the same block as a
        // change of loudOn.
        if (b % (7 * perSlotBlocks) == 5)
            plc.captureGeneration.fetch_add (1);
        lastLoud = LimiterCaptureTaps::openLoudStage (&plc, in.view(), &chainTag, factor, lookAhead, true, false, loudOn);
        LimiterCaptureTaps::writeLoudStageDrive (&plc, lastLoud, in.view());
        LimiterCaptureTaps::close (&plc, lastLoud, out.view());
        const auto finalIn = in.view().getSubRange (0, baseBlock);
        lastFinal = LimiterCaptureTaps::openFinalStage (&plc, finalIn, &chainTag, b % 500 < 250, 132);
        LimiterCaptureTaps::close (&plc, lastFinal, out.view().getSubRange (0, baseBlock));
        // Counts the calls that got a slot, not the slots. An open may return -1 when none is
        // free, which this test accepts.
        opened += (lastLoud >= 0) + (lastFinal >= 0);
        // 64 blocks are 93 ms of audio, so the loop still runs far faster than real time.
        if (b % 64 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1)); // let the thread keep up
    }
    // The thread has to be stopped before this one drains the queue and counts, so that no slot is
    // in its hands at that moment.
    plc.stop();
    plc.drainReadySlots();
    EXPECT_GT (opened, 0);
    // A partly filled slot is still held by its stage and is neither queued nor free. Each stage
    // can hold one, so with both partly filled the free count is two below the total.
    std::size_t stillOpen = 0;
    if (lastLoud >= 0 && plc.getSlot (lastLoud).fill < factor * plc.getCaptureSamples())
        ++stillOpen;
    if (lastFinal >= 0 && plc.getSlot (lastFinal).fill < plc.getCaptureSamples())
        ++stillOpen;
    EXPECT_EQ (plc.countFreeSlotsWhileStopped() + stillOpen, static_cast<std::size_t> (plc.getSlotCount()));
}

TEST (LimiterCaptureTaps, TapsDoNotAllocate)
{
    NormalChainFigures chain;
    PlcTelemetry plc;
    plc.prepare (rate, baseBlock);
    plc.stop();
    Block in (baseBlock * factor, 0.5f);
    std::size_t allocations = 0;
    for (int round = 0; round < 10; ++round)
    {
        {
            // The inner scope ends the counter before drainReadySlots runs, and the total is read
            // just ahead of that.
            t2test::AllocationCounter counter;
            for (int b = 0; b < 20; ++b)
            {
                // b % 3 == 0 changes the flag on 13 of the 20 blocks, so the check covers queueing
                // a slot and taking a new one, not just appending.
                const int loud = LimiterCaptureTaps::openLoudStage (&plc, in.view(), &chainTag, factor, chain.loudLookAhead(), true,
                                                                    false, b % 3 == 0);
                LimiterCaptureTaps::writeLoudStageDrive (&plc, loud, in.view());
                LimiterCaptureTaps::close (&plc, loud, in.view());
                const int final = LimiterCaptureTaps::openFinalStage (&plc, in.view().getSubRange (0, baseBlock), &chainTag, true, 132);
                LimiterCaptureTaps::close (&plc, final, in.view().getSubRange (0, baseBlock));
            }
            allocations += counter.allocations();
        }
        // Hands the queued slots back between rounds, so later rounds can open slots again.
        plc.drainReadySlots(); // the analysis thread's side, not counted
    }
    EXPECT_EQ (allocations, 0u);
}

} // namespace limiter_capture_taps_test
