// The processor's meter publication step and its spectrum staging, called directly as the block
// driver calls them: the meter period, the snapshot record with the chain's figures, the
// gain-reduction accumulators, the spectrum slots, and no allocation.

#include "chain/NormalProcessor.h"
#include "processor/Processor.h"

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace Tessel2
{
/** The fields the block driver sets around the meter feeds. */
struct MeterFeedsTestAccess
{
    // The first flag gates publishMeterStep as a whole; the second makes it take the chain figures
    // from the legacy telemetry instead of the chain passed in.
    static void setTelemetry (Processor& p, bool active, bool legacy)
    {
        p.telemetryActive = active;
        p.engineInUseIsLegacy = legacy;
    }
    // Sets the latency that the total and adjusted figures start from, in samples.
    static void setReportedLatency (Processor& p, int samples) { p.latencyReporter.latency = samples; }
    static Metering& input (Processor& p) { return p.inputMetering; }
    static Metering& output (Processor& p) { return p.outputMetering; }
    static LegacyTelemetry& legacy (Processor& p) { return p.legacyTelemetry; }
    static void setNonRealtime (Processor& p, bool on) { p.nonRealtime = on; }
    // publishMeterStep notices the changed counter and restarts the true-peak readouts of the
    // normal chains.
    static void completeSettingsChange (Processor& p) { ++p.settingsChangeCounter; }
};
} // namespace Tessel2

namespace meter_feeds_publication_test
{

using Tessel2::MeterFeedsTestAccess;

namespace
{
// A chain without processing whose readouts a test fills in by hand, so that every published
// figure can be worked out from known numbers.
class ReadoutChain final : public Tessel2::PreparedChain
{
public:
    // Does not enter the published total, which comes from the reported latency: 1000 in the first
    // test, not 100.
    std::int32_t getLatencySamples() const noexcept override { return 100; }
    std::int32_t getFixedBlockLength() const noexcept override { return 64; }
protected:
    void resetChain() noexcept override {}

public:
    MeterReadouts getMeterReadouts() const noexcept override { return readouts; }
    // A test hands over a record by publishing to the triple buffer, the way a reader on another
    // thread would receive it.
    const StrictTruePeakRecord* readStrictTruePeakRecord() noexcept override { return truePeak.read(); }

    MeterReadouts readouts;
    Tessel2::TripleBuffer<StrictTruePeakRecord> truePeak;
};

// A sine at 48 kHz with the right channel at half the left. Like any view into owned storage, the
// buffers it returns last only as long as this object and until the next view() call.
struct Audio
{
    std::vector<float> left, right;
    std::vector<float*> table;

    Audio (std::size_t n, double frequency, float amplitude) : left (n), right (n)
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            // The phase runs on from sample 0, so consecutive views join without a step. At 1000
            // Hz a period is 48 samples and sample 12 falls on the crest, so the peak equals the
            // amplitude.
            left[i] = amplitude * static_cast<float> (std::sin (2.0 * std::numbers::pi * frequency * static_cast<double> (i) / 48000.0));
            right[i] = 0.5f * left[i];
        }
    }
    core::dsp::DspBuffer view (std::size_t start, int length)
    {
        table = { left.data() + start, right.data() + start };
        return { table.data(), 2, length };
    }
};

// The spectrum switches are set before prepareToPlay, so that preparation already finds them on.
std::unique_ptr<Tessel2::Processor> preparedProcessor (bool withSpectrum = false)
{
    auto processor = t2test::makeProcessor (std::make_shared<t2test::TestChainFactory>());
    processor->editorMeteringActive = withSpectrum;
    processor->ioSpectrumEnabled = withSpectrum;
    processor->prepareToPlay (48000.0, 480);
    return processor;
}

// Gives both meters the same audio, so input and output levels agree. A snapshot needs this before
// publishMeterStep, since without new readouts none is written.
void feedMeters (Tessel2::Processor& p, Audio& audio, std::size_t start, int n)
{
    MeterFeedsTestAccess::input (p).processBlock (audio.view (start, n), true, false);
    MeterFeedsTestAccess::output (p).processBlock (audio.view (start, n), true, false);
}
} // namespace

