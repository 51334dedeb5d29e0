#include "processor/telemetry/MeterFold.h"

#include <gtest/gtest.h>

namespace meter_fold_test
{

namespace
{
using Tessel2::HeldMeterRecord;
using Tessel2::MeterSnapshotRecord;

MeterSnapshotRecord record (std::uint64_t sequence, float outputPeakDb = -20.0f, bool playing = true)
{
    MeterSnapshotRecord r;
    r.sequence = sequence;
    r.playing = playing;
    r.valid = true;
    r.output.peakHoldDb = outputPeakDb;
    r.output.channelPeakDb = { outputPeakDb, outputPeakDb - 1.0f };
    r.input.truePeakHoldDb = outputPeakDb + 0.5f;
    r.input.channelTruePeakDb = { outputPeakDb, outputPeakDb };
    r.output.integratedLufs = -14.0f - static_cast<float> (sequence);
    return r;
}

/** A record whose reductions are `g` and whose delays are `delay` + the field's index. */
MeterSnapshotRecord withReductions (std::uint64_t sequence, const std::array<float, 8>& g, float delay)
{
    auto r = record (sequence);
    r.chain.setGainReductions (g);
    r.chain.adjustedLatencyMs = delay + 0;
    r.chain.totalLatencyMs = delay + 3;
    r.chain.postSaturationLatencyMs = delay + 4;
    r.chain.truePeakLatencyMs = delay + 5;
    r.chain.truePeakSectionLatencyMs = delay + 6;
    r.chain.blockMs = delay + 7;
    return r;
}

TEST (MeterFold, APeakBetweenTwoFramesIsHeldForTheNextFrame)
{
    HeldMeterRecord held;
    held.fold (record (1, -20.0f));
    held.fold (record (2, -3.0f)); // a 3 dB peak, then quieter records before the next frame
    held.fold (record (3, -24.0f));
    ASSERT_TRUE (held.valid);
    EXPECT_EQ (held.record.output.peakHoldDb, -3.0f);
    EXPECT_EQ (held.record.output.channelPeakDb[0], -3.0f);
    EXPECT_EQ (held.record.output.channelPeakDb[1], -4.0f);
    EXPECT_EQ (held.record.input.truePeakHoldDb, -2.5f);
    EXPECT_EQ (held.record.input.channelTruePeakDb[1], -3.0f);
    // Loudness is not a peak: the newest record's.
    EXPECT_EQ (held.record.output.integratedLufs, -17.0f);
    EXPECT_EQ (held.sequence, 3u);
}

TEST (MeterFold, EachReductionKeepsTheDelayOfItsLargestValue)
{
    // Index by index: which fold holds the largest value, and the delay it came with.
    HeldMeterRecord held;
    held.fold (withReductions (1, { 0, 0, 0, 6, 1, 5, 1, 2 }, 100.0f));
    held.fold (withReductions (2, { 0, 0, 0, 2, 4, 1, 1, 9 }, 200.0f));
    const auto g = held.record.chain.gainReductions();
    EXPECT_EQ (g, (std::array<float, 8> { 0, 0, 0, 6, 4, 5, 1, 9 }));
    EXPECT_EQ (held.record.chain.totalLatencyMs, 103.0f);           // 6 from the first
    EXPECT_EQ (held.record.chain.postSaturationLatencyMs, 204.0f);  // 4 from the second
    EXPECT_EQ (held.record.chain.truePeakLatencyMs, 105.0f);        // 5 from the first
    EXPECT_EQ (held.record.chain.truePeakSectionLatencyMs, 206.0f); // a tie keeps the new one
    EXPECT_EQ (held.record.chain.blockMs, 207.0f);                  // 9 from the second
}

TEST (MeterFold, ReplacingAnyMultibandValueKeepsTheHeldMultibandDelay)
{
    struct Case
    {
        std::array<float, 3> first, second, expected;
        float expectedDelay;
    };
    const Case cases[] {
        { { 5, 0, 0 }, { 1, 2, 3 }, { 5, 2, 3 }, 10.0f }, // low held
        { { 0, 5, 0 }, { 1, 2, 3 }, { 1, 5, 3 }, 10.0f }, // mid held
        { { 0, 0, 5 }, { 1, 2, 3 }, { 1, 2, 5 }, 10.0f }, // high held
        { { 1, 1, 1 }, { 1, 2, 3 }, { 1, 2, 3 }, 20.0f }, // none held
    };
    for (const auto& c : cases)
    {
        HeldMeterRecord held;
        held.fold (withReductions (1, { c.first[0], c.first[1], c.first[2], 0, 0, 0, 0, 0 }, 10.0f));
        held.fold (withReductions (2, { c.second[0], c.second[1], c.second[2], 0, 0, 0, 0, 0 }, 20.0f));
        const auto g = held.record.chain.gainReductions();
        EXPECT_EQ ((std::array<float, 3> { g[0], g[1], g[2] }), c.expected);
        EXPECT_EQ (held.record.chain.adjustedLatencyMs, c.expectedDelay);
    }
}

TEST (MeterFold, ARecordWithTheLastFoldedSequenceAddsOnlyTheFreshMaxima)
{
    std::uint64_t last = 0;
    const auto r = withReductions (4, { 3, 3, 3, 3, 3, 3, 3, 3 }, 0.0f);
    const std::array<float, 8> none {};
    EXPECT_EQ (HeldMeterRecord::freshReductions (r, last, none), r.chain.gainReductions());
    EXPECT_EQ (last, 4u);

    // The same record again: its own reductions have counted once; only what the processor
    // accumulated since goes in.
    const std::array<float, 8> fresh { 1, 0, 0, 0, 0, 0, 7, 0 };
    EXPECT_EQ (HeldMeterRecord::freshReductions (r, last, fresh), fresh);
    EXPECT_EQ (last, 4u);

    // A newer record: its own and the maxima, whichever is larger.
    const auto next = withReductions (5, { 2, 2, 2, 2, 2, 2, 2, 2 }, 0.0f);
    EXPECT_EQ (HeldMeterRecord::freshReductions (next, last, fresh), (std::array<float, 8> { 2, 2, 2, 2, 2, 2, 7, 2 }));
}

TEST (MeterFold, AChangeOfTransportStateDiscardsTheHeldMaxima)
{
    HeldMeterRecord held;
    held.fold (record (1, -1.0f, true));
    held.fold (record (2, -30.0f, false));
    EXPECT_EQ (held.record.output.peakHoldDb, -30.0f);
    EXPECT_FALSE (held.transportPlaying);
}

TEST (MeterFold, AnOlderRecordStartsAfreshAndAnInvalidOneChangesNothing)
{
    HeldMeterRecord held;
    held.fold (record (5, -1.0f));
    held.fold (record (3, -30.0f));
    EXPECT_EQ (held.record.output.peakHoldDb, -30.0f);
    EXPECT_EQ (held.sequence, 3u);

    auto invalid = record (9, 0.0f);
    invalid.valid = false;
    held.fold (invalid);
    EXPECT_EQ (held.record.output.peakHoldDb, -30.0f);
    EXPECT_EQ (held.sequence, 3u);

    held.drop();
    held.fold (record (10, -40.0f));
    EXPECT_EQ (held.record.output.peakHoldDb, -40.0f);
}
} // namespace

} // namespace meter_fold_test
