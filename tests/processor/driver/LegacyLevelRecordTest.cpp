// The first edition's level record: after every engine block with the telemetry attached the
// processor publishes it from the telemetry's levels, the engine's newest true-peak readouts and
// the engine's two loudness readouts; with the true-peak limiter off its true-peak fields read
// the floor.

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace legacy_level_record_test
{

namespace
{
// Puts a test chain in the legacy slot, so that the readouts the processor publishes are numbers
// chosen here and not an engine's measurements. One fixture passes through three phases: telemetry
// detached, attached with active readouts, attached with inactive ones. Processor state carries
// over between phases, so their order matters. Each phase runs audio first and then reads the
// newest record on the test thread.
struct Fixture
{
    std::unique_ptr<Tessel2::Processor> p = t2test::makeProcessor (std::make_shared<t2test::TestChainFactory>());
    t2test::TestChain* chain = nullptr;

    Fixture()
    {
        t2test::selectEngineAndFactors (*p, true, 0, 0);
        p->prepareToPlay (48000.0, 256);
        EXPECT_TRUE (t2test::waitForAllChains (*p));
        // Read after the wait, once the chains are reported ready. The cast gives null for an
        // empty slot or another chain type, which the test asserts against before use.
        chain = dynamic_cast<t2test::TestChain*> (p->readChainSlot (Tessel2::legacyEngineKind, 0));
    }
    ~Fixture() { p->releaseResources(); }

    // Each call restarts the sine at phase 0 with a peak of 0.5, about -6 dB. The host block of
    // 256 matches the size given to prepareToPlay.
    void run (int samples)
    {
        std::vector<float> left (static_cast<std::size_t> (samples)), right;
        for (int i = 0; i < samples; ++i)
            left[static_cast<std::size_t> (i)] = 0.5f * static_cast<float> (std::sin (0.05 * i));
        right = left;
        t2test::runThrough (*p, left.data(), right.data(), samples, 256);
    }
};

TEST (LegacyLevelRecord, CarriesTheTruePeakReadoutsWhileTheLimiterRunsAndTheFloorOtherwise)
{
    Fixture f;
    ASSERT_NE (f.chain, nullptr);
    auto& records = f.p->getLegacyTruePeakRecords();
    f.run (1024);
    EXPECT_FALSE (records.hasEverPublished()) << "nothing while the telemetry is detached";

    // Every value differs from the others, so a record field filled from the wrong readout fails
    // its comparison.
    Tessel2::TruePeakReadouts readouts;
    readouts.inputPeakDb = -3.5f;
    readouts.inputTruePeakDb = -3.0f;
    readouts.outputPeakDb = -1.25f;
    readouts.outputTruePeakDb = -1.0f;
    readouts.limiterReadouts = { -2.0f, 0.5f, 0.25f, 1.0f };
    readouts.active = true;
    // Captures the readouts by reference: changing the local variable later changes what the next
    // blocks report, without installing the callback again.
    f.chain->legacyReport = [&] (Tessel2::legacy::TelemetrySink* sink, const core::dsp::DspBuffer& audio) {
        if (sink == nullptr)
            return;
        sink->recordSamplePeaks (audio);
        sink->setTruePeakReadouts (readouts);
    };
    f.p->editorMeteringActive = true;
    f.run (48000);

    const auto* record = records.read();
    ASSERT_NE (record, nullptr);
    ASSERT_TRUE (record->valid);
    EXPECT_TRUE (record->strictTruePeakEnabled);
    EXPECT_EQ (record->inputSamplePeakDb, -3.5f);
    EXPECT_EQ (record->inputTruePeakDb, -3.0f);
    EXPECT_EQ (record->finalOutputSamplePeakDb, -1.25f);
    EXPECT_EQ (record->finalOutputTruePeakDb, -1.0f);
    // Of the four limiter readouts the record takes the first, -2.0.
    EXPECT_EQ (record->gainReductionDb, -2.0f);
    const auto& levels = f.p->getLegacyTelemetry().levels;
    EXPECT_EQ (record->inputSourceRmsDb, levels.inputRmsDb.load());
    EXPECT_EQ (record->inputSourcePeakDb, levels.inputPeakDb.load());
    // The names do not pair up one to one: the source RMS comes from outputLevelDb, while
    // outputRmsDb feeds the target RMS below.
    EXPECT_EQ (record->outputSourceRmsDb, levels.outputLevelDb.load());
    EXPECT_EQ (record->outputSourcePeakDb, levels.outputPeakDb.load());
    EXPECT_EQ (record->outputTargetRmsDb, levels.outputRmsDb.load());
    EXPECT_EQ (record->outputTargetPeakDb, levels.heldOrInputPeakDb.load());
    // The equalities above would also hold if everything sat at a floor; this shows that real
    // signal was measured.
    EXPECT_GT (record->outputSourcePeakDb, -10.0f);
    // No first-edition source: the record's initial values.
    const Tessel2::LevelRecord initial;
    EXPECT_EQ (record->inputTargetRmsDb, initial.inputTargetRmsDb);
    EXPECT_EQ (record->lockedFinalOutputSamplePeakDb, initial.lockedFinalOutputSamplePeakDb);
    EXPECT_EQ (record->lockedFinalOutputTruePeakDb, initial.lockedFinalOutputTruePeakDb);
    EXPECT_EQ (record->residualRepairDb, initial.residualRepairDb);
    EXPECT_EQ (record->effectiveReleaseMs, initial.effectiveReleaseMs);
    EXPECT_EQ (record->effectiveReleaseMultiplier, initial.effectiveReleaseMultiplier);
    EXPECT_EQ (record->bodySmartAmtCurvePositionL, initial.bodySmartAmtCurvePositionL);
    // A chain without loudness readouts gives the meters' floor.
    EXPECT_EQ (record->outputSourceLufs, -300.0f);
    EXPECT_EQ (record->outputTargetLufs, -300.0f);
    // Copied as a number before more blocks publish, so the later comparison proves a newer record
    // was read.
    const auto sequence = record->sequence;

    // Only the flag changes. The readouts still hold -3.5, -3.0, -1.25 and -1.0, so the -100
    // values below must come from the processor.
    readouts.active = false;
    f.run (2048);
    record = records.read();
    ASSERT_NE (record, nullptr);
    EXPECT_GT (record->sequence, sequence);
    EXPECT_FALSE (record->strictTruePeakEnabled);
    EXPECT_EQ (record->inputSamplePeakDb, -100.0f);
    EXPECT_EQ (record->inputTruePeakDb, -100.0f);
    EXPECT_EQ (record->finalOutputSamplePeakDb, -100.0f);
    EXPECT_EQ (record->finalOutputTruePeakDb, -100.0f);
}
} // namespace

} // namespace legacy_level_record_test
