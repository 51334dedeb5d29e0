// The snapshot morph, driven the way the block driver drives it: one call per sub-block on a
// prepared processor. The expected values are the straight line from where a parameter stood to
// the snapshot's value, worked out here from the samples run.

#include "processor/Processor.h"
#include "runtime/json/Json.h"
#include "runtime/reflect/SerializingReflector.h"
#include "tests/processor/ProcessorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace Tessel2
{
/** What the snapshot copy action and a processor without "snapshot_mode" do to the morph. */
struct SnapshotMorphProbe
{
    /** Copies values into the snapshot in force the way the editor's copy action does. */
    static void copyIntoSnapshotInForce (Processor& p, SnapshotMorphRecord& record, float value)
    {
        p.suspendSnapshotApplication();
        const auto slot = p.snapshotRequestWord.load() & 3;
        record.values[slot] = value;
        const auto word = (p.snapshotSeqCounter.fetch_add (1) + 1) * 4 + slot;
        p.snapshotRequestWord = word;
        p.snapshotForceWord = word;
        p.resumeSnapshotApplication();
    }

    static void forgetSnapshotParameter (Processor& p) { p.snapshotParameter = nullptr; }
};
} // namespace Tessel2

namespace snapshot_morph_test
{

namespace
{
using Tessel2::Processor;
using Tessel2::SnapshotMorphRecord;

constexpr double rate = 48000.0;
constexpr int morphSamples = 4800; // 100 ms at 48 kHz

SnapshotMorphRecord& recordOf (Processor& p, juce::AudioProcessorParameter* parameter)
{
    for (std::size_t i = 0; i < p.getNumMorphRecords(); ++i)
        if (p.getMorphRecord (i).parameter == parameter)
            return const_cast<SnapshotMorphRecord&> (p.getMorphRecord (i));
    throw std::logic_error ("no morph record");
}

Miro::Json::Value writeState (Processor& p)
{
    Miro::Json::Value document;
    serializing::Reflector writer (document, serializing::Reflector::write, 1);
    p.getProductState().serialize (writer);
    return document;
}

float savedValue (const Miro::Json::Value& document, const char* id)
{
    return document.at ("Params").at (id).at ("Value").asFloat();
}

/** A prepared processor whose snapshots hold, for "wide" (continuous), "body_on" (bool) and
    "silk" (choice): A = 0.25 / off / off, B = 0.75 / on / 2x, C = 0.5 / off / 3x, with A in force. */
class SnapshotMorph : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = t2test::makeProcessor();
        processor->prepareToPlay (rate, 512);
        auto& registry = processor->getParameterRegistry();
        wide = registry.wide.typedParameter();
        bodyOn = registry.bodyOn.typedParameter();
        silk = registry.silk.typedParameter();
        snapshot = registry.snapshotMode.typedParameter();

        load (0.0f, 0.25f);
        processor->applySnapshotMorph (1);
        ASSERT_EQ (processor->getCurrentSnapshotIndex(), 0);
        ASSERT_EQ (wide->getValue(), 0.25f);
    }

    /** Restores a session in which the snapshot selector and "wide" have the given values. */
    void load (float snapshotValue, float wideValue)
    {
        auto document = Miro::Json::parse (R"({"Params": {"body_on": {"Value": 0}, "silk": {"Value": 0}}})");
        document.at ("Params").asObject()["snapshot_mode"] = Miro::Json::Object { { "Value", static_cast<double> (snapshotValue) } };
        document.at ("Params").asObject()["wide"] = Miro::Json::Object { { "Value", static_cast<double> (wideValue) } };
        document.asObject()["ModeSnapshots"] = R"({"wide": [0.25, 0.75, 0.5], "body_on": [0, 1, 0], "silk": [0, 0.6666667, 1]})";
        processor->getProductState().restore (document, 1);
    }

    void select (int index) { snapshot->setValueNotifyingHost (static_cast<float> (index) / 2.0f); }

    std::unique_ptr<Processor> processor;
    juce::RangedAudioParameter* wide = nullptr;
    juce::AudioParameterBool* bodyOn = nullptr;
    juce::AudioParameterChoice* silk = nullptr;
    juce::AudioParameterChoice* snapshot = nullptr;
};

