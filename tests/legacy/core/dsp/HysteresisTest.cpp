// The first edition's tape model object: its controls' initial values, the coefficients derived
// from them and the reset of its state.

#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/Hysteresis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace hysteresis_test
{

namespace
{
using tessel2_legacy_core::SpecWrapper;
using Tape = tessel2_legacy_core::dsp::Hysteresis<double, 2>;

// The rate is the only parameter, since the checked values depend on it alone; blocks stay at 256
// samples in stereo.
std::shared_ptr<SpecWrapper> specAt (double rate)
{
    auto spec = std::make_shared<SpecWrapper>();
    spec->update (rate, 256, 2);
    return spec;
}

TEST (LegacyTape, TheInitialControlsGiveTheModelsCoefficients)
{
    // Const, so the coefficients must be complete after construction, with no reset or tick first.
    const Tape tape (specAt (176400.0));
    EXPECT_NEAR (tape.Ms, 1.88, 1.0e-7);
    EXPECT_NEAR (tape.a, 0.52726, 5.0e-6);
    EXPECT_NEAR (tape.c, 0.88443, 5.0e-6);
    EXPECT_NEAR (tape.oneMinusC, 0.11557, 5.0e-6);
    // Independent forms: a = Ms / (0.01 + 6 drive), c = sqrt(1 - width) - 0.01, with the
    // controls' single-precision initial values.
    const double drive = 0.5926f, width = 0.2f;
    // With drive 0.5926 the divisor is 0.01 + 3.5556 = 3.5656, and 1.88 / 3.5656 gives the 0.52726
    // checked above. Width 0.2 likewise gives sqrt(0.8) - 0.01 = 0.88443.
    EXPECT_DOUBLE_EQ (tape.a, tape.Ms / (0.01 + 6.0 * drive));
    EXPECT_DOUBLE_EQ (tape.c, std::sqrt (1.0 - width) - 0.01);
    EXPECT_DOUBLE_EQ (tape.invA, 1.0 / tape.a);
    EXPECT_DOUBLE_EQ (tape.mix, 1.0);
    EXPECT_DOUBLE_EQ (tape.oneMinusMix, 0.0);
    EXPECT_DOUBLE_EQ (tape.samplingPeriod, 1.0 / 176400.0);
    EXPECT_DOUBLE_EQ (tape.diffAlpha, 0.786);
    // The second channel's differentiator must hold the same alpha as the model's own field.
    EXPECT_DOUBLE_EQ (tape.differentiators[1]->alpha, 0.786);
    EXPECT_EQ (tape.getName(), "Hyst");
}

TEST (LegacyTape, FullWidthAndFullSaturationReachTheirLimits)
{
    Tape tape (specAt (96000.0));
    // Setting a target only starts a ramp. The reset below jumps to the target and derives the
    // coefficients from it, so it has to come after both calls.
    tape.width.setTargetValue (1.0);
    tape.saturation.setTargetValue (1.0);
    tape.reset();
    // At full width sqrt(1 - 1) is 0, so c drops to -0.01: it can be slightly negative, and code
    // using it must accept that.
    EXPECT_NEAR (tape.c, -0.01, 1.0e-15);
    EXPECT_DOUBLE_EQ (tape.Ms, 0.5);
    // A reset ends the ramps at their targets.
    EXPECT_DOUBLE_EQ (tape.width.getCurrentValue(), 1.0);
    EXPECT_FALSE (tape.saturation.isSmoothing());
}

TEST (LegacyTape, ResetAndASpecChangeClearTheStateAndTheDifferentiators)
{
    auto spec = specAt (88200.0);
    Tape tape (spec);
    // Both channels' three state words and one differentiator's history are made nonzero, so that
    // the clearing is observable.
    tape.state[0] = { 1.0, 2.0, 3.0 };
    tape.state[1] = { -1.0, 0.5, 0.25 };
    (void) tape.differentiators[0]->tick (0.7);
    tape.drive.setTargetValue (0.9);
    // The spec change acts as a reset too: it clears the state, takes the new sampling period and
    // ends the pending drive ramp.
    spec->update (176400.0, 256, 2);
    for (const auto& channel : tape.state)
        for (const double word : channel)
            EXPECT_EQ (word, 0.0);
    EXPECT_EQ (tape.differentiators[0]->xPrev, 0.0);
    EXPECT_EQ (tape.differentiators[0]->dPrev, 0.0);
    EXPECT_DOUBLE_EQ (tape.samplingPeriod, 1.0 / 176400.0);
    // The divisor is 0.01 + 6 * 0.9 = 5.41, which proves that drive is at its target and not
    // part-way there.
    EXPECT_DOUBLE_EQ (tape.a, tape.Ms / (0.01 + 6.0 * 0.9));
}
} // namespace

} // namespace hysteresis_test
