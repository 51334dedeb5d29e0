// The first edition's telemetry around the engine's block: the sink reaches the engine only while
// the telemetry is attached, every block starts from cleared meter values and no saturation slot,
// a slot left uncommitted is given up, the engine's gain traces reach the gain-reduction traces
// and a passed engine gets neutral display records about 30 times a second.

#include "tests/processor/LegacyTelemetryTestAccess.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace legacy_telemetry_path_test
{

namespace
{
using Access = Tessel2::LegacyTelemetryTestAccess;

class RecordingSaturationSink final : public Tessel2::SaturationResidualTelemetrySink
{
public:
    int acquired = 0, committed = 0, abandoned = 0;
    // Hands out 0 to 59 in turn and then wraps: the 61st request gets 0 again. It never returns
    // -1, the value the tests take as no slot held.
    std::int32_t acquireSlot (const core::dsp::DspBuffer&, int, const void*, bool, bool) noexcept override { return acquired++ % 60; }
    void commitSlot (std::int32_t, const core::dsp::DspBuffer&) noexcept override { ++committed; }
    void commitDelayedSlot (std::int32_t, const core::dsp::DspBuffer&) noexcept override {}
    void abandonSlot (std::int32_t) noexcept override { ++abandoned; }
};

struct Fixture
{
    std::unique_ptr<Tessel2::Processor> p = t2test::makeProcessor (std::make_shared<t2test::TestChainFactory>());
    t2test::TestChain* chain = nullptr;
    RecordingSaturationSink saturation;

    Fixture()
    {
        t2test::selectEngineAndFactors (*p, true, 0, 0);
        p->prepareToPlay (48000.0, 256);
        EXPECT_TRUE (t2test::waitForAllChains (*p));
        chain = dynamic_cast<t2test::TestChain*> (p->readChainSlot (Tessel2::legacyEngineKind, 0));
        Access::setSaturationSink (*p, &saturation);
    }
    // The body runs before the members are destroyed, so the processor releases its resources
    // while the saturation sink it was given still exists.
    ~Fixture() { p->releaseResources(); }

    void run (int samples)
    {
        std::vector<float> left (static_cast<std::size_t> (samples)), right;
        for (int i = 0; i < samples; ++i)
            left[static_cast<std::size_t> (i)] = 0.5f * static_cast<float> (std::sin (0.05 * i));
        right = left;
        // Gives the channels different sizes and signs: left peaks at 0.5 and right at 0.25, so
        // the largest magnitude over both is 0.5.
        for (auto& v : right)
            v *= -0.5f;
        t2test::runThrough (*p, left.data(), right.data(), samples, 256);
    }
};
} // namespace

TEST (LegacyTelemetryPath, TheEngineReportsOnlyWhileTheTelemetryIsAttached)
{
    Fixture f;
    ASSERT_NE (f.chain, nullptr);
    int withSink = 0, withoutSink = 0;
    // The conditional yields one of the two counters itself, not a copy, so the increment lands on
    // the chosen variable.
    f.chain->legacyReport = [&] (Tessel2::legacy::TelemetrySink* sink, const core::dsp::DspBuffer&) { ++(sink != nullptr ? withSink : withoutSink); };
    f.run (2048);
    EXPECT_EQ (withSink, 0);
    EXPECT_GT (withoutSink, 0);

    f.p->editorMeteringActive = true;
    // Cleared so that the second run is counted alone; withSink was just asserted to be 0.
    withoutSink = 0;
    f.run (2048);
    EXPECT_GT (withSink, 0);
    EXPECT_EQ (withoutSink, 0);
}

TEST (LegacyTelemetryPath, EveryBlockStartsCleanAndTheEnginesTracesReachTheGainTraces)
{
    Fixture f;
    ASSERT_NE (f.chain, nullptr);
    f.p->editorMeteringActive = true;
    Access::attachEditor (*f.p);
    auto& telemetry = Access::telemetry (*f.p);

    // These hold 256 samples, so a block passed to the callback must not be longer than that.
    std::vector<float> half (256, 0.5f), quarter (256, 0.25f);
    int blocks = 0, dirtyStarts = 0, heldSlots = 0, captured = 0, traceFaults = 0;
    f.chain->legacyReport = [&] (Tessel2::legacy::TelemetrySink* sink, const core::dsp::DspBuffer& audio) {
        if (sink == nullptr)
            return;
        ++blocks;
        // Read before this callback reports anything, otherwise its own values would count as left
        // over from the block before.
        const auto fields = telemetry.chainFields.gainReductions();
        for (const float v : fields)
            if (v != 0.0f)
                ++dirtyStarts;
        if (telemetry.saturationSlot != -1)
            ++heldSlots;
        // Indices 4 and 5 add into one field: 1 + 2 = 3. Without clearing, the second block would
        // end at 6.
        sink->setMeterValue (4, 1.0f, 2.0f);
        sink->setMeterValue (5, 2.0f, 2.0f);
        sink->beginSaturationCapture (audio, 0, true); // never ended: the processor gives it up
        const int n = audio.getNumSamples();
        float* halfTable[2] = { half.data(), half.data() };
        float* quarterTable[1] = { quarter.data() };
        sink->recordGain (core::dsp::DspBuffer (halfTable, 2, n));
        sink->writeStageGain (core::dsp::DspBuffer (quarterTable, 1, n), 0);
        sink->recordSamplePeaks (audio);
        if (telemetry.history.active)
            ++captured;
    };
    f.run (48000);
    // With no blocks at all, the zero counts and the equalities with blocks below would pass
    // without testing anything.
    ASSERT_GT (blocks, 0);
    EXPECT_EQ (dirtyStarts, 0) << "the eight values start from 0 in every block";
    EXPECT_EQ (heldSlots, 0);
    EXPECT_EQ (f.saturation.acquired, blocks);
    EXPECT_EQ (f.saturation.committed, 0);
    EXPECT_EQ (f.saturation.abandoned, blocks) << "every slot left held was given up";
    EXPECT_EQ (telemetry.chainFields.gainReduction5, 3.0f) << "summed within one block only";

    ASSERT_TRUE (Access::feed (*f.p).active);
    ASSERT_GT (captured, 0);
    // The last block's traces: the engine's gains at its ring positions, its reported peaks.
    const auto& traces = Access::traces (*f.p);
    const float* in = nullptr;
    (void) in;
    // The reported gains are constant, so the expected values do not depend on which block wrote a
    // position. Traces 0 and 1 hold the two recordGain channels, 3 the stage gain and 2 the peaks.
    for (int i = 0; i < 256; ++i)
    {
        traceFaults += traces.getReadPointer (0)[i] != 0.5f;
        traceFaults += traces.getReadPointer (1)[i] != 0.5f;
        traceFaults += traces.getReadPointer (3)[i] != 0.25f;
        // Written as a negated range so that a NaN, which fails both comparisons, counts as a
        // fault.
        traceFaults += ! (traces.getReadPointer (2)[i] >= 0.0f && traces.getReadPointer (2)[i] <= 0.5f);
    }
    EXPECT_EQ (traceFaults, 0);
    // The range check alone would accept a trace of zeros.
    EXPECT_GT (*std::max_element (traces.getReadPointer (2), traces.getReadPointer (2) + 256), 0.1f);
}

TEST (LegacyTelemetryPath, APassedEngineGetsNeutralDisplayRecordsAboutThirtyTimesASecond)
{
    Fixture f;
    f.p->editorMeteringActive = true;
    auto& telemetry = Access::telemetry (*f.p);
    telemetry.scopeEnabled = true;
    auto* pass = dynamic_cast<juce::RangedAudioParameter*> (t2test::parameterById (*f.p, "normal_pass"));
    ASSERT_NE (pass, nullptr);
    // Set before the first run, so the engine is passed for the whole second that is counted.
    pass->setValueNotifyingHost (1.0f);

    f.run (48000);
    // 48000 samples at 48 kHz last one second, so the revision count is also the rate: about one
    // record per 1600 samples, or 6.25 host blocks.
    EXPECT_NEAR (static_cast<double> (telemetry.displayRevision), 30.0, 1.0);
    const auto* record = telemetry.displayRecords.read();
    ASSERT_NE (record, nullptr);
    EXPECT_FALSE (record->active) << "the engine is passed";
    EXPECT_EQ (record->sectionCount, 0u);
    EXPECT_EQ (record->bandGains[4], 1.0f);
    // The neutral section carries 44100 although the processor was prepared at 48000.
    EXPECT_EQ (record->eqSections[0].sampleRate, 44100.0);
    // The remainder modulo 4 gives the factor index, 0 as the fixture selected.
    EXPECT_EQ (record->tag % 4, 0u) << "the factor";
}

} // namespace legacy_telemetry_path_test