TEST_F (SnapshotMorph, MovesContinuousParametersLinearlyOver4800SamplesAndDiscreteOnesAtTheEnd)
{
    select (1);
    const int block = 512;
    int run = 0;
    while (run < morphSamples)
    {
        processor->applySnapshotMorph (block);
        run += block;
        const double t = std::min (1.0, static_cast<double> (run) / morphSamples);
        SCOPED_TRACE (run);
        EXPECT_NEAR (wide->getValue(), 0.25 + 0.5 * t, 1.0e-6);
        const bool done = run >= morphSamples;
        EXPECT_EQ (bodyOn->get(), done);
        EXPECT_EQ (silk->getIndex(), done ? 2 : 0);
        EXPECT_EQ (processor->getMorphRemainingSamples(), std::max (0, morphSamples - run));
    }
    EXPECT_EQ (run, 10 * block); // 9 blocks leave 192 samples, the tenth ends the morph
    EXPECT_EQ (wide->getValue(), 0.75f);
    EXPECT_EQ (processor->getCurrentSnapshotIndex(), 1);

    // Once arrived, nothing moves any more.
    const auto changes = processor->getSettingsChangeCount();
    processor->applySnapshotMorph (block);
    EXPECT_EQ (processor->getSettingsChangeCount(), changes);
}

TEST_F (SnapshotMorph, ParameterTouchedDuringTheMorphStopsFollowingItWhileOthersGoOn)
{
    select (1);
    processor->applySnapshotMorph (960);
    EXPECT_NEAR (wide->getValue(), 0.35f, 1.0e-6f);

    wide->setValueNotifyingHost (0.125f);
    for (int i = 0; i < 4; ++i)
        processor->applySnapshotMorph (960);
    EXPECT_EQ (wide->getValue(), 0.125f);
    EXPECT_TRUE (bodyOn->get());
    EXPECT_EQ (silk->getIndex(), 2);
}

TEST_F (SnapshotMorph, ParameterChangedAfterTheRequestIsNotMorphedAtAll)
{
    select (2);
    wide->setValueNotifyingHost (0.125f); // before the audio thread takes the request up
    for (int i = 0; i < 10; ++i)
        processor->applySnapshotMorph (480);
    EXPECT_EQ (wide->getValue(), 0.125f);
    EXPECT_EQ (silk->getIndex(), 3);
}

TEST_F (SnapshotMorph, NewRequestDuringAMorphRestartsFromWhereTheParametersAre)
{
    select (1);
    processor->applySnapshotMorph (2400); // half way: 0.5
    select (0);
    processor->applySnapshotMorph (2400);
    EXPECT_NEAR (wide->getValue(), 0.375f, 1.0e-6f);
    EXPECT_EQ (processor->getMorphRemainingSamples(), 2400.0);
    // The discrete ones never got to B.
    EXPECT_FALSE (bodyOn->get());
}

TEST_F (SnapshotMorph, CopyIntoTheSnapshotInForceRestartsTheMorphTowardTheCopiedValues)
{
    Tessel2::SnapshotMorphProbe::copyIntoSnapshotInForce (*processor, recordOf (*processor, wide), 0.625f);
    processor->applySnapshotMorph (2400);
    EXPECT_NEAR (wide->getValue(), 0.4375f, 1.0e-6f);
    processor->applySnapshotMorph (2400);
    EXPECT_EQ (wide->getValue(), 0.625f);
    EXPECT_EQ (processor->getCurrentSnapshotIndex(), 0);

    // The same word does not start it again.
    processor->applySnapshotMorph (2400);
    EXPECT_EQ (processor->getMorphRemainingSamples(), 0.0);
}

TEST_F (SnapshotMorph, StateLoadAdoptsTheRestoredSnapshotWithoutMovingAnything)
{
    load (1.0f, 0.375f); // C selected, "wide" not at C's value
    processor->applySnapshotMorph (512);
    EXPECT_EQ (processor->getCurrentSnapshotIndex(), 2);
    EXPECT_EQ (processor->getMorphRemainingSamples(), 0.0);
    EXPECT_EQ (wide->getValue(), 0.375f);
}

TEST_F (SnapshotMorph, SaveDuringAMorphStoresTheTargets)
{
    select (1);
    // Requested but not yet taken up by the audio thread.
    EXPECT_EQ (savedValue (writeState (*processor), "wide"), 0.75f);

    processor->applySnapshotMorph (1200);
    const auto during = writeState (*processor);
    EXPECT_EQ (savedValue (during, "wide"), 0.75f);
    EXPECT_EQ (savedValue (during, "body_on"), 1.0f);
    EXPECT_EQ (during.at ("Params").at ("silk").at ("RealWorld").asString(), "2x");
    EXPECT_NEAR (wide->getValue(), 0.375f, 1.0e-6f);

    // A parameter the user took over is saved where the user left it.
    bodyOn->setValueNotifyingHost (0.0f);
    EXPECT_EQ (savedValue (writeState (*processor), "body_on"), 0.0f);

    // Restoring that save lands on the targets at once.
    auto restored = t2test::makeProcessor();
    restored->prepareToPlay (rate, 512);
    restored->getProductState().restore (during, 1);
    restored->applySnapshotMorph (512);
    EXPECT_EQ (static_cast<juce::RangedAudioParameter*> (restored->getParameterRegistry().wide.typedParameter())->getValue(), 0.75f);
    EXPECT_EQ (restored->getCurrentSnapshotIndex(), 1);
}

