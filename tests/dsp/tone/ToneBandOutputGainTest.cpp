/*
 * Checks the gain applied after the band's filter: which target the settings lead to, how the ramp
 * reaches it, and when it is skipped. A settings call sets target, step and remaining, and
 * processing then moves current towards the target sample by sample, across block edges. Many
 * tests write outputGain directly to start from a known gain. They feed constant samples through a
 * band whose filter is neutral or switched off, so the output shows the gain itself.
 */
#include "ToneBandTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tone_band_output_gain_test
{

namespace
{
using Tessel2::ToneBand;
using Tessel2::ToneBandSettings;

TEST (ToneBandOutputGain, CompensationTargetsOfEachMode)
{
    struct Case
    {
        const char* what;
        void (*fill) (ToneBandSettings&);
        float target;
    };
    // Targets are linear gains, 10 to the power dB / 20: 0.5011872 is -6 dB, 0.4466836 is -7 dB,
    // 0.12589253 is -18 dB and 1.4125376 is +3 dB. The fill functions capture nothing, which lets
    // them convert to plain function pointers.
    const Case cases[] {
        { "mode 1 structure 3", [] (ToneBandSettings& s) { s.type = 1; s.designA.structure = 3; s.designA.character.drive = 40.0f; }, 0.5011872f },
        { "mode 1 structure 2", [] (ToneBandSettings& s) { s.type = 1; s.designA.structure = 2; }, 0.70794578f },
        { "mode 1 structure 4", [] (ToneBandSettings& s) { s.type = 1; s.designA.structure = 4; }, 1.2589254f },
        { "mode 1 solver character, drive 10", [] (ToneBandSettings& s) { s.type = 1; s.designA.character.kind = 4; s.designA.character.drive = 10.0f; }, 0.4466836f },
        { "mode 1 character drive far below", [] (ToneBandSettings& s) {
              s.type = 1; s.designA.character.kind = 4; s.designA.character.drive = 1e5f; s.designA.character.amount = 1.0f; }, 0.12589253f },
        { "mode 1 NaN amount counts as 0", [] (ToneBandSettings& s) {
              s.type = 1; s.designA.character.amount = std::nanf (""); s.designA.q = 8.0f; }, 1.0f },
        { "mode 1 amount and resonance", [] (ToneBandSettings& s) {
              s.type = 1; s.designA.character.amount = 1.0f; s.designA.q = 8.0f; }, 0.74989421f }, // -2.5 dB
        { "mode 2 follows its structure only", [] (ToneBandSettings& s) {
              s.type = 2; s.designB.structure = 3; s.designB.character.kind = 4; s.designB.character.drive = 10.0f; }, 0.5011872f },
        { "mode 2 ignores the character", [] (ToneBandSettings& s) { s.type = 2; s.designB.character.kind = 4; s.designB.character.drive = 10.0f; }, 1.0f },
        { "mode 4 low morph, drive 10", [] (ToneBandSettings& s) { s.type = 4; s.semMorph = 0.0f; s.semDrive = 10.0f; }, 0.26915348f }, // -11.4 dB
        { "mode 4 high morph, amount and resonance", [] (ToneBandSettings& s) { s.type = 4; s.semMorph = 1.0f; s.semAmount = 1.0f; s.semResonance = 1.0f; }, 0.74989421f }, // -2.5 dB
        { "mode 4 middle morph", [] (ToneBandSettings& s) { s.type = 4; }, 1.0592537f },           // +0.5 dB
        { "mode 4 band-pass tap ceiling", [] (ToneBandSettings& s) { s.type = 4; s.semTap = 1; }, 1.4125376f },
        { "mode 5 response 2", [] (ToneBandSettings& s) { s.type = 5; s.ladder.response = 2; }, 1.4125376f },
        { "mode 5 response 0", [] (ToneBandSettings& s) { s.type = 5; s.ladder.response = 0; }, 0.89125094f },
        { "mode 5 unknown response", [] (ToneBandSettings& s) { s.type = 5; s.ladder.response = 9; }, 1.0f },
        { "mode 6", [] (ToneBandSettings& s) { s.type = 6; s.coupledLadder.drive = 100.0f; }, 1.4125376f },
        { "mode 3", [] (ToneBandSettings& s) { s.type = 3; s.shelf.gainDb = 9.0f; }, 1.0f },
        { "mode 7", [] (ToneBandSettings& s) { s.type = 7; }, 1.0f },
    };
    for (const auto& c : cases)
    {
        ToneBandSettings s;
        s.gainCompensation = 1;
        c.fill (s);
        EXPECT_NEAR (ToneBand::outputGainTargetFor (s), c.target, 2e-7f) << c.what;
        // The same settings with the value 2 must give exactly unity, so the targets above come
        // from the compensation and not from another gain.
        s.gainCompensation = 2;
        EXPECT_EQ (ToneBand::outputGainTargetFor (s), 1.0f) << c.what;
    }
}

TEST (ToneBandOutputGain, ARampOfLengthLLandsOnTheTargetAtSampleL)
{
    ToneBand band (tonetest::makeSpec());
    ToneBandSettings s;
    s.type = 6;
    s.gainCompensation = 1;
    band.updateSettings (s, 48000.0);
    // 1200 samples are 25 ms at 48 kHz.
    ASSERT_EQ (band.outputGain.length, 1200);
    ASSERT_EQ (band.outputGain.remaining, 1200);
    band.mode = 0; // the ramp alone, without the coupled ladder's filtering

    // Ones through 37-sample blocks, so the ramp crosses block edges.
    std::vector<float> x (1300, 1.0f);
    tonetest::runMono (band, x, 37);
    for (int n = 1; n < 1199; ++n)
        EXPECT_LT (x[static_cast<std::size_t> (n)], x[static_cast<std::size_t> (n + 1)]) << n;
    EXPECT_NE (x[1198], 1.4125376f);
    // The gain steps before it is applied, so sample index n has taken n + 1 steps and index 1199
    // is the first at the target. Exact equality rules out a remainder from adding 1200 rounded
    // steps.
    EXPECT_EQ (x[1199], 1.4125376f); // the 1200th sample
    for (std::size_t n = 1199; n < x.size(); ++n)
        ASSERT_EQ (x[n], 1.4125376f) << n;
    EXPECT_EQ (band.outputGain.current, 1.4125376f);
    EXPECT_EQ (band.outputGain.remaining, 0);
}

TEST (ToneBandOutputGain, SingleSectionRampsTheGainBackToUnity)
{
    ToneBand band (tonetest::makeSpec());
    band.setSingleSection (5, 1000.0f, 1.0f, 0.0f, 48000.0);
    // Plants a settled gain of one half, as if compensation had been active. The repeated call has
    // identical filter parameters, so what it changes is the gain.
    band.outputGain.current = band.outputGain.target = 0.5f;

    band.setSingleSection (5, 1000.0f, 1.0f, 0.0f, 48000.0);
    EXPECT_EQ (band.outputGain.target, 1.0f);
    EXPECT_EQ (band.outputGain.remaining, 1200);
    EXPECT_FLOAT_EQ (band.outputGain.step, 0.5f / 1200.0f);
    EXPECT_EQ (band.mode, 2);
    EXPECT_FALSE (band.hasApplied);

    std::vector<float> x (1200, 1.0f);
    tonetest::runMono (band, x);
    // The first sample already includes one step, 0.5 + 0.000417. The bell has 0 dB, so the ones
    // pass unaltered and the last sample can be compared exactly.
    EXPECT_NEAR (x[0], 0.5f + 0.5f / 1200.0f, 1e-6f);
    EXPECT_EQ (x.back(), 1.0f);
}

// A target that differs from unity by about one float step counts as equal and starts no ramp,
// while four steps do. Below one the spacing is half as wide, so 0.99999994 is the nearest
// neighbour. NaN has to count as different, or the gain would never recover from it.
TEST (ToneBandOutputGain, RetargetingIsRelativeToFloatEpsilon)
{
    struct Case { float target; bool ramps; };
    const Case cases[] {
        { 1.0000005f, true },  // four steps of 1.19e-7 above one
        { 1.0000001f, false }, // one step
        { 0.99999994f, false },
        { std::nanf (""), true },
    };
    for (const auto& c : cases)
    {
        ToneBand band (tonetest::makeSpec());
        band.setSingleSection (5, 1000.0f, 1.0f, 0.0f, 48000.0);
        band.outputGain.current = band.outputGain.target = c.target;
        band.setSingleSection (5, 1000.0f, 1.0f, 0.0f, 48000.0);
        EXPECT_EQ (band.outputGain.remaining > 0, c.ramps) << c.target;
    }
}

// This limit is wider than the one for starting a ramp: 1.0000005 is worth a ramp but not a
// multiply. The exact comparison can tell, because scaling 0.3 by it would move the result by
// about five float steps.
TEST (ToneBandOutputGain, NoMultiplyWithinOneMillionthOfUnity)
{
    struct Case { float current; bool scales; };
    for (const Case c : { Case { 1.0000005f, false }, Case { 1.00001f, true }, Case { 0.9999995f, false } })
    {
        ToneBand band (tonetest::makeSpec());
        band.outputGain.current = band.outputGain.target = c.current;
        std::vector<float> x (64, 0.3f);
        tonetest::runMono (band, x);
        if (c.scales)
            EXPECT_EQ (x[10], 0.3f * c.current);
        else
            EXPECT_EQ (x[10], 0.3f);
    }
}

// Leaves a ramp pending towards -6 dB and puts non-zero values in the filter state, so processing
// even one sample would alter something checked below.
TEST (ToneBandOutputGain, AnEmptyBlockTouchesNothing)
{
    ToneBand band (tonetest::makeSpec());
    ToneBandSettings s;
    s.type = 2;
    s.gainCompensation = 1;
    s.designB.structure = 3;
    s.designB.responseType = 5;
    s.designB.gainDb = 6.0f;
    band.updateSettings (s, 48000.0);
    band.sections[0].monoState = { 0.25, -0.5 };
    const auto before = band.outputGain;

    float sample = 0.7f;
    float* table[] { &sample };
    core::dsp::DspBuffer empty (table, 1, 0);
    band.process (empty);
    EXPECT_EQ (sample, 0.7f);
    EXPECT_EQ (band.outputGain.remaining, before.remaining);
    EXPECT_EQ (band.outputGain.current, before.current);
    EXPECT_EQ (band.sections[0].monoState[0], 0.25);
    EXPECT_EQ (band.sections[0].monoState[1], -0.5);
}
} // namespace

} // namespace tone_band_output_gain_test
