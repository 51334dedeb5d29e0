/*
 * Checks when two settings snapshots count as equal, and what a band does with the snapshot it
 * last applied. The comparison tests work on single floats first and then on whole
 * ToneBandSettings, where type decides which members take part. The later tests pass snapshots to
 * ToneBand::updateSettings and detect a re-apply through the section coefficients and the output
 * gain ramp. The band remembers both settings and sample rate, and reset must drop that memory so
 * that identical settings are applied again.
 */
#include "ToneBandTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace tone_band_settings_test
{

namespace
{
using Tessel2::ToneBand;
using Tessel2::ToneBandDesign;
using Tessel2::ToneBandSettings;
using Tessel2::toneBandValuesMatch;

// The scale in the tolerance does not drop below 1: for 0 against 2e-6 the limit is 1 * 1e-6 +
// 1e-7 = 1.1e-6, so 1e-6 still matches and 2e-6 does not. Infinity against the largest float must
// fail even though their difference and a tolerance scaled by infinity would both be infinite.
TEST (ToneBandSettings, ValuesMatchWithinTheRelativeAndAbsoluteTolerance)
{
    struct Case { float a, b; bool equal; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Setting the lowest mantissa bit keeps the value a NaN but changes its bit pattern, which
    // separates a match by identical bits from a match of any two NaNs.
    const float otherNan = std::bit_cast<float> (std::bit_cast<std::uint32_t> (nan) | 1u);
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] {
        { 1000.0f, 1000.0009f, true },   // tolerance 1000 * 1e-6 + 1e-7
        { 1000.0f, 1000.0013f, false },
        { 0.0f, 2e-6f, false },          // tolerance 1.1e-6
        { 0.0f, 1e-6f, true },
        { -0.0f, 0.0f, true },
        { nan, nan, true },              // identical bits
        { nan, otherNan, false },
        { nan, 0.0f, false },
        { inf, inf, true },
        { inf, std::numeric_limits<float>::max(), false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (toneBandValuesMatch (c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ (toneBandValuesMatch (c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST (ToneBandSettings, ModeZeroSnapshotsCompareOnlyTheirTagAndCompensation)
{
    ToneBandSettings a, b;
    b.designA.frequencyHz = 50.0f;
    b.designB.gainDb = 12.0f;
    b.shelf.gainDb = 3.0f;
    b.semDrive = 9.0f;
    EXPECT_TRUE (ToneBandSettings::approximatelyEquals (a, b));

    b.identity[2] = 1;
    EXPECT_FALSE (ToneBandSettings::approximatelyEquals (a, b));
    // The tag goes back to its old value first, so the next mismatch can come from the
    // compensation alone.
    b.identity[2] = 0;
    b.gainCompensation = 1;
    EXPECT_FALSE (ToneBandSettings::approximatelyEquals (a, b));
}

TEST (ToneBandSettings, LadderAndKernelSnapshotsNeverCompareEqual)
{
    // These types are unequal even to themselves, so a false result does not prove that a setting
    // changed.
    for (const int type : { 5, 6, 7, 8, -1 })
    {
        ToneBandSettings s;
        s.type = type;
        EXPECT_FALSE (ToneBandSettings::approximatelyEquals (s, s)) << type;
    }
}

// Rows that expect true change either a member the mode does not use, such as designB in mode 1,
// or a used one by less than the tolerance: 1e-7 on the section shape is below 1.1e-6.
TEST (ToneBandSettings, EachModeComparesTheFieldsItDesignsFrom)
{
    struct Case
    {
        int type;
        void (*change) (ToneBandSettings&);
        bool equal;
        const char* what;
    };
    const Case cases[] {
        { 1, [] (ToneBandSettings& s) { s.designA.frequencyHz += 1.0f; }, false, "designA frequency" },
        { 1, [] (ToneBandSettings& s) { s.designA.character.laneDrive[3] = 0.5f; }, false, "lane drive" },
        { 1, [] (ToneBandSettings& s) { s.designA.character.oversample = 1; }, false, "oversample flag" },
        { 1, [] (ToneBandSettings& s) { s.designA.matchedVariant = 1; }, false, "matched variant" },
        { 1, [] (ToneBandSettings& s) { s.designB.frequencyHz += 1.0f; }, true, "designB in mode 1" },
        { 2, [] (ToneBandSettings& s) { s.designB.q = 2.0f; }, false, "designB Q" },
        { 2, [] (ToneBandSettings& s) { s.sectionStructure = 2; }, false, "structure" },
        { 2, [] (ToneBandSettings& s) { s.bandwidthHz = 300.0f; }, false, "bandwidth" },
        { 2, [] (ToneBandSettings& s) { s.sectionShape += 1e-7f; }, true, "shape within tolerance" },
        { 2, [] (ToneBandSettings& s) { s.designA.q = 2.0f; }, true, "designA in mode 2" },
        { 3, [] (ToneBandSettings& s) { s.shelf.isHigh = 1; }, false, "shelf kind" },
        { 3, [] (ToneBandSettings& s) { s.shelf.slope = 0.5f; }, false, "shelf shape" },
        { 3, [] (ToneBandSettings& s) { s.designB.q = 2.0f; }, true, "designB in mode 3" },
        { 4, [] (ToneBandSettings& s) { s.semMorph = 0.9f; }, false, "morph" },
        { 4, [] (ToneBandSettings& s) { s.semNormalise = false; }, false, "normalise" },
        { 4, [] (ToneBandSettings& s) { s.shelf.gainDb = 4.0f; }, true, "shelf in mode 4" },
    };
    for (const auto& c : cases)
    {
        ToneBandSettings a;
        // The type is set before the copy, so both snapshots are in the same mode and differ only
        // by the change under test.
        a.type = c.type;
        ToneBandSettings b = a;
        c.change (b);
        EXPECT_EQ (ToneBandSettings::approximatelyEquals (a, b), c.equal) << c.what;
    }
}

Tessel2::ToneBandSettings bellSnapshot (float gainDb)
{
    ToneBandSettings s;
    s.type = 2;
    s.designB.responseType = 5;
    s.designB.frequencyHz = 1000.0f;
    s.designB.q = 1.0f;
    s.designB.gainDb = gainDb;
    return s;
}

TEST (ToneBandSettings, UpdateKeepsTheMemoWithinHalfAHertzAndReappliesBeyond)
{
    ToneBand band (tonetest::makeSpec());
    auto s = bellSnapshot (6.0f);
    s.gainCompensation = 1;
    s.designB.structure = 3; // a -6 dB compensation target, so a re-apply is visible in the ramp
    band.updateSettings (s, 48000.0);
    EXPECT_TRUE (band.hasApplied);
    EXPECT_EQ (band.outputGain.length, 1200);
    EXPECT_EQ (band.outputGain.remaining, 1200);

    // Move the design under the band's feet: only a re-apply would restore it.
    const auto applied = band.sections[0].coefficients;
    band.sections[0].coefficients.head.a1 = 0.0;
    band.outputGain.remaining = 7;

    // A difference of exactly 0.5 Hz still counts as the same rate, so the altered coefficient and
    // the ramp position stay as they were.
    band.updateSettings (s, 48000.5);
    EXPECT_EQ (band.sections[0].coefficients.head.a1, 0.0);
    EXPECT_EQ (band.outputGain.length, 1200);
    EXPECT_EQ (band.outputGain.remaining, 7);

    // This is only 0.1 Hz from the previous call but 0.6 Hz from the applied 48000. The re-apply
    // therefore also shows that a skipped call does not move the reference rate; otherwise a slow
    // drift in small steps would go unnoticed.
    band.updateSettings (s, 48000.6);
    EXPECT_NEAR (band.sections[0].coefficients.head.a1, applied.head.a1, 1e-4);
    EXPECT_EQ (band.outputGain.length, 1200); // floor (0.025 * 48000.6)
    EXPECT_EQ (band.outputGain.remaining, 0); // the new length snaps the ramp, and the target is unchanged
    EXPECT_DOUBLE_EQ (band.appliedSampleRate, 48000.6);

    // 0.025 * 44100 is 1102.5, and the length is rounded down.
    band.updateSettings (s, 44100.0);
    EXPECT_EQ (band.outputGain.length, 1102);
}

TEST (ToneBandSettings, ResetForgetsTheAppliedSnapshot)
{
    ToneBand band (tonetest::makeSpec());
    const auto s = bellSnapshot (6.0f);
    band.updateSettings (s, 48000.0);
    EXPECT_EQ (band.mode, 2);
    band.reset();
    EXPECT_EQ (band.mode, 0);
    EXPECT_FALSE (band.hasApplied);
    EXPECT_EQ (band.activeSectionCount, 0u);

    // Same snapshot and same rate as before the reset: if the memo had survived, this call would
    // be skipped and the band would stay in mode 0 without sections.
    band.updateSettings (s, 48000.0);
    EXPECT_EQ (band.mode, 2);
    EXPECT_EQ (band.activeSectionCount, 1u);
}

TEST (ToneBandSettings, ModeZeroBandsOnlyApplyTheirOutputGain)
{
    ToneBand band (tonetest::makeSpec());
    // A bell is applied first, so that a section left running after the switch to mode 0 would
    // change the samples. The exact comparison below also requires the output gain to be exactly
    // 1.
    band.updateSettings (bellSnapshot (6.0f), 48000.0);
    ToneBandSettings off;
    band.updateSettings (off, 48000.0);
    std::vector<float> x (256, 0.25f);
    const auto expected = x;
    tonetest::runMono (band, x);
    EXPECT_EQ (x, expected);
}
} // namespace

} // namespace tone_band_settings_test