TEST (MeterFeedsPublication, PublishesOncePerPeriodAndOnlyWhenAMeterHasNewReadouts)
{
    auto p = preparedProcessor();
    // 400 samples at 48 kHz make 120 publications a second at most.
    ASSERT_EQ (p->getMeterPublishPeriod(), 400);
    MeterFeedsTestAccess::setTelemetry (*p, true, false);
    MeterFeedsTestAccess::setReportedLatency (*p, 1000);
    Audio audio (48000, 1000.0, 0.5f);

    ReadoutChain chain;
    chain.readouts.available = true;
    // Eight different values, so a swapped or shifted channel would show.
    chain.readouts.gainReductionMaxima = { 1, 2, 3, 4, 5, 6, 7, 8 };
    chain.readouts.sampleRate = 48000.0;
    chain.readouts.delayA = 30;
    chain.readouts.delayB = 20;
    chain.readouts.postSaturationLatency = 100;
    chain.readouts.truePeakLatency = 40;

    // The first step after preparation publishes at once.
    feedMeters (*p, audio, 0, 100);
    // Only 100 samples have gone by, less than a period, yet this step publishes.
    p->publishMeterStep (100, &chain);
    const auto* first = p->readNewMeterSnapshot();
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (first->valid);
    EXPECT_EQ (first->sequence, 1u);
    EXPECT_TRUE (first->playing); // no play head
    EXPECT_TRUE (first->input.fresh);
    // The left peak of 0.5 is about -6.02 dB and the right one of 0.25 about -12.04 dB; the
    // tolerance covers the meter's own measurement.
    EXPECT_NEAR (first->input.channelPeakDb[0], 20.0 * std::log10 (0.5), 0.05);
    EXPECT_NEAR (first->output.channelPeakDb[1], 20.0 * std::log10 (0.25), 0.05);
    const auto& c = first->chain;
    EXPECT_EQ (c.gainReductions(), (std::array<float, 8> { 1, 2, 3, 4, 5, 6, 7, 8 }));
    // 1000 samples less 11 (not the Fast chain) less min(30, 20); the true-peak section counts 2
    // samples while the option is off; every figure adds the 64-sample fixed block.
    EXPECT_FLOAT_EQ (c.adjustedLatencyMs, 969.0f / 48.0f);
    // The total is the reported 1000 samples as they stand, about 20.83 ms, without the 64-sample
    // block on top.
    EXPECT_FLOAT_EQ (c.totalLatencyMs, 1000.0f / 48.0f);
    EXPECT_FLOAT_EQ (c.postSaturationLatencyMs, 164.0f / 48.0f);
    EXPECT_FLOAT_EQ (c.truePeakLatencyMs, 104.0f / 48.0f);
    EXPECT_FLOAT_EQ (c.truePeakSectionLatencyMs, 66.0f / 48.0f);
    EXPECT_FLOAT_EQ (c.blockMs, 64.0f / 48.0f);

    // Less than a period later: nothing.
    for (int i = 0; i < 2; ++i)
    {
        // These steps bring the sample total to 200 and then 300, still short of the 400 at which
        // the next publication is due.
        feedMeters (*p, audio, 100 + 100 * static_cast<std::size_t> (i), 100);
        p->publishMeterStep (100, &chain);
        EXPECT_EQ (p->readNewMeterSnapshot(), nullptr);
    }
    p->publishMeterStep (100, &chain); // position 400: published, with data from the two steps
    const auto* second = p->readNewMeterSnapshot();
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (second->sequence, 2u);
    // A pass without new readouts writes no record; only the sequence moves on.
    p->publishMeterStep (400, &chain);
    EXPECT_EQ (p->readNewMeterSnapshot(), nullptr);
    feedMeters (*p, audio, 500, 400);
    chain.readouts.truePeakOn = true;
    chain.readouts.fast = true;
    // A negative delay takes nothing off: min(30, -1) counts as 0. As the chain is now also fast,
    // the 11 samples stay in too, and the adjusted latency below is the full 1000.
    chain.readouts.delayB = -1;
    p->publishMeterStep (400, &chain);
    const auto* fourth = p->readNewMeterSnapshot();
    ASSERT_NE (fourth, nullptr);
    // The pass without readouts used up number 3, so a reader sees a jump from 2 to 4 without
    // having lost a record.
    EXPECT_EQ (fourth->sequence, 4u);
    EXPECT_FLOAT_EQ (fourth->chain.adjustedLatencyMs, 1000.0f / 48.0f);
    // With the option on, the section counts its full 40 samples instead of 2, so 40 + 64 = 104.
    EXPECT_FLOAT_EQ (fourth->chain.truePeakSectionLatencyMs, 104.0f / 48.0f);

    // Without a chain the chain figures are 0; with telemetry off nothing happens at all.
    feedMeters (*p, audio, 900, 400);
    // The meters have new readouts, so a record is still written without a chain.
    p->publishMeterStep (400, nullptr);
    const auto* unchained = p->readNewMeterSnapshot();
    ASSERT_NE (unchained, nullptr);
    EXPECT_EQ (unchained->chain.totalLatencyMs, 0.0f);
    EXPECT_EQ (unchained->chain.gainReduction7, 0.0f);
    MeterFeedsTestAccess::setTelemetry (*p, false, false);
    // The meters hold fresh data here, so the missing snapshot is due to the telemetry flag alone.
    feedMeters (*p, audio, 1300, 400);
    p->publishMeterStep (400, &chain);
    EXPECT_EQ (p->readNewMeterSnapshot(), nullptr);
}

