// The first edition's telemetry sink: the meter index table, the gain rings the engine's stages
// write, the saturation capture hand-off, display records and the held true-peak readouts; none
// of it allocates.

#include "metering/LegacyTelemetry.h"

#include "dsp/filters/SpecWrapper.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace legacy_telemetry_sink_test
{

namespace
{
using Tessel2::GainReductionCapture;
using Tessel2::LegacyTelemetry;

// At 48 samples per millisecond, a delay given in milliseconds turns into whole ring entries, such
// as 0.125 ms into 6.
constexpr double rate = 48000.0;
// The block size the sinks are prepared for. A test may start the history with a shorter block,
// and that length then decides which gains count.
constexpr int blockSize = 64;

// Gives each test a sink of its own, prepared for two channels, whose history captures nothing
// until the test calls history.start.
std::unique_ptr<LegacyTelemetry> makeSink()
{
    auto sink = std::make_unique<LegacyTelemetry> (std::make_shared<core::SpecWrapper> (blockSize, 2, rate));
    sink->prepare();
    return sink;
}

/** Channel-major gains as a view. */
struct Gains
{
    // Owns the samples that the table's pointers refer to, so the channels must not be resized
    // after construction.
    std::vector<std::vector<float>> data;
    std::vector<float*> table;
    explicit Gains (std::vector<std::vector<float>> channels) : data (std::move (channels))
    {
        // The loop goes by reference so that the pointers lead into the member's channels and not
        // into copies that die with each turn.
        for (auto& c : data)
            table.push_back (c.data());
    }
    // The length is taken from the first channel, so there must be at least one and the others
    // must be as long.
    [[nodiscard]] core::dsp::DspBuffer view() { return { table.data(), static_cast<int> (table.size()), static_cast<int> (data[0].size()) }; }
};

// Reads through the history's own index mapping, so tests never handle raw ring positions. Offset
// 0 is where the first gain of a block without delay lands.
float ring (const LegacyTelemetry& t, int trace, std::int64_t offset)
{
    return t.history.gainHistories[static_cast<std::size_t> (trace)][t.history.ringIndex (offset)];
}

// Counts the calls of the capture hand-off and keeps what they were given, with a slot number that
// the test chooses.
class RecordingSaturationSink final : public Tessel2::SaturationResidualTelemetrySink
{
public:
    // A negative value makes acquireSlot report failure; the default 3 lets a capture go ahead.
    std::int32_t slotToGive = 3;
    int acquired = 0, committed = 0, abandoned = 0;
    std::int32_t lastCommitted = -1;
    const void* lastTag = nullptr;
    bool lastLegacy = false;

    std::int32_t acquireSlot (const core::dsp::DspBuffer&, int, const void* tag, bool legacy, bool) noexcept override
    {
        ++acquired;
        lastTag = tag;
        lastLegacy = legacy;
        return slotToGive;
    }
    void commitSlot (std::int32_t slot, const core::dsp::DspBuffer&) noexcept override
    {
        ++committed;
        lastCommitted = slot;
    }
    void commitDelayedSlot (std::int32_t, const core::dsp::DspBuffer&) noexcept override {}
    void abandonSlot (std::int32_t) noexcept override { ++abandoned; }
};
} // namespace

TEST (LegacyTelemetrySink, MeterValuesFollowTheIndexTable)
{
    struct Call
    {
        int index;
        float value, delayMs;
    };
    auto t = makeSink();
    const Call calls[] = { { 1, 1.0f, 2.0f }, { 1, 1.5f, 2.5f }, { 2, 2.0f, 3.0f }, { 3, 3.0f, 4.0f }, { 0, 4.0f, 5.0f },
                           { 0, 4.5f, 5.5f }, { 4, 1.0f, 6.0f }, { 5, 2.0f, 6.5f }, { 6, 0.5f, 7.0f }, { 7, 0.25f, 7.5f },
                           { 8, 3.0f, 8.0f }, { 8, 1.0f, 8.5f }, { 9, 50.0f, 50.0f }, { -1, 60.0f, 60.0f }, { 100, 70.0f, 70.0f } };
    // The order of the calls matters, as a later one may replace, add to or be compared with an
    // earlier one. Indices 4 and 5 give 1 + 2 = 3, and 6 and 7 give 0.5 + 0.25 = 0.75. Indices 9,
    // -1 and 100 lie outside the table, and their conspicuous values must turn up in no field.
    for (const auto& c : calls)
        t->setMeterValue (c.index, c.value, c.delayMs);
    const auto& f = t->chainFields;
    EXPECT_EQ (f.gainReduction0, 1.5f) << "replaced";
    EXPECT_EQ (f.gainReduction1, 2.0f);
    EXPECT_EQ (f.gainReduction2, 3.0f);
    // Index 3 was the last of the three bands to be set, so its 4 ms replaces the 2.5 and 3 ms
    // before it.
    EXPECT_EQ (f.adjustedLatencyMs, 4.0f) << "one delay shared by the three bands";
    EXPECT_EQ (f.gainReduction3, 4.5f);
    EXPECT_EQ (f.totalLatencyMs, 5.5f);
    EXPECT_EQ (f.gainReduction4, 0.0f) << "body is never set here";
    EXPECT_EQ (f.postSaturationLatencyMs, 0.0f);
    EXPECT_EQ (f.gainReduction5, 3.0f) << "4 and 5 summed";
    EXPECT_EQ (f.truePeakLatencyMs, 6.5f);
    EXPECT_EQ (f.gainReduction6, 0.75f) << "6 and 7 summed";
    EXPECT_EQ (f.truePeakSectionLatencyMs, 7.5f);
    EXPECT_EQ (f.gainReduction7, 3.0f) << "the largest";
    // Only the gain keeps the largest value: the second call's 1.0 loses to 3.0, yet its delay
    // replaces 8.0.
    EXPECT_EQ (f.blockMs, 8.5f);
}

TEST (LegacyTelemetrySink, StageGainsNeedTheBlocksLength)
{
    auto t = makeSink();
    // The view has the length used further down, so here only the missing start keeps it out of
    // the ring.
    Gains wrong ({ std::vector<float> (32, 0.5f) });
    t->writeStageGain (wrong.view(), 0);
    EXPECT_EQ (ring (*t, GainReductionCapture::inputGainTrace, 0), 1.0f) << "inactive";

    // Starting sets the block length to 32, which a stage's gains must match exactly.
    t->history.start (true, 32);
    ASSERT_TRUE (t->history.active);
    Gains other ({ std::vector<float> (31, 0.5f) });
    t->writeStageGain (other.view(), 0);
    EXPECT_EQ (ring (*t, GainReductionCapture::inputGainTrace, 0), 1.0f) << "another length is ignored";

    std::vector<float> g (32, 0.5f);
    // The bad values sit at samples 1 and 2, so with an offset of 5 they are looked for at entries
    // 6 and 7.
    g[1] = std::numeric_limits<float>::quiet_NaN();
    g[2] = -0.25f;
    Gains right ({ g });
    t->writeStageGain (right.view(), 5);
    // The entry just before the offset keeps its unity value.
    EXPECT_EQ (ring (*t, GainReductionCapture::inputGainTrace, 4), 1.0f);
    EXPECT_EQ (ring (*t, GainReductionCapture::inputGainTrace, 5), 0.5f);
    EXPECT_EQ (ring (*t, GainReductionCapture::inputGainTrace, 6), 1.0f) << "not finite: 1";
    EXPECT_EQ (ring (*t, GainReductionCapture::inputGainTrace, 7), 0.0f) << "not above 0: 0";
    // Sample 31 lands at 5 + 31 = 36: the offset shifts the whole block and cuts nothing off its
    // end.
    EXPECT_EQ (ring (*t, GainReductionCapture::inputGainTrace, 36), 0.5f);
}

TEST (LegacyTelemetrySink, GainsCombineByTheLargerEffectAndMakeBadValuesSafe)
{
    auto t = makeSink();
    // A block of 8 is shorter than the 10 samples passed below, so the trailing 0.1 gains must
    // leave no trace.
    t->history.start (true, 8);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two channels, 10 samples: only the block's 8 count.
    Gains g ({ { 0.5f, 1.0f, nan, 0.0f, 2.0f, 1.0f, 0.8f, 1.0f, 0.1f, 0.1f },
               { 1.5f, 1.0f, 1.0f, 1.0f, 1.0f, 0.25f, 1.25f, 1.0f, 0.1f, 0.1f } });
    t->recordGain (g.view());
    // The effect is a matter of ratio, not of difference: 0.5 halves and so outweighs 1.5. For the
    // reciprocal pair 0.8 and 1.25 the cut is expected, though 1.25 lies further from 1. A NaN
    // counts as 1, and a zero is raised to 1.0e-5.
    const float combined[] = { 0.5f, 1.0f, 1.0f, 1.0e-5f, 2.0f, 0.25f, 0.8f, 1.0f, 1.0f, 1.0f };
    // The limiter trace takes the smaller channel gain. It differs from the combined one only at
    // sample 4, where 2.0 and 1.0 give 1.0 instead of the boost.
    const float minimum[] = { 0.5f, 1.0f, 1.0f, 1.0e-5f, 1.0f, 0.25f, 0.8f, 1.0f, 1.0f, 1.0f };
    // Runs past the block's 8 entries to show that the last two are still at unity.
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_FLOAT_EQ (ring (*t, GainReductionCapture::combinedTrace, i), combined[i]) << i;
        EXPECT_FLOAT_EQ (ring (*t, GainReductionCapture::limiterTrace, i), minimum[i]) << i;
    }
}

