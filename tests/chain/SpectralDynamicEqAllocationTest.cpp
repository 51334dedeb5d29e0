/*
 * Feeds hand-made detection frames to the equalizer's band allocation and checks which band serves
 * which resonance. Each `allocateBands` call stands for one analysis frame and updates `requests`,
 * one entry per segment, with no audio involved. The allocation remembers earlier frames, so the
 * number and order of calls matter: a narrow resonance gets a free band at once, while a moved one
 * or a new broad one has to persist.
 */
#include "tests/chain/SpectralDynamicEqTestSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace spectral_dynamic_eq_allocation_test
{

namespace
{
using namespace sdeqtest;
constexpr double fs = 48000.0;

// Builds one frame from a list, which must fit the result's candidate array. `count` ends as the
// number of entries.
Eq::FrameResult candidates (std::initializer_list<Eq::Candidate> list)
{
    Eq::FrameResult r;
    r.clear();
    for (const auto& c : list)
        r.candidates[static_cast<std::size_t> (r.count++)] = c;
    return r;
}

// The last value is the kind: 0 for narrow and 1 for broad. Segments have a kind too, and a
// candidate is served by a segment of its own kind.
Eq::Candidate narrow (float hz, float score = 0.8f) { return { hz, 20.0f, 6.0f, 0.0f, score, 0 }; }
Eq::Candidate broad (float hz, float score = 0.8f) { return { hz, 20.0f, 2.0f, 0.0f, score, 1 }; }

TEST (SpectralDynamicEqAllocation, TheTwoTopSegmentsServeTwoHighResonances)
{
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 12.0f), fs);
    // Both are served in the first frame. They end up in order of frequency, and the four lower
    // segments stay idle.
    eq->allocateBands (candidates ({ narrow (13000.0f, 0.9f), narrow (15500.0f, 0.7f) }));
    EXPECT_TRUE (eq->requests[4].active);
    EXPECT_TRUE (eq->requests[5].active);
    EXPECT_NEAR (eq->requests[4].centreHz, 13000.0f, 1.0f);
    EXPECT_NEAR (eq->requests[5].centreHz, 15500.0f, 1.0f);
    for (int s : { 0, 1, 2, 3 })
        EXPECT_FALSE (eq->requests[static_cast<std::size_t> (s)].active) << s;
}

TEST (SpectralDynamicEqAllocation, OfTwoEqualResonancesTheOneNearerTheSegmentCentreWins)
{
    // Segment [2500, 5000] has its geometric centre at 3536 Hz.
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 12.0f), fs);
    // The scores are equal, so distance decides: 3500 Hz is about 0.015 octaves from the centre
    // and 2700 Hz about 0.39.
    eq->allocateBands (candidates ({ narrow (2700.0f), narrow (3500.0f) }));
    EXPECT_NEAR (eq->requests[1].centreHz, 3500.0f, 1.0f);
    // The loser is not passed on to a higher segment.
    for (std::size_t s = 2; s < Eq::numBands; ++s)
        EXPECT_FALSE (eq->requests[s].active && std::abs (eq->requests[s].centreHz - 2700.0f) < 10.0f) << s;
}

