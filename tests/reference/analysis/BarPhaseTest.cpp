// The bar phase from downbeat votes or beat accents, and the bar lines that follow from it.

#include "reference/analysis/BarPhase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace bar_phase_test
{

namespace
{
using se::bar::BeatGrid;
using se::bar::PhaseChoice;
using se::inference::Error;
using se::inference::ErrorCode;

/** `count` beats one second apart from 0 s, accents highest on index 2 (mod 4). */
BeatGrid beatsOnly (std::size_t count)
{
    BeatGrid g;
    for (std::size_t i = 0; i < count; ++i)
        g.beats.push_back (static_cast<double> (i));
    return g;
}

std::vector<float> accents (std::size_t count)
{
    std::vector<float> a;
    for (std::size_t i = 0; i < count; ++i)
        a.push_back (i % 4 == 2 ? 1.0f : 0.25f);
    return a;
}

TEST (BarPhase, DownbeatsOnOneResidueDecide)
{
    BeatGrid g = beatsOnly (44);
    for (int k = 0; k < 10; ++k)
        g.downbeats.push_back (1.0 + 4.0 * k + (k % 2 == 0 ? 0.3 : -0.3)); // near beats 1, 5, 9, ...
    // The votes fall at 1.3, 4.7, 9.3, 12.7 and so on, each nearest to a beat of residue 1. The
    // accents favour residue 2, so a phase of 1 shows that clear votes win and the accents are not
    // even scored.
    const PhaseChoice p = se::bar::choosePhase (g, accents (44), 4);
    EXPECT_EQ (p.phase, 1);
    EXPECT_EQ (p.method, "downbeats");
    EXPECT_EQ (p.downbeatShare, 1.0);
    EXPECT_EQ (p.residueCounts, (std::map<std::int32_t, std::int32_t> { { 1, 10 } }));
    EXPECT_TRUE (p.residueAccents.empty());
}

TEST (BarPhase, SplitVotesAndThinVotesGoToTheAccents)
{
    {
        // Six downbeats on residue 0 and four on residue 2: residue 2 has the higher accents.
        BeatGrid g = beatsOnly (44);
        for (int k = 0; k < 6; ++k)
            g.downbeats.push_back (4.0 * k);
        // These are beats 26, 30, 34 and 38, all residue 2. Residue 0 leads with 6 of 10 votes, a
        // share of 0.6, yet loses on accents, 0.25 against 1.0.
        for (int k = 6; k < 10; ++k)
            g.downbeats.push_back (4.0 * k + 2.0);
        const PhaseChoice p = se::bar::choosePhase (g, accents (44), 4);
        EXPECT_EQ (p.method, "accent among downbeat residues [0, 2]");
        EXPECT_EQ (p.phase, 2);
        EXPECT_DOUBLE_EQ (p.downbeatShare, 0.6);
        EXPECT_EQ (p.residueAccents, (std::map<std::int32_t, double> { { 0, 0.25 }, { 2, 1.0 } }));
    }
    {
        // Counts 4, 1, 1, 1, 1, 1, 1 over seven residues: one candidate with a share of 0.4.
        BeatGrid g = beatsOnly (70);
        for (int k = 0; k < 4; ++k)
            g.downbeats.push_back (7.0 * k);
        for (int r = 1; r < 7; ++r)
            g.downbeats.push_back (35.0 + r);
        // choosePhase throws on descending downbeats, so the list must be in ascending order.
        std::sort (g.downbeats.begin(), g.downbeats.end());
        std::vector<float> a (70, 0.5f);
        // This is the only beat above 0.5, and 10 % 7 = 3. Residue 3 can win only because the
        // fallback scores all seven residues, not just the one with the most votes.
        a[10] = 1.0f; // residue 3
        const PhaseChoice p = se::bar::choosePhase (g, a, 7);
        EXPECT_EQ (p.method, "accent fold (downbeats unusable)");
        EXPECT_DOUBLE_EQ (p.downbeatShare, 0.4);
        EXPECT_EQ (p.residueCounts.size(), 7u);
        EXPECT_EQ (p.residueAccents.size(), 7u);
        EXPECT_EQ (p.phase, 3);
    }
    {
        BeatGrid g = beatsOnly (44);
        // Both votes agree on residue 1 but are too few to count: share and counts stay empty and
        // the accents choose residue 2. Four agreeing votes are enough in the test with tied
        // downbeats below.
        g.downbeats = { 1.0, 5.0 };
        const PhaseChoice p = se::bar::choosePhase (g, accents (44), 4);
        EXPECT_EQ (p.method, "accent fold (downbeats unusable)");
        EXPECT_EQ (p.downbeatShare, 0.0);
        EXPECT_TRUE (p.residueCounts.empty());
        EXPECT_EQ (p.phase, 2);
    }
}

TEST (BarPhase, ResiduesWithoutBeatsScoreMinusOne)
{
    BeatGrid g = beatsOnly (3);
    // Three beats fill residues 0 to 2 of a meter of 5. The score of -1 keeps the empty residues 3
    // and 4 below a silent residue's 0.0, so they cannot be chosen here.
    const PhaseChoice p = se::bar::choosePhase (g, { 0.0f, 0.0f, 0.0f }, 5);
    EXPECT_EQ (p.residueAccents, (std::map<std::int32_t, double> { { 0, 0.0 }, { 1, 0.0 }, { 2, 0.0 }, { 3, -1.0 }, { 4, -1.0 } }));
    EXPECT_EQ (p.phase, 0); // equal scores keep the first
}

TEST (BarPhase, ADownbeatBeforeTheFirstBeatAndTiesGoEarlier)
{
    BeatGrid g = beatsOnly (12);
    g.beats[4] = 3.0; // beats 3 and 4 share a time: a vote for either counts for beat 3
    // Each vote would leave residue 0 if it went to the later beat: beat 4, 7 or 10 is residue 1
    // in a meter of 3. A single count of 4 therefore proves both tie rules.
    g.downbeats = { -2.0, 3.0, 6.5, 9.5 };
    const PhaseChoice p = se::bar::choosePhase (g, std::vector<float> (12, 0.5f), 3);
    // -2 -> beat 0 (residue 0), 3 -> beat 3 (0), 6.5 -> beat 6 (0, the earlier of a tie), 9.5 -> beat 9 (0).
    EXPECT_EQ (p.residueCounts, (std::map<std::int32_t, std::int32_t> { { 0, 4 } }));
    EXPECT_EQ (p.method, "downbeats");
}

TEST (BarPhase, RejectsABadMeterOrAccentCount)
{
    const BeatGrid g = beatsOnly (4);
    // Each call breaks one precondition and keeps the others: a positive meter, one accent per
    // beat, and downbeats in ascending order.
    EXPECT_THROW ((void) se::bar::choosePhase (g, accents (4), 0), Error);
    EXPECT_THROW ((void) se::bar::choosePhase (g, accents (3), 4), Error);
    BeatGrid unsorted = g;
    unsorted.downbeats = { 2.0, 1.0 };
    EXPECT_THROW ((void) se::bar::choosePhase (unsorted, accents (4), 4), Error);
}

TEST (BarLines, EveryMeterthBeatFromThePhase)
{
    const auto beats = beatsOnly (10).beats;
    const auto bars = se::bar::barLinesFrom (beats, 4, 1);
    EXPECT_EQ (bars.times, (std::vector<double> { 1.0, 5.0, 9.0 }));
    // Bars are counted as the gaps between lines, so three lines make two bars.
    EXPECT_EQ (bars.barCount, 2u);
    EXPECT_EQ (bars.medianBarSeconds, 4.0);
    EXPECT_EQ (bars.barLengthRatio, 1.0);

    // Phase 3 is valid for a meter of 4 but lies past the last beat, index 2, so there are no
    // lines. Median and ratio are then NaN, which needs isnan because NaN equals nothing.
    const auto few = se::bar::barLinesFrom ({ 0.0, 1.0, 2.0 }, 4, 3);
    EXPECT_TRUE (few.times.empty());
    EXPECT_EQ (few.barCount, 0u);
    EXPECT_TRUE (std::isnan (few.medianBarSeconds));
    EXPECT_TRUE (std::isnan (few.barLengthRatio));

    // With a meter of 1 every beat is a bar line. The gaps are 2, 1 and 3, so the median is 2 and
    // the ratio of longest to shortest is 3 / 1 = 3.
    const auto uneven = se::bar::barLinesFrom ({ 0.0, 2.0, 3.0, 6.0 }, 1, 0);
    EXPECT_EQ (uneven.medianBarSeconds, 2.0);
    EXPECT_EQ (uneven.barLengthRatio, 3.0);

    // The phase must lie from 0 to meter - 1, and the meter must be positive: the pairs test one
    // past the end, a negative phase and a zero meter.
    for (const auto& [meter, phase] : std::vector<std::pair<int, int>> { { 4, 4 }, { 4, -1 }, { 0, 0 } })
    {
        try
        {
            (void) se::bar::barLinesFrom (beats, meter, phase);
            // Reached only if the call accepted the pair. FAIL returns from the test, so later
            // pairs are not tried; the message names the pair.
            FAIL() << meter << " " << phase;
        }
        catch (const Error& e)
        {
            EXPECT_EQ (e.code, ErrorCode::invalidInput);
            EXPECT_STREQ (e.what(), "Invalid bar meter or phase");
        }
    }
}
} // namespace

} // namespace bar_phase_test
