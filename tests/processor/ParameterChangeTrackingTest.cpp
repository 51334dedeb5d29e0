// The processor's parameter listener, driven through the parameters themselves as the host and
// the editor drive them: completed changes are counted once, user changes stamp the snapshot
// records, a change of the snapshot selector becomes a request word, and a completed change is
// stored into the snapshot in force.

#include "processor/Processor.h"
#include "tests/processor/ProcessorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace parameter_change_tracking_test
{

namespace
{
using Tessel2::Processor;

const Tessel2::SnapshotMorphRecord& recordOf (const Processor& p, const juce::AudioProcessorParameter* parameter)
{
    for (std::size_t i = 0; i < p.getNumMorphRecords(); ++i)
        if (p.getMorphRecord (i).parameter == parameter)
            return p.getMorphRecord (i);
    throw std::logic_error ("no morph record");
}

class ParameterChangeTracking : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = t2test::makeProcessor();
        auto& registry = processor->getParameterRegistry();
        wide = registry.wide.typedParameter();
        glow = registry.glow.typedParameter();
        snapshot = registry.snapshotMode.typedParameter();
    }

    std::uint64_t changes() const { return processor->getSettingsChangeCount(); }

    std::unique_ptr<Processor> processor;
    juce::RangedAudioParameter* wide = nullptr;
    juce::RangedAudioParameter* glow = nullptr;
    juce::AudioParameterChoice* snapshot = nullptr;
};

TEST_F (ParameterChangeTracking, CountsEachCompletedChangeOnce)
{
    const auto before = changes();
    wide->setValueNotifyingHost (0.1f); // outside any gesture
    EXPECT_EQ (changes(), before + 1);

    wide->beginChangeGesture();
    wide->setValueNotifyingHost (0.2f);
    wide->setValueNotifyingHost (0.3f);
    EXPECT_EQ (changes(), before + 1);
    wide->endChangeGesture();
    EXPECT_EQ (changes(), before + 2);

    // Two overlapping gestures: counted when the second one ends.
    wide->beginChangeGesture();
    glow->beginChangeGesture();
    wide->setValueNotifyingHost (0.4f);
    glow->setValueNotifyingHost (0.4f);
    wide->endChangeGesture();
    EXPECT_EQ (changes(), before + 2);
    glow->endChangeGesture();
    EXPECT_EQ (changes(), before + 3);

    // A gesture without a change, and an end without a start, count nothing.
    wide->beginChangeGesture();
    wide->endChangeGesture();
    wide->endChangeGesture();
    EXPECT_EQ (changes(), before + 3);
    // ... and leave no gesture open behind.
    wide->setValueNotifyingHost (0.5f);
    EXPECT_EQ (changes(), before + 4);
}

TEST_F (ParameterChangeTracking, SnapshotSelectorChangeBecomesARequestWord)
{
    // Six user changes take stamps 1 to 6; selecting C takes stamp 7: 7 x 4 + 2.
    for (int i = 1; i <= 6; ++i)
        wide->setValueNotifyingHost (static_cast<float> (i) / 10.0f);
    EXPECT_EQ (recordOf (*processor, wide).changeStamp.load(), 6u);
    snapshot->setValueNotifyingHost (1.0f);
    EXPECT_EQ (processor->getSnapshotRequestWord(), 30u);
}

TEST_F (ParameterChangeTracking, CompletedChangeIsStoredIntoTheSnapshotInForce)
{
    snapshot->setValueNotifyingHost (0.5f); // B
    const auto& record = recordOf (*processor, wide);
    const float a = record.values[0];

    wide->beginChangeGesture();
    wide->setValueNotifyingHost (0.625f);
    EXPECT_NE (record.values[1].load(), 0.625f); // not before the change completes
    wide->endChangeGesture();
    EXPECT_EQ (record.values[1].load(), 0.625f);
    EXPECT_EQ (record.values[0].load(), a);

    // The editor's hook after it set a value from the page stores it the same way.
    snapshot->setValueNotifyingHost (1.0f); // C
    glow->setValueNotifyingHost (0.75f);
    EXPECT_NE (recordOf (*processor, glow).values[2].load(), 0.75f);
    processor->onParameterResetFromEditor ("glow");
    EXPECT_EQ (recordOf (*processor, glow).values[2].load(), 0.75f);
    processor->onParameterResetFromEditor ("no_such_parameter");
}

TEST_F (ParameterChangeTracking, ChangesDuringAStateLoadNeitherStampNorStore)
{
    const auto& record = recordOf (*processor, wide);
    const auto stamp = record.changeStamp.load();
    processor->suspendSnapshotApplication();
    wide->beginChangeGesture();
    wide->setValueNotifyingHost (0.875f);
    wide->endChangeGesture();
    processor->resumeSnapshotApplication();
    EXPECT_EQ (record.changeStamp.load(), stamp);
    EXPECT_NE (record.values[0].load(), 0.875f);
}

TEST_F (ParameterChangeTracking, OwnNotificationsOfMorphedParametersAreIgnored)
{
    processor->prepareToPlay (48000.0, 512);
    struct Seen final : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float v) override { values.push_back (v); }
        void parameterGestureChanged (int, bool) override {}
        std::vector<float> values;
    } seen;

    // B in force, given another value of "wide"; then back to A and to B again, each selected
    // with a completed gesture as the editor does.
    snapshot->setValueNotifyingHost (0.5f);
    processor->applySnapshotMorph (4800);
    wide->beginChangeGesture();
    wide->setValueNotifyingHost (0.75f);
    wide->endChangeGesture();
    snapshot->beginChangeGesture();
    snapshot->setValueNotifyingHost (0.0f);
    snapshot->endChangeGesture();
    processor->applySnapshotMorph (4800);
    ASSERT_EQ (wide->getValue(), recordOf (*processor, wide).values[0].load());
    snapshot->beginChangeGesture();
    snapshot->setValueNotifyingHost (0.5f);
    snapshot->endChangeGesture();
    processor->applySnapshotMorph (4800);
    ASSERT_EQ (wide->getValue(), 0.75f);

    wide->addListener (&seen);
    const auto count = processor->getSettingsChangeCount();
    const auto stamp = recordOf (*processor, wide).changeStamp.load();
    EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return ! seen.values.empty(); }));
    wide->removeListener (&seen);

    EXPECT_EQ (seen.values.front(), 0.75f);
    EXPECT_EQ (processor->getSettingsChangeCount(), count);
    EXPECT_EQ (recordOf (*processor, wide).changeStamp.load(), stamp);
}
} // namespace

} // namespace parameter_change_tracking_test
