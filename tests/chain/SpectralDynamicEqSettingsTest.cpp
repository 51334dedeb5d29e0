/*
 * Pins down how raw settings become usable ones. The tests hand odd or chain-like values to
 * Eq::validated, then feed the result to Eq::derive for times and Q limits or to Eq::makeSegments
 * for the band list, so a change in the validation shows up in the later stages too. Expected
 * values are written out as literals, which makes each table the specification of its rule.
 * Eq::qFloorForGain is a plain function of the gain and is checked without any settings.
 */
#include "tests/chain/SpectralDynamicEqTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace spectral_dynamic_eq_settings_test
{

namespace
{
using namespace sdeqtest;

TEST (SpectralDynamicEqSettings, FrameHopAndLookaheadAreValidated)
{
    struct Case { int frame, hop, lookahead; int frameOut, hopOut, lookaheadOut; };
    // Lookahead is limited to half of the validated frame, not of the requested one: 5000 with a
    // frame of 100 gives 256, because the frame has become 512 first. A frame of 3000 goes to 4096
    // although 2048 is closer in samples (952 away against 1096), so rounding to the nearest power
    // by distance would fail. The hop is capped at the frame itself: 100000 gives 8192.
    const Case cases[] = {
        { 100, 10, 5000, 512, 64, 256 },
        { 3000, 256, 2048, 4096, 256, 2048 },
        { 20000, 100000, 100000, 8192, 8192, 4096 },
        { 2048, 256, 1025, 2048, 256, 1024 },
        { -5, -5, -5, 512, 64, 0 },
        { 1, 64, 0, 512, 64, 0 },
    };
    for (const auto& c : cases)
    {
        Eq::Settings s;
        s.frameSize = c.frame;
        s.hopSize = c.hop;
        s.lookahead = c.lookahead;
        const auto v = Eq::validated (s);
        EXPECT_EQ (v.frameSize, c.frameOut) << c.frame;
        EXPECT_EQ (v.hopSize, c.hopOut) << c.hop;
        EXPECT_EQ (v.lookahead, c.lookaheadOut) << c.lookahead;
    }
}
} // namespace

namespace
{
TEST (SpectralDynamicEqSettings, QCeilingAndNonFiniteDefaults)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { float qMax, focus, qMin; float ceiling; };
    // Infinity takes the focus rule rather than min (x, 25), hence 16 * 0.25 + 4 = 8 and not 25.
    // The last row goes through both steps: -3 is not positive, so the focus rule gives 4, and
    // qMin then lifts it to 9.
    const Case cases[] = {
        { 30.0f, 0.0f, 1.0f, 25.0f },   // positive: min (x, 25)
        { 1e-40f, 0.0f, 1.0f, 1.0f },   // a subnormal counts as positive; the ceiling is at least qMin
        { 0.0f, 0.5f, 1.0f, 12.0f },    // otherwise 16 focus + 4
        { nan, 1.0f, 1.0f, 20.0f },
        { inf, 0.25f, 1.0f, 8.0f },
        { -3.0f, 0.0f, 9.0f, 9.0f },    // below qMin: qMin
    };
    for (const auto& c : cases)
    {
        Eq::Settings s;
        s.qMax = c.qMax;
        s.focus = c.focus;
        s.qMin = c.qMin;
        EXPECT_FLOAT_EQ (Eq::derive (Eq::validated (s)).qCeiling, c.ceiling) << c.qMax;
    }

    Eq::Settings s;
    for (float* f : { &s.segmentOctaves, &s.depthDb, &s.rangeDb, &s.kindMix, &s.qScale, &s.qMin, &s.attackScale, &s.duckLowHz,
                      &s.duckHighHz, &s.minHz, &s.maxHz, &s.splitHz, &s.topSplitHz, &s.speed })
        *f = nan;
    // The finite count is paired with a NaN topSplitHz, and both are expected back as 0. Further
    // down, a split inside its range lets a count of 99 through as 32.
    s.topCount = 5;
    const auto v = Eq::validated (s);
    EXPECT_EQ (v.segmentOctaves, 1.0f);
    EXPECT_EQ (v.depthDb, 6.0f);
    EXPECT_EQ (v.rangeDb, 24.0f);
    EXPECT_EQ (v.kindMix, 0.0f);
    EXPECT_EQ (v.speed, 0.0f);
    EXPECT_EQ (v.qScale, 1.0f);
    EXPECT_EQ (v.qMin, 1.0f);
    EXPECT_EQ (v.attackScale, 1.0f);
    EXPECT_EQ (v.duckLowHz, 2000.0f);
    EXPECT_EQ (v.duckHighHz, 10000.0f);
    EXPECT_EQ (v.minHz, 80.0f);
    EXPECT_EQ (v.maxHz, 12000.0f);
    EXPECT_EQ (v.splitHz, 0.0f);
    EXPECT_EQ (v.topSplitHz, 0.0f);
    EXPECT_EQ (v.topCount, 0);

    // Ranges: below and above.
    Eq::Settings r;
    r.minHz = 9990.0f;
    r.maxHz = 1000.0f;
    r.duckLowHz = 15000.0f;
    r.duckHighHz = 100.0f;
    r.qMin = 0.2f;
    r.splitHz = 10095.0f; // inside (minHz + 10, maxHz - 10) of the validated edges
    // With maxHz raised to 10090 the open interval runs from 10000 to 10080, so 10040 is kept
    // unchanged.
    r.topSplitHz = 10040.0f;
    r.topCount = 99;
    const auto w = Eq::validated (r);
    // An upper edge below its lower one is pushed above it instead of the two being swapped: maxHz
    // becomes 9990 + 100, and duckHighHz becomes 15000 + 1.
    EXPECT_EQ (w.maxHz, 10090.0f);
    EXPECT_EQ (w.duckHighHz, 15001.0f);
    EXPECT_EQ (w.qMin, 1.0f);
    EXPECT_EQ (w.splitHz, 0.0f); // 10095 is not below 10080
    EXPECT_EQ (w.topSplitHz, 10040.0f);
    EXPECT_EQ (w.topCount, 32);
}

TEST (SpectralDynamicEqSettings, ChainValuesDeriveTheChainTimes)
{
    const auto d = Eq::derive (Eq::validated (sdeqtest::chainSettings (sdeqtest::Quality::Normal, 48000.0)));
    EXPECT_FLOAT_EQ (d.attackMs, 333.0f);
    EXPECT_FLOAT_EQ (d.releaseMs, 255.5f);
    EXPECT_FLOAT_EQ (d.frequencySmoothingMs, 212.25f);
    EXPECT_FLOAT_EQ (d.qSmoothingMs, 204.0f);
    EXPECT_FLOAT_EQ (d.narrowStartQ, 22.785f);
    EXPECT_FLOAT_EQ (d.qCeiling, 25.0f);

    // The control interval the chain passes: the nearest integer to fs / 3000, ties to even.
    EXPECT_EQ (sdeqtest::chainSettings (sdeqtest::Quality::Normal, 44100.0).controlInterval, 15);
    // 7500 / 3000 is 2.5, a tie that goes to the even 2. At 1000 Hz the quotient rounds to 0 and
    // is raised to 1, so the interval cannot become zero.
    EXPECT_EQ (sdeqtest::chainSettings (sdeqtest::Quality::Normal, 7500.0).controlInterval, 2);
    EXPECT_EQ (sdeqtest::chainSettings (sdeqtest::Quality::Normal, 1000.0).controlInterval, 1);
}

// The floor roughly doubles with each further 12 dB of cut, but it does not grow gradually from
// 0.5: -23.9 dB still gives 0.5 while -24 dB gives about 2.03, so the step at -24 dB is part of
// the expected behaviour.
TEST (SpectralDynamicEqSettings, DeepCutsRaiseTheKindFourQFloor)
{
    EXPECT_NEAR (Eq::qFloorForGain (-24.0f), 2.03f, 0.005f);
    EXPECT_NEAR (Eq::qFloorForGain (-36.0f), 4.05f, 0.005f);
    EXPECT_NEAR (Eq::qFloorForGain (-48.0f), 8.08f, 0.005f);
    EXPECT_EQ (Eq::qFloorForGain (-23.9f), 0.5f);
    EXPECT_EQ (Eq::qFloorForGain (0.0f), 0.5f);
}

TEST (SpectralDynamicEqSettings, ChainSegments)
{
    const auto list = Eq::makeSegments (Eq::validated (sdeqtest::chainSettings (sdeqtest::Quality::Normal, 48000.0)));
    // One segment below splitHz (1000 to 2500), then octaves from 2500 up, the last cut short at
    // topSplitHz 12000. The range from there to maxHz 17000 appears topCount = 2 times.
    const std::array<std::array<float, 2>, 6> want { { { 1000, 2500 }, { 2500, 5000 }, { 5000, 10000 }, { 10000, 12000 }, { 12000, 17000 }, { 12000, 17000 } } };
    ASSERT_EQ (list.count, 6);
    for (std::size_t i = 0; i < want.size(); ++i)
    {
        EXPECT_NEAR (list.segments[i].lowHz, want[i][0], want[i][0] * 1e-5f) << i;
        EXPECT_NEAR (list.segments[i].highHz, want[i][1], want[i][1] * 1e-5f) << i;
        EXPECT_EQ (list.segments[i].kind, 0);
        // Only the segment below splitHz carries the low flag.
        EXPECT_EQ (list.segments[i].low, i == 0 ? 1 : 0);
    }

    // Outside mode 1 every segment is a broad and a narrow one, and the list stops at 32.
    auto s = Eq::validated (sdeqtest::chainSettings (sdeqtest::Quality::Normal, 48000.0));
    // These fields change after validation, so makeSegments receives exactly these numbers. From
    // 60 Hz to 12000 Hz there are about 7.6 octaves, or some 31 quarter-octave steps; at two
    // segments per step that is far more than 32, so the limit is really reached.
    s.mode = 2;
    s.segmentOctaves = 0.25f;
    s.minHz = 60.0f;
    s.splitHz = 0.0f;
    const auto many = Eq::makeSegments (s);
    EXPECT_EQ (many.count, 32);
    EXPECT_EQ (many.segments[0].kind, 1);
    EXPECT_EQ (many.segments[1].kind, 0);
    EXPECT_EQ (many.segments[0].lowHz, many.segments[1].lowHz);
}
} // namespace

} // namespace spectral_dynamic_eq_settings_test