TEST (MeterFeedsPublication, AccumulatorsKeepTheLargestPositiveFiniteReductionUntilTaken)
{
    auto p = preparedProcessor();
    MeterFeedsTestAccess::setTelemetry (*p, true, false);
    ReadoutChain chain;
    chain.readouts.available = true;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Column by column, the second step must not replace 0.5 with -9 or 3 with infinity, and the
    // NaN of the first step must not block the 2 that follows. The value 1.0e-40 is subnormal and
    // must survive as it is.
    const std::vector<std::array<float, 8>> steps {
        { 1.0f, 2.0f, 0.5f, 0.0f, 3.0f, nan, 1.0e-40f, 4.0f },
        { 0.5f, 6.0f, -9.0f, 0.0f, inf, 2.0f, 0.0f, 1.0f },
    };
    for (const auto& g : steps)
    {
        chain.readouts.gainReductionMaxima = g;
        // Steps of 10 samples stay far below the meter period, so the accumulators must take in
        // every step and not only those that publish.
        p->publishMeterStep (10, &chain);
    }
    const std::array<float, 8> expected { 1.0f, 6.0f, 0.5f, 0.0f, 3.0f, 2.0f, 1.0e-40f, 4.0f };
    // Taking a value also clears it, which the second loop checks.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (p->takeMeterFeedAccumulator (i), expected[static_cast<std::size_t> (i)]) << i;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (p->takeMeterFeedAccumulator (i), 0.0f) << i;

    // The first edition's engine: its telemetry's fields, the chain argument is not looked at.
    MeterFeedsTestAccess::setTelemetry (*p, true, true);
    auto& legacy = MeterFeedsTestAccess::legacy (*p);
    legacy.chainFields.setGainReductions ({ 0, 0, 7, 0, 0, 0, 0, 0 });
    legacy.chainFields.totalLatencyMs = 12.5f;
    Audio audio (480, 440.0, 0.1f);
    feedMeters (*p, audio, 0, 480);
    // The null chain shows that the figures can only come from the legacy fields.
    p->publishMeterStep (480, nullptr);
    EXPECT_EQ (p->takeMeterFeedAccumulator (2), 7.0f);
    const auto* record = p->readNewMeterSnapshot();
    ASSERT_NE (record, nullptr);
    // The legacy latency is already in milliseconds and passes through unconverted.
    EXPECT_EQ (record->chain.totalLatencyMs, 12.5f);
    // The snapshot keeps its own 7 although the accumulator was taken, and so cleared, just
    // before.
    EXPECT_EQ (record->chain.gainReduction2, 7.0f);
}