TEST (SpectralDynamicEqAllocation, AMovedResonanceIsTakenWhenItPersists)
{
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 12.0f), fs);
    // Lets the band settle at 3000 Hz, so that the next candidate counts as a move and not as a
    // first detection.
    for (int frame = 0; frame < 5; ++frame)
        eq->allocateBands (candidates ({ narrow (3000.0f) }));
    const float served = eq->requests[1].centreHz;
    ASSERT_NEAR (served, 3000.0f, 1.0f);

    // 3.0 to 3.6 kHz is beyond the 0.075-octave stick distance: the band first fades in place.
    eq->allocateBands (candidates ({ narrow (3600.0f) }));
    // The old centre is kept while gain and strength drop to zero, so the filter does not jump in
    // frequency while it is still cutting.
    EXPECT_TRUE (eq->requests[1].active);
    EXPECT_EQ (eq->requests[1].centreHz, served);
    EXPECT_EQ (eq->requests[1].gainDb, 0.0f);
    EXPECT_EQ (eq->requests[1].strength, 0.0f);
    // The second consecutive frame there takes it (no near candidate).
    eq->allocateBands (candidates ({ narrow (3600.0f) }));
    EXPECT_NEAR (eq->requests[1].centreHz, 3600.0f, 1.0f);
    EXPECT_LT (eq->requests[1].gainDb, 0.0f);

    // With a near candidate beside the new one, the band serves the near one for two frames and
    // jumps on the third.
    for (int frame = 0; frame < 3; ++frame)
    {
        // 3610 Hz is only 0.004 octaves from the served 3600 Hz, so it holds the band in spite of
        // its low score; 4400 Hz is 0.29 octaves away and has to win by persistence.
        eq->allocateBands (candidates ({ narrow (4400.0f, 0.9f), narrow (3610.0f, 0.2f) }));
        // The 15 Hz tolerance leaves room for the centre to follow the near candidate.
        if (frame < 2)
            EXPECT_NEAR (eq->requests[1].centreHz, 3600.0f, 15.0f) << frame;
        else
            EXPECT_NEAR (eq->requests[1].centreHz, 4400.0f, 1.0f);
    }
}

TEST (SpectralDynamicEqAllocation, NoDepthStillFollowsDetectionsWithZeroGains)
{
    // Two ways to get no cut: a zero depth, or a depth of 20 with the range limited to 0. Both
    // must still track the detection, so strength stays above zero while the gain is 0.
    for (const bool zeroRange : { false, true })
    {
        auto s = chainSettings (Quality::Normal, fs, zeroRange ? 20.0f : 0.0f);
        if (zeroRange)
            s.rangeDb = 0.0f;
        auto eq = makePrepared (s, fs);
        eq->allocateBands (candidates ({ narrow (6000.0f, 1.0f) }));
        EXPECT_TRUE (eq->requests[2].active);
        EXPECT_EQ (eq->requests[2].gainDb, 0.0f);
        EXPECT_GT (eq->requests[2].strength, 0.0f);
        // The band runs a transparent bell.
        eq->updateBand (2, 16, 0.0f);
        EXPECT_TRUE (eq->bands[2].engaged);
    }
}

TEST (SpectralDynamicEqAllocation, NewBroadBandsWaitForThreeFrames)
{
    auto s = chainSettings (Quality::Normal, fs, 12.0f);
    s.mode = 2;
    s.kindMix = 0.5f;
    auto eq = makePrepared (s, fs);
    // The slot is looked up from the same settings the equalizer received, so the test does not
    // depend on a fixed segment index.
    const auto segments = Eq::makeSegments (Eq::validated (s));
    int broadSlot = -1;
    // Takes the first broad segment whose range holds 3000 Hz, with the lower edge included and
    // the upper edge excluded.
    for (int i = 0; i < segments.count && broadSlot < 0; ++i)
        if (segments.segments[static_cast<std::size_t> (i)].kind == 1 && segments.segments[static_cast<std::size_t> (i)].lowHz <= 3000.0f
            && segments.segments[static_cast<std::size_t> (i)].highHz > 3000.0f && segments.segments[static_cast<std::size_t> (i)].low == 0)
            broadSlot = i;
    // Stops here if no such segment exists, because -1 cast to an unsigned index would point far
    // outside the array.
    ASSERT_GE (broadSlot, 0);
    const auto slot = static_cast<std::size_t> (broadSlot);
    // Frames 0 and 1 only count towards the wait; the request turns active on frame 2, the third
    // in a row.
    for (int frame = 0; frame < 3; ++frame)
    {
        eq->allocateBands (candidates ({ broad (3000.0f, 1.0f) }));
        EXPECT_EQ (eq->requests[slot].active != 0, frame == 2) << frame;
    }
    EXPECT_EQ (eq->requests[slot].kind, 1);
    // A broad candidate never takes a narrow segment.
    EXPECT_FALSE (eq->requests[slot + 1].active);
}
} // namespace

} // namespace spectral_dynamic_eq_allocation_test