TEST (LegacyTelemetrySink, DecimatedGainsTakeOneEntryPerFactorAtTheirDelay)
{
    auto t = makeSink();
    t->history.start (true, 3);
    // Factor 4 over 14 samples: four steps, of which the block's 3 count. Delay 0.125 ms = 6.
    Gains g ({ { 0.5f, 1.5f, 1.0f, 1.0f, 0.5f, 2.5f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.3f, 0.3f } });
    // The delay of 6 entries puts the steps of four samples at entries 6, 7 and 8. The fourth
    // step, the two samples of 0.3, would land at entry 9 and is dropped.
    t->recordDecimatedGain (g.view(), 4, 0.125f);
    // Nothing is written ahead of the delay.
    EXPECT_FLOAT_EQ (ring (*t, GainReductionCapture::combinedTrace, 5), 1.0f);
    EXPECT_FLOAT_EQ (ring (*t, GainReductionCapture::combinedTrace, 6), 0.5f) << "0.5 and 1.5 cut by 0.5";
    EXPECT_FLOAT_EQ (ring (*t, GainReductionCapture::combinedTrace, 7), 2.5f) << "0.5 and 2.5 boost by 2.5";
    EXPECT_FLOAT_EQ (ring (*t, GainReductionCapture::combinedTrace, 8), 1.0f);
    EXPECT_FLOAT_EQ (ring (*t, GainReductionCapture::combinedTrace, 9), 1.0f) << "beyond the block's length";
}

