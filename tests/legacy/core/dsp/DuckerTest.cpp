// The first edition's parameter-switch ducker at 48 kHz: the fade around a switch, switches
// applied together, a change undone during the fade, rounding, and the rest after preparation.

#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/Ducker.h"
#include "legacy/tessel/params/Parameters.h"

#include <gtest/gtest.h>

#include <vector>

namespace ducker_test
{

namespace
{

float value (const juce::RangedAudioParameter& p)
{
    return p.getValue();
}

void set (juce::RangedAudioParameter& p, float normalised)
{
    p.setValue (normalised);
}
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_core::dsp::Ducker;

constexpr int block = 512;

struct Fixture
{
    Fixture()
    {
        spec->update (48000.0, block, 2);
        ducker.watch (*parameters.tapeOn);
        ducker.watch (*parameters.multiCompOn);
        ducker.watch (*parameters.monitorMode);
        ducker.watch (*parameters.loudOn);
        buffer.setSize (2, block);
    }

    /** Runs one block of ones through the ducker and returns the gains it applied (channel 0;
        channel 1 must match). */
    std::vector<float> run()
    {
        for (int ch = 0; ch < 2; ++ch)
            std::fill_n (buffer.getWritePointer (ch), block, 1.0f);
        ducker.process (buffer);
        std::vector<float> gains (buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        for (int i = 0; i < block; ++i)
            EXPECT_EQ (buffer.getReadPointer (1)[i], gains[static_cast<std::size_t> (i)]);
        return gains;
    }

    float applied (const juce::RangedAudioParameter& p) const { return ducker.appliedValue (p); }

    std::shared_ptr<SpecWrapper> spec = std::make_shared<SpecWrapper>();
    tessel2_legacy_tessel::params::Parameters parameters;
    Ducker ducker { spec };
    core::dsp::DspBuffer buffer;
};

TEST (LegacyDucker, ASwitchFadesOutOverFiveBlocksTakesEffectAtTheSixthAndFadesIn)
{
    Fixture f;
    EXPECT_EQ (f.ducker.ramp.getStepsToTarget(), 2400);
    ASSERT_EQ (f.ducker.getEntries().size(), 4u);
    EXPECT_EQ (f.ducker.getEntries()[0].parameter, f.parameters.tapeOn.get());
    EXPECT_EQ (f.ducker.getEntries()[3].parameter, f.parameters.loudOn.get());
    const float before = value (*f.parameters.loudOn);
    set (*f.parameters.loudOn, before < 0.5f ? 1.0f : 0.0f);

    std::vector<float> gains;
    for (int b = 0; b < 5; ++b)
    {
        const auto g = f.run();
        gains.insert (gains.end(), g.begin(), g.end());
        EXPECT_EQ (f.applied (*f.parameters.loudOn), before) << "block " << b; // the old value all through the fade-out
    }
    // Sample k of the fade-out is 1 - (k + 1) / 2400; it reaches 0 on sample 2399, inside block 5.
    for (int k = 0; k < 2400; ++k)
        ASSERT_NEAR (gains[static_cast<std::size_t> (k)], 1.0f - static_cast<float> (k + 1) / 2400.0f, 1.0e-4f) << k; // the ramp accumulates its step in single precision
    for (std::size_t k = 2399; k < gains.size(); ++k)
        ASSERT_EQ (gains[k], 0.0f) << k;

    // The sixth block applies the switch and starts the fade-in from 0.
    std::vector<float> fadeIn = f.run();
    EXPECT_EQ (f.applied (*f.parameters.loudOn), value (*f.parameters.loudOn));
    for (int b = 0; b < 4; ++b)
    {
        const auto g = f.run();
        fadeIn.insert (fadeIn.end(), g.begin(), g.end());
    }
    for (int k = 0; k < 2400; ++k)
        ASSERT_NEAR (fadeIn[static_cast<std::size_t> (k)], static_cast<float> (k + 1) / 2400.0f, 1.0e-4f) << k; // the ramp accumulates its step in single precision
    EXPECT_EQ (fadeIn[2399], 1.0f);
    for (std::size_t k = 2400; k < fadeIn.size(); ++k)
        ASSERT_EQ (fadeIn[k], 1.0f) << k;
}

TEST (LegacyDucker, SwitchesChangedDuringOneFadeOutAreAppliedTogether)
{
    Fixture f;
    const float loud = value (*f.parameters.loudOn);
    const float tape = value (*f.parameters.tapeOn);
    set (*f.parameters.loudOn, 1.0f - loud);
    (void) f.run();
    set (*f.parameters.tapeOn, 1.0f - tape);
    for (int b = 1; b < 5; ++b)
    {
        const auto g = f.run();
        EXPECT_EQ (f.applied (*f.parameters.tapeOn), tape);
        EXPECT_EQ (f.applied (*f.parameters.loudOn), loud);
        if (b == 4)
        {
            EXPECT_EQ (g.back(), 0.0f); // the second change kept the first fade's course
        }
    }
    (void) f.run();
    EXPECT_EQ (f.applied (*f.parameters.loudOn), 1.0f - loud);
    EXPECT_EQ (f.applied (*f.parameters.tapeOn), 1.0f - tape);
}

TEST (LegacyDucker, AChangeUndoneBeforeTheFadeEndsStillDucksOnceAndChangesNothing)
{
    Fixture f;
    const float loud = value (*f.parameters.loudOn);
    set (*f.parameters.loudOn, 1.0f - loud);
    (void) f.run();
    set (*f.parameters.loudOn, loud);
    float lowest = 1.0f;
    int blocksAtZero = 0;
    for (int b = 1; b < 16; ++b)
    {
        const auto g = f.run();
        lowest = std::min (lowest, *std::min_element (g.begin(), g.end()));
        blocksAtZero += g.back() == 0.0f ? 1 : 0;
        EXPECT_EQ (f.applied (*f.parameters.loudOn), loud);
    }
    EXPECT_EQ (lowest, 0.0f);
    EXPECT_EQ (blocksAtZero, 1); // one duck, out and in
    EXPECT_EQ (f.ducker.ramp.getCurrentValue(), 1.0f);
    EXPECT_FALSE (f.ducker.ramp.isSmoothing());
}

TEST (LegacyDucker, ValuesEqualToWithinRoundingDoNotDuck)
{
    Fixture f;
    set (*f.parameters.tapeOn, 1.0f);
    f.ducker.synchronise();
    // One unit in the last place below 1 is the same value; a thousandth is a change.
    set (*f.parameters.tapeOn, std::nextafter (1.0f, 0.0f));
    for (const float g : f.run())
        ASSERT_EQ (g, 1.0f);
    set (*f.parameters.tapeOn, 0.999f);
    EXPECT_LT (f.run().back(), 1.0f);
}

TEST (LegacyDucker, PreparationAndSynchronisationLeaveTheGainAtExactlyOne)
{
    Fixture f;
    set (*f.parameters.loudOn, 1.0f - value (*f.parameters.loudOn));
    (void) f.run();
    (void) f.run();
    ASSERT_LT (f.ducker.ramp.getCurrentValue(), 1.0f);
    f.spec->update (44100.0, block, 2);
    EXPECT_EQ (f.ducker.ramp.getCurrentValue(), 1.0f);
    EXPECT_EQ (f.ducker.ramp.getTargetValue(), 1.0f);
    EXPECT_FALSE (f.ducker.ramp.isSmoothing());
    EXPECT_EQ (f.ducker.ramp.getStepsToTarget(), 2205);
    EXPECT_EQ (f.applied (*f.parameters.loudOn), value (*f.parameters.loudOn));

    set (*f.parameters.multiCompOn, 1.0f - value (*f.parameters.multiCompOn));
    (void) f.run();
    f.ducker.synchronise();
    EXPECT_EQ (f.ducker.ramp.getCurrentValue(), 1.0f);
    for (const float g : f.run())
        ASSERT_EQ (g, 1.0f);
    EXPECT_EQ (f.applied (*f.parameters.multiCompOn), value (*f.parameters.multiCompOn));
}
} // namespace

} // namespace ducker_test
