// Reading beats out of an analysis result: windows, downbeats, alignments and their checks.

#include "reference/analysis/BeatQuery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace beat_query_test
{

namespace
{
using se::bar::BeatAlignment;
using se::bar::Result;
using se::inference::Error;
using se::inference::ErrorCode;

const double noEnd = std::nan ("");

/** Beats 0..11 s, meter 4, phase 1 (bar lines at 1, 5, 9 s). */
Result twelveBeats()
{
    // All arrays here share beat indexes, so grid.beats[i] is i seconds. Phase 1 with meter 4 puts
    // downbeats at indexes 1, 5 and 9, and barLines must agree with that.
    Result r;
    for (int i = 0; i < 12; ++i)
        r.grid.beats.push_back (i);
    r.meter.meter = 4;
    r.phase.phase = 1;
    r.barLines.times = { 1.0, 5.0, 9.0 };
    return r;
}

// Passes only if queryBeats throws Error with this code and exact text. ADD_FAILURE records a
// missing throw without stopping the test, and any other exception type escapes to the test
// runner.
void expectFailure (const Result& r, BeatAlignment alignment, double start, double end, const char* message)
{
    try
    {
        (void) se::bar::queryBeats (r, alignment, start, end);
        ADD_FAILURE() << message;
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, ErrorCode::invalidInput);
        EXPECT_STREQ (e.what(), message);
    }
}

TEST (BeatQuery, WindowsAndDownbeats)
{
    const Result r = twelveBeats();
    // A NaN end leaves the window open, so all twelve beats come back.
    const auto all = se::bar::queryBeats (r, BeatAlignment::Raw, 0.0, noEnd);
    ASSERT_EQ (all.size(), 12u);
    for (const auto& b : all)
    {
        EXPECT_EQ (b.time, b.gridTime);
        EXPECT_EQ (b.isDownbeat, b.index % 4 == 1) << b.index;
        EXPECT_FALSE (b.refined);
    }
    // The window is half-open: 3 to 3 holds nothing, and 3 to 5 holds beats 3 and 4 but not 5.
    EXPECT_TRUE (se::bar::queryBeats (r, BeatAlignment::Raw, 3.0, 3.0).empty());
    const auto some = se::bar::queryBeats (r, BeatAlignment::Raw, 3.0, 5.0);
    ASSERT_EQ (some.size(), 2u);
    EXPECT_EQ (some[0].index, 3u);
    expectFailure (r, BeatAlignment::Raw, -0.5, noEnd, "Invalid beat query range");
    expectFailure (r, BeatAlignment::Raw, 4.0, 3.0, "Invalid beat query range");
    // Both the mode and the start are invalid here; the expected text pins that the mode is
    // checked first.
    expectFailure (r, static_cast<BeatAlignment> (3), -0.5, noEnd, "Unknown beat alignment mode");
    Result badPhase = r;
    // A phase must be below the meter, so with meter 4 the valid values are 0 to 3.
    badPhase.phase.phase = 4;
    expectFailure (badPhase, BeatAlignment::Raw, 0.0, noEnd, "Invalid beat meter or phase");
    EXPECT_TRUE (se::bar::queryBeats (Result {}, BeatAlignment::Raw, 0.0, noEnd).empty());
}

TEST (BeatQuery, AlignmentsApplyWhereTheyRan)
{
    Result r = twelveBeats();
    r.barsRefined = true;
    // Entry k of the three parallel arrays belongs to bar line k, hence to beats 1, 5 and 9. The
    // unrefined middle bar keeps its time and may carry a NaN strength.
    r.refinedBars.times = { 1.01, 5.0, 9.02 };
    r.refinedBars.refined = { true, false, true };
    r.refinedBars.onsetStrengths = { 1.0, std::nan (""), 1.0 };
    const auto down = se::bar::queryBeats (r, BeatAlignment::Downbeats, 0.0, noEnd);
    for (const auto& b : down)
    {
        if (b.index == 1 || b.index == 9)
        {
            EXPECT_NE (b.time, b.gridTime);
            EXPECT_TRUE (b.refined);
        }
        else
        {
            EXPECT_EQ (b.time, b.gridTime);
            EXPECT_FALSE (b.refined);
        }
    }
    // Without the beat alignment, alignment 1 returns the raw times.
    EXPECT_EQ (se::bar::queryBeats (r, BeatAlignment::Beats, 0.0, noEnd)[1].time, 1.0);

    // Two times against three flags and strengths. Even Raw, which uses no refined time, rejects
    // the mismatch.
    Result shortBars = r;
    shortBars.refinedBars.times.pop_back();
    expectFailure (shortBars, BeatAlignment::Raw, 0.0, noEnd, "Incomplete beat refinement");
    // These arrays agree with each other at length two, but the phase yields a third downbeat at
    // beat 9 that has no refined bar.
    Result fewBars = r;
    fewBars.barLines.times = { 1.0, 5.0 };
    fewBars.refinedBars.times = { 1.0, 5.0 };
    fewBars.refinedBars.refined = { false, false };
    fewBars.refinedBars.onsetStrengths = { 0.0, 0.0 };
    expectFailure (fewBars, BeatAlignment::Downbeats, 0.0, noEnd, "Incomplete selected downbeat grid");

    // A beat moved onto its predecessor fails even outside the window.
    Result moved = twelveBeats();
    moved.beatsRefined = true;
    moved.refinedBeats.times = moved.grid.beats;
    moved.refinedBeats.times[11] = 10.0;
    moved.refinedBeats.refined.assign (12, false);
    moved.refinedBeats.onsetStrengths.assign (12, 0.0);
    expectFailure (moved, BeatAlignment::Beats, 0.0, 2.0, "Beat offsets must remain increasing");
    // Raw ignores the refined times, so the same result still answers with beats 0 and 1.
    EXPECT_EQ (se::bar::queryBeats (moved, BeatAlignment::Raw, 0.0, 2.0).size(), 2u);
}

TEST (BeatQuery, SectionsAreDisabled)
{
    Result r = twelveBeats();
    try
    {
        se::bar::applySections (r, {}, true);
        FAIL();
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, ErrorCode::modelUnavailable);
        EXPECT_STREQ (e.what(), "Section inference is disabled in this build");
    }
    // The refused call must leave the grid as it was.
    EXPECT_EQ (r.grid.beats.size(), 12u);
}
} // namespace

} // namespace beat_query_test