TEST (LegacyTelemetrySink, GainScratchIsUnityWhileCapturingAndEmptyOtherwise)
{
    auto t = makeSink();
    EXPECT_EQ (t->gainScratch (2, 16).getNumSamples(), 0) << "not capturing";
    t->history.start (true, 16);
    // Eight blocks, 512 samples, is the longest view granted here; one sample more is refused
    // below.
    auto view = t->gainScratch (2, 8 * blockSize);
    ASSERT_EQ (view.getNumChannels(), 2);
    ASSERT_EQ (view.getNumSamples(), 8 * blockSize);
    // Leaves a mark in the scratch, so that the next request has to restore unity and not merely
    // hand the same memory out again.
    view.getWritePointer (1)[3] = 0.25f;
    view = t->gainScratch (2, 8 * blockSize);
    EXPECT_EQ (view.getReadPointer (1)[3], 1.0f);
    EXPECT_EQ (t->gainScratch (2, 8 * blockSize + 1).getNumSamples(), 0) << "larger than the buffer";
    // The sink was made for two channels, so a third is refused even at a short length.
    EXPECT_EQ (t->gainScratch (3, 16).getNumSamples(), 0);
}

TEST (LegacyTelemetrySink, SaturationCaptureNeedsASuccessfulBegin)
{
    auto t = makeSink();
    RecordingSaturationSink sat;
    std::vector<float> x (16, 0.1f);
    float* table[1] = { x.data() };
    const core::dsp::DspBuffer block (table, 1, 16);

    // Ending must be harmless both before a sink is attached and, as next, with a sink but no slot
    // held.
    t->endSaturationCapture (block);
    t->saturationSink = &sat;
    t->endSaturationCapture (block);
    EXPECT_EQ (sat.committed, 0) << "no begin";

    int tag = 0;
    t->saturationTag = &tag;
    // The sink now refuses a slot, so the end that follows has nothing to commit.
    sat.slotToGive = -1;
    t->beginSaturationCapture (block, 2, true);
    t->endSaturationCapture (block);
    EXPECT_EQ (sat.committed, 0) << "a failed begin";

    sat.slotToGive = 7;
    t->beginSaturationCapture (block, 2, true);
    // The tag is handed on as the same pointer; its target plays no part.
    EXPECT_EQ (sat.lastTag, &tag);
    EXPECT_TRUE (sat.lastLegacy);
    t->endSaturationCapture (block);
    EXPECT_EQ (sat.committed, 1);
    EXPECT_EQ (sat.lastCommitted, 7);
    // The commit gives up the slot, which is why a second end commits nothing.
    EXPECT_EQ (t->saturationSlot, -1);
    t->endSaturationCapture (block);
    EXPECT_EQ (sat.committed, 1);
}