TEST (MeterFeedsPublication, SpectrumSlotsPairTheStagedInputWithTheOutput)
{
    auto p = preparedProcessor (true);
    // Switched on and prepared: the audio side captures (this test takes the analyser's place).
    ASSERT_TRUE (p->getIoSpectrumAnalyser()->isEnabled() && p->getIoSpectrumAnalyser()->running);
    // With the analysis thread held, this test is the only reader and no ready slot disappears
    // before it is checked.
    p->getIoSpectrumAnalyser()->holdAnalysisThreadForTest();
    auto& slots = p->getIoSpectrumSlots();
    ASSERT_EQ (slots.getSlotCapacity(), 512);
    Audio in (4800, 1000.0, 0.5f), out (4800, 3000.0, 0.25f);

    // Blocks of 480 do not line up with slots of 512, so the first slot ends 32 samples into the
    // second block and the second slot 64 samples into the third.
    for (std::size_t start = 0; start < 1440; start += 480)
    {
        // Staging comes first: completeIoSpectrum joins its output to the input staged for the
        // same block.
        p->stageIoSpectrum (in.view (start, 480));
        p->completeIoSpectrum (out.view (start, 480), 165);
    }
    std::vector<int> ready;
    for (int index = 0; slots.takeReady (index);)
        ready.push_back (index);
    ASSERT_EQ (ready.size(), 2u); // 1440 samples: two full slots, the third open
    for (std::size_t r = 0; r < ready.size(); ++r)
    {
        const auto& slot = slots.slot (ready[r]);
        EXPECT_EQ (slot.fill, 512);
        // The latency is only noted in the slot. The samples are stored unshifted, with input and
        // output of the same capture index side by side, as the loop below checks.
        EXPECT_EQ (slot.delaySamples, 165);
        // The end is exclusive and counts captured samples: 512 for the first slot and 1024 for
        // the second.
        EXPECT_EQ (slot.endPosition, 512 * (r + 1));
        for (int i = 0; i < 512; ++i)
        {
            const auto t = 512 * r + static_cast<std::size_t> (i);
            // Channels 0 and 1 hold the input's left and right, 2 and 3 the output's.
            ASSERT_EQ (slot.samples.getReadPointer (0)[i], in.left[t]);
            ASSERT_EQ (slot.samples.getReadPointer (1)[i], in.right[t]);
            ASSERT_EQ (slot.samples.getReadPointer (2)[i], out.left[t]);
            ASSERT_EQ (slot.samples.getReadPointer (3)[i], out.right[t]);
        }
        // Gives the slot back for filling; its samples must not be read after this.
        slots.release (ready[r]);
    }
    // The 416 samples in the open third slot count as well: 1024 + 416.
    EXPECT_EQ (slots.getCapturedSamples(), 1440u);

    // A latency change drops the open slot; a second signal of another length drops it too.
    EXPECT_EQ (slots.getDroppedMask(), 0u);
    p->stageIoSpectrum (in.view (1440, 480));
    // The open slot was filled at a latency of 165. One slot carries one delay figure, so it
    // cannot go on at 200.
    p->completeIoSpectrum (out.view (1440, 480), 200);
    EXPECT_NE (slots.getDroppedMask(), 0u);
    EXPECT_GT (slots.reclaimDropped(), 0);
    p->stageIoSpectrum (in.view (1920, 480));
    // 480 samples were staged but only 240 come back, so the two signals cannot be paired.
    p->completeIoSpectrum (out.view (1920, 240), 200);
    EXPECT_NE (slots.getDroppedMask(), 0u);
    // The mismatch is also reported as an overflow, and asking for it takes the flag.
    EXPECT_TRUE (slots.takeOverflow());
    (void) slots.reclaimDropped();

    // Offline rendering closes the gate.
    MeterFeedsTestAccess::setNonRealtime (*p, true);
    // The count is noted after the drops above, so any capture during offline rendering would show
    // as a change.
    const auto captured = slots.getCapturedSamples();
    p->stageIoSpectrum (in.view (2400, 480));
    p->completeIoSpectrum (out.view (2400, 480), 200);
    EXPECT_EQ (slots.getCapturedSamples(), captured);
    p->releaseResources();
}