TEST_F (SnapshotMorph, RunsWithoutAllocating)
{
    select (2);
    t2test::AllocationCounter counter;
    for (int i = 0; i < 12; ++i)
        processor->applySnapshotMorph (480);
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
    EXPECT_EQ (wide->getValue(), 0.5f);
}

TEST_F (SnapshotMorph, NothingMovesWithoutASnapshotParameter)
{
    Tessel2::SnapshotMorphProbe::forgetSnapshotParameter (*processor);
    select (1);
    for (int i = 0; i < 12; ++i)
        processor->applySnapshotMorph (480);
    EXPECT_EQ (wide->getValue(), 0.25f);
    EXPECT_EQ (processor->getCurrentSnapshotIndex(), 0);
}

TEST_F (SnapshotMorph, SuspendedApplicationMovesNothingUntilResumed)
{
    select (1);
    processor->suspendSnapshotApplication();
    processor->applySnapshotMorph (4800);
    EXPECT_EQ (wide->getValue(), 0.25f);
    processor->resumeSnapshotApplication();
    processor->applySnapshotMorph (4800);
    EXPECT_EQ (wide->getValue(), 0.75f);
}
TEST_F (SnapshotMorph, StateLoadsAndSelectionsWhileTheAudioThreadMorphs)
{
    std::atomic<bool> running { true };
    std::thread audio ([&] {
        while (running.load())
            processor->applySnapshotMorph (64);
    });
    for (int i = 0; i < 30; ++i)
    {
        select (i % 3);
        if (i % 5 == 0)
            load (static_cast<float> (i % 3) / 2.0f, 0.25f);
        (void) writeState (*processor);
    }
    load (1.0f, 0.375f);
    running = false;
    audio.join();

    processor->applySnapshotMorph (64);
    EXPECT_EQ (processor->getCurrentSnapshotIndex(), 2);
    EXPECT_EQ (processor->getMorphRemainingSamples(), 0.0);
    EXPECT_EQ (wide->getValue(), 0.375f);
}

// A ranged parameter keeps real units: for some normalised values, setting the value reads back
// one float step away, which the morph's tolerance took for arrived. The morph then ended beside
// the snapshot's value, and a save made during the morph (the value being settled at) differed
// from one made after it.
TEST_F (SnapshotMorph, EndsOnExactlyTheSnapshotsValueWhereSettingItReadsBackAFloatStepAway)
{
    SnapshotMorphRecord* record = nullptr;
    float drifting = 0.0f;
    for (std::size_t i = 0; i < processor->getNumMorphRecords() && record == nullptr; ++i)
    {
        auto& candidate = const_cast<SnapshotMorphRecord&> (processor->getMorphRecord (i));
        if (candidate.parameter->isDiscrete())
            continue;
        // Where the drifting values lie depends on how the range's arithmetic was compiled (an
        // optimised build folds it differently from a debug one), so the search tries several
        // stretches of the range.
        const auto readBack = [&candidate] (float x) { return candidate.parameter->convertTo0to1 (candidate.parameter->convertFrom0to1 (x)); };
        for (const float start : { 0.3f, 0.1f, 0.5f, 0.7f, 0.9f, 0.2f, 0.4f, 0.6f, 0.8f })
        {
            float v = start;
            for (int step = 0; step < 20000 && record == nullptr; ++step, v = std::nextafter (v, 1.0f))
            {
                // A value that drifts, and that a neighbouring value reaches exactly (the one-step case).
                if (readBack (v) != v && (readBack (std::nextafter (v, 1.0f)) == v || readBack (std::nextafter (v, 0.0f)) == v))
                {
                    record = &candidate;
                    drifting = v;
                }
            }
            if (record != nullptr)
                break;
        }
    }
    ASSERT_NE (record, nullptr) << "no continuous parameter whose range drifts";
    const auto id = record->parameter->getParameterID();
    SCOPED_TRACE (id.toStdString());
    record->values[1].store (drifting);

    select (1);
    processor->applySnapshotMorph (512);
    const float savedDuring = savedValue (writeState (*processor), id.toRawUTF8());
    EXPECT_EQ (savedDuring, drifting);
    for (int run = 512; run < morphSamples; run += 512)
        processor->applySnapshotMorph (512);
    EXPECT_EQ (processor->getMorphRemainingSamples(), 0.0);
    EXPECT_EQ (record->parameter->getValue(), drifting);
    EXPECT_EQ (savedValue (writeState (*processor), id.toRawUTF8()), savedDuring);
}
} // namespace

} // namespace snapshot_morph_test