TEST (LegacyTelemetrySink, TruePeakReadoutsHoldUntilAnInvalidRecord)
{
    auto t = makeSink();
    Tessel2::TruePeakReadouts r;
    r.active = true;
    r.inputPeakDb = -3.0f;
    r.outputPeakDb = -1.0f;
    r.outputTruePeakDb = -0.5f;
    r.limiterReadouts = { -2.0f, 0.1f, 0.2f, 0.9f };
    t->setTruePeakReadouts (r);
    // The second record lowers the peak and raises the true peak. The held peak therefore stays at
    // -1 while peakDb follows to -6, and heldReductionDb moves up from -0.5 to 0.25.
    r.outputPeakDb = -6.0f;
    r.outputTruePeakDb = 0.25f;
    t->setTruePeakReadouts (r);
    EXPECT_TRUE (t->truePeakReadoutsActive);
    EXPECT_EQ (t->truePeakReadouts.heldPeakDb, -1.0f);
    EXPECT_EQ (t->truePeakReadouts.heldReductionDb, 0.25f);
    EXPECT_EQ (t->truePeakReadouts.peakDb, -6.0f);
    EXPECT_EQ (t->truePeakReadouts.inputPeakDb, -3.0f);
    EXPECT_EQ (t->truePeakReadouts.limiterReadouts[0], -2.0f);

    // An inactive record drops both held values to -100 dB, so a later hold does not start from
    // the old maximum.
    r.active = false;
    t->setTruePeakReadouts (r);
    EXPECT_EQ (t->truePeakReadouts.heldPeakDb, -100.0f);
    EXPECT_EQ (t->truePeakReadouts.heldReductionDb, -100.0f);
    EXPECT_EQ (t->truePeakReadouts.peakDb, -6.0f) << "nothing else changes";
}

TEST (LegacyTelemetrySink, DisplayRecordsCarryTheProcessorsFields)
{
    auto t = makeSink();
    Tessel2::LegacyDisplayFields fields;
    fields.sectionCount = 2;
    fields.bandGains[3] = 0.5f;
    // With the scope off the call returns without counting: the two calls further down bring the
    // revision to 2, not 3.
    t->publishDisplayRecord (&fields);
    EXPECT_FALSE (t->displayRecords.hasEverPublished()) << "scope off";

    t->scopeEnabled = true;
    t->sourceActive = true;
    t->sourceDelayMs = 12.5f;
    t->displayTag = 41;
    t->publishDisplayRecord (&fields);
    t->publishDisplayRecord (&fields);
    // The reader gets the newest record, so the first of the two publications is never seen.
    const auto* record = t->displayRecords.read();
    ASSERT_NE (record, nullptr);
    EXPECT_EQ (record->revision, 2u);
    EXPECT_EQ (record->sectionCount, 2u);
    EXPECT_EQ (record->bandGains[3], 0.5f);
    // The active flag, delay and tag come from the sink's own members, whereas the section count
    // and band gains come from the fields passed in.
    EXPECT_TRUE (record->active);
    EXPECT_EQ (record->delayMs, 12.5f);
    EXPECT_EQ (record->tag, 41u);
}

TEST (LegacyTelemetrySink, TheSinksOperationsAllocateNothing)
{
    auto t = makeSink();
    RecordingSaturationSink sat;
    t->saturationSink = &sat;
    // The scope has to be on, or publishing a display record would return early and its work would
    // go unmeasured.
    t->scopeEnabled = true;
    // Four blocks of gains, reduced by a factor of 4, give one entry for each sample of a block.
    Gains g ({ std::vector<float> (4 * blockSize, 0.7f), std::vector<float> (4 * blockSize, 1.2f) });
    Gains block ({ std::vector<float> (blockSize, 1.3f), std::vector<float> (blockSize, -0.4f) });
    Tessel2::LegacyDisplayFields fields;
    Tessel2::TruePeakReadouts readouts;
    readouts.active = true;
    // Counting begins only now, because building the sink, the gains and the views' tables
    // allocates.
    t2test::AllocationCounter counter;
    for (int i = 0; i < 20; ++i)
    {
        // Capture is started first in each pass, since without it the stage gains are ignored and
        // the scratch is empty.
        t->history.start (true, blockSize);
        t->publishStereoScope (block.view());
        t->beginSaturationCapture (block.view(), 1, true);
        // The recording sink grants slot 3 to the begin above, so this takes the committing path.
        t->endSaturationCapture (block.view());
        t->recordSamplePeaks (block.view());
        // The remainder runs through 0 to 8, so twenty passes reach every index of the table at
        // least twice.
        t->setMeterValue (i % 9, 1.0f, 2.0f);
        t->publishDisplayRecord (&fields);
        t->writeStageGain (block.view(), 3);
        (void) t->gainScratch (2, 4 * blockSize);
        t->recordDecimatedGain (g.view(), 4, 1.0f);
        t->recordClipperGain (g.view(), 4, 1.0f);
        t->recordGain (block.view());
        t->setTruePeakReadouts (readouts);
        t->history.advance (false);
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace legacy_telemetry_sink_test