TEST (MeterFeedsPublication, TheFeedsAllocateNothing)
{
    auto p = preparedProcessor (true);
    MeterFeedsTestAccess::setTelemetry (*p, true, false);
    auto& feed = p->getGainReductionFeed();
    // The history feed has its own switch, apart from telemetry and the spectrum.
    feed.enabled = true;
    ReadoutChain chain;
    chain.readouts.available = true;
    chain.readouts.gainReductionMaxima = { 1, 1, 1, 1, 1, 1, 1, 1 };
    Audio in (48000, 1000.0, 0.5f), out (48000, 3000.0, 0.25f);
    const std::array<const float*, 6> none {};
    // This test takes the analyser's place as the slots' reader.
    p->getIoSpectrumAnalyser()->holdAnalysisThreadForTest();
    auto& slots = p->getIoSpectrumSlots();
    Tessel2::GainReductionRecord record;
    (void) in.view (0, 480); // sizes the views' channel tables
    (void) out.view (0, 480);

    // Everything above has done its allocating, including the chains, the signals and the channel
    // tables; from here on the count must stay at 0.
    t2test::AllocationCounter counter;
    for (std::size_t start = 0; start + 480 <= 48000; start += 480)
    {
        // Both input-side calls come before the output-side ones of the same block, since each
        // pair joins the output to the input taken here.
        p->captureGainReduction (in.view (start, 480), 0);
        p->stageIoSpectrum (in.view (start, 480));
        feedMeters (*p, in, start, 480);
        p->completeIoSpectrum (out.view (start, 480), 165);
        p->pushGainReductionBlock (out.view (start, 480), 165, none);
        // Each step of 480 samples is longer than the period of 400, so the publishing path runs
        // throughout the loop.
        p->publishMeterStep (480, &chain);
        (void) p->readNewMeterSnapshot();
        // Releasing at once keeps slots available, so that filling and handing over go on for all
        // 100 blocks.
        for (int index = 0; slots.takeReady (index);)
            slots.release (index);
        while (feed.popRecord (record))
        {
        }
    }
    EXPECT_EQ (counter.allocations(), 0u);
    p->releaseResources();
}

TEST (MeterFeedsPublication, RepublishesTheChainsTruePeakRecordAndRestartsTheReadoutsAfterASettingsChange)
{
    auto p = preparedProcessor();
    // The lambda below dereferences the chain slots of all three factors, so the chains must exist
    // first.
    ASSERT_TRUE (t2test::waitForAllChains (*p));
    MeterFeedsTestAccess::setTelemetry (*p, true, false);
    // Sums the restarts over the three normal chains, so one restart of each adds 3. The cast
    // throws if a slot holds another kind of chain.
    auto resets = [&] {
        int total = 0;
        for (int factor = 0; factor <= 2; ++factor)
            total += dynamic_cast<t2test::TestChain&> (*p->readChainSlot (Tessel2::normalEngineKind, factor)).truePeakResets.load();
        return total;
    };
    // Preparation may already have restarted the readouts, so later counts are compared with this
    // figure and not with 0.
    const int before = resets();
    ReadoutChain chain;

    p->publishMeterStep (400, &chain); // the chain never published: nothing
    EXPECT_EQ (p->getNormalTruePeakRecords().read(), nullptr);
    EXPECT_EQ (resets(), before);

    // Some fields keep their defaults on purpose of the check below: -300, -100 and 1 must arrive
    // as well as the values set here.
    Tessel2::LevelRecord published;
    published.lockedFinalOutputSamplePeakDb = -3.0f;
    published.lockedFinalOutputTruePeakDb = -4.5f;
    published.outputTargetLufs = -14.25f;
    published.strictTruePeakEnabled = true;
    published.sequence = 7;
    published.valid = true;
    chain.truePeak.publish (published);
    p->publishMeterStep (400, &chain);
    const auto* record = p->getNormalTruePeakRecords().read();
    ASSERT_NE (record, nullptr);
    // Passed on unchanged, field for field.
    EXPECT_EQ (record->lockedFinalOutputSamplePeakDb, -3.0f);
    EXPECT_EQ (record->lockedFinalOutputTruePeakDb, -4.5f);
    EXPECT_EQ (record->outputTargetLufs, -14.25f);
    EXPECT_EQ (record->outputSourceLufs, -300.0f);
    EXPECT_EQ (record->finalOutputTruePeakDb, -100.0f);
    EXPECT_EQ (record->effectiveReleaseMultiplier, 1.0f);
    EXPECT_TRUE (record->strictTruePeakEnabled);
    EXPECT_EQ (record->sequence, 7u);
    EXPECT_EQ (resets(), before + 3); // the first record: every normal chain restarts once

    p->publishMeterStep (400, &chain); // the same record again, the same settings
    EXPECT_EQ (resets(), before + 3);
    // Only the settings counter changes; the record is still number 7, so the next restart cannot
    // come from a new record.
    MeterFeedsTestAccess::completeSettingsChange (*p);
    p->publishMeterStep (400, &chain);
    EXPECT_EQ (resets(), before + 6);

    // A record marked invalid is not passed on.
    Tessel2::LevelRecord unfilled;
    // The valid flag stays at its default, and the new sequence number would reveal the record if
    // it were passed on.
    unfilled.sequence = 8;
    chain.truePeak.publish (unfilled);
    p->publishMeterStep (400, &chain);
    EXPECT_EQ (p->getNormalTruePeakRecords().read()->sequence, 7u);
}

// Checks the figures against a real normal chain for each factor, with the true-peak switch off
// and on, where the first test used readouts written by hand.
TEST (MeterFeedsPublication, TheNormalChainsFiguresLeaveTheToneAndCalmDelaysOutOfTheAdjustedLatency)
{
    for (const int factor : { 0, 1, 2 })
    {
        for (const bool truePeakOn : { false, true })
        {
            auto p = preparedProcessor();
            MeterFeedsTestAccess::setTelemetry (*p, true, false);
            Tessel2::NormalChainParameters params;
            // Declared before the chain and so destroyed after it: the chain is built from
            // parameters that refer to this switch by address.
            std::atomic<bool> truePeakSwitch { truePeakOn };
            params.bindTruePeakSwitch (&truePeakSwitch);
            Tessel2::ChainPrepareRequest request;
            request.sampleRate = 48000.0;
            request.blockSize = 480;
            request.valid = true;
            const auto chain = Tessel2::NormalProcessor::build (params, factor, request);
            const int block = chain->getFixedBlockLength();
            // The fixed block adds its own delay to the chain's latency, so the reported figure
            // has to include both.
            const int reported = chain->getLatencySamples() + block;
            MeterFeedsTestAccess::setReportedLatency (*p, reported);

            Audio audio (48000, 1000.0, 0.5f);
            feedMeters (*p, audio, 0, 480);
            p->publishMeterStep (480, chain.get());
            const auto* snapshot = p->readNewMeterSnapshot();
            ASSERT_NE (snapshot, nullptr);
            const auto& c = snapshot->chain;
            // The Calm delay is the spectral EQ's, min (N / 2, look-ahead); the tone system's 11
            // samples are not in a Fast chain.
            const int calm = chain->calm.spectralEq.getLatencySamples();
            // Factor 0 is the Fast chain, which has no tone delay to take out.
            const int tone = factor == 0 ? 0 : 11;
            // Samples times 1000 / 48000 gives milliseconds; 480 samples would be 10 ms.
            EXPECT_FLOAT_EQ (c.adjustedLatencyMs, static_cast<float> (reported - tone - calm) * 1000.0f / 48000.0f)
                << factor << " " << truePeakOn;
            EXPECT_FLOAT_EQ (c.totalLatencyMs, static_cast<float> (reported) * 1000.0f / 48000.0f);
            EXPECT_FLOAT_EQ (c.postSaturationLatencyMs,
                             static_cast<float> (chain->getPostSaturationLatency() + block) * 1000.0f / 48000.0f);
            EXPECT_FLOAT_EQ (c.truePeakLatencyMs, static_cast<float> (chain->getTruePeakLatency() + block) * 1000.0f / 48000.0f);
            EXPECT_FLOAT_EQ (c.blockMs, static_cast<float> (block) * 1000.0f / 48000.0f);
            if (! truePeakOn)
            {
                // With the switch off the chain itself reports the 2 samples that the first test
                // expects for the section.
                EXPECT_EQ (chain->getTruePeakLatency(), 2);
            }
        }
    }
    // The processors are gone by now; running the loop briefly lets anything still queued there
    // finish inside this test.
    t2test::runMessageLoopFor (std::chrono::milliseconds (50));
}

} // namespace meter_feeds_publication_test
