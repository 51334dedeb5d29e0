// Grid stability, tempo and beats per bar, and the choice between the DBN grid and the minimal
// decoder's, through decoders that return given beat lists and through the real ones.

#include "reference/analysis/GridChoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace grid_choice_test
{

namespace
{
using se::bar::BeatGrid;
using se::bar::DecodedBeats;
using se::bar::Logits;
using se::bar::Options;
using se::inference::Error;
using se::inference::ErrorCode;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/** Beats 0.5 s apart with `unstable` intervals of 1 s among `intervals` (the long ones last). */
std::vector<double> grid (std::size_t intervals, std::size_t unstable)
{
    // Returns one more beat than intervals: grid (5, 1) is 0, 0.5, 1, 1.5, 2, 3. `unstable` must
    // not exceed `intervals`, or the unsigned subtraction wraps.
    std::vector<double> beats { 0.0 };
    for (std::size_t i = 0; i < intervals; ++i)
        beats.push_back (beats.back() + (i < intervals - unstable ? 0.5 : 1.0));
    return beats;
}

TEST (GridStatistics, FollowTheMedianInterval)
{
    // Intervals 0.5, 0.5, 0.5, 1.5 have median 0.5; the last is too far from it, leaving 3 of 4.
    EXPECT_EQ (se::bar::gridStability ({ 0.0, 0.5, 1.0, 1.5, 3.0 }), 0.75);
    // A single interval counts as stability 0, not 1, so a grid too short to judge never looks
    // steady.
    EXPECT_EQ (se::bar::gridStability ({ 0.0, 0.5 }), 0.0);
    EXPECT_EQ (se::bar::gridStability ({}), 0.0);
    EXPECT_EQ (se::bar::gridStability ({ 1.0, 1.0, 1.0 }), 1.0); // equal times are allowed
    // Even counts take the mean of the middle two: intervals 0.4, 0.5, 0.6, 1.0 have median 0.55,
    // and only 0.5 and 0.6 lie within 0.1375 of it.
    EXPECT_EQ (se::bar::gridStability ({ 0.0, 0.4, 0.9, 1.5, 2.5 }), 0.5);
    // With the same two beats the tempo is NaN, where the stability is 0.
    EXPECT_TRUE (std::isnan (se::bar::bpmOf ({ 0.0, 0.5 })));
    EXPECT_EQ (se::bar::bpmOf ({ 0.0, 0.5, 1.0 }), 120.0);
    EXPECT_DOUBLE_EQ (se::bar::bpmOf ({ 0.0, 0.4, 0.9, 1.5, 2.5 }), 60.0 / 0.55);
    // The median stays 0.5, so each 1 s interval is unstable: 8999 of 10000 against 9000 of 10000,
    // one interval either side of the 0.9 threshold used by chooseGrid.
    EXPECT_EQ (se::bar::gridStability (grid (10000, 1001)), 0.8999);
    EXPECT_EQ (se::bar::gridStability (grid (10000, 1000)), 0.9);
}

TEST (GridStatistics, CountBeatsPerBar)
{
    BeatGrid g;
    g.beats = grid (23, 0); // 0 .. 11.5 s
    g.downbeats = { 0.0, 2.0, 4.0, 5.5, 7.5 };
    EXPECT_EQ (se::bar::trackerBar (g), 4); // counts 4, 4, 3, 4
    g.downbeats = { 0.0, 1.5, 3.0, 5.0, 7.0 };
    EXPECT_EQ (se::bar::trackerBar (g), 3); // counts 3, 3, 4, 4: median 3.5, truncated
    // Two downbeats enclose one bar, which is too few for an estimate, so the answer is 0.
    g.downbeats = { 0.0, 2.0 };
    EXPECT_EQ (se::bar::trackerBar (g), 0);
    g.downbeats = { 20.0, 21.0, 22.0 }; // after every beat: no positive count
    EXPECT_EQ (se::bar::trackerBar (g), 0);
    // Three downbeats are enough, but two beats are not.
    g.beats = { 0.0, 0.5 };
    g.downbeats = { 0.0, 1.0, 2.0 };
    EXPECT_EQ (se::bar::trackerBar (g), 0);
}

TEST (GridStatistics, RejectUnsortedOrNonFiniteTimes)
{
    // The infinite list has only two beats, so it also shows that validation comes before the
    // early answer for short lists.
    const std::vector<std::vector<double>> bad { { 0.0, 1.0, 0.5 }, { 0.0, nan, 1.0 },
                                                 { 0.0, std::numeric_limits<double>::infinity() } };
    const auto expectFailure = [] (const std::function<void()>& run) {
        try
        {
            run();
            ADD_FAILURE() << "no error";
        }
        catch (const Error& e)
        {
            EXPECT_EQ (e.code, ErrorCode::invalidInput);
            EXPECT_EQ (std::string (e.what()), "Beat times must be finite and sorted");
        }
    };
    for (const auto& times : bad)
    {
        expectFailure ([&] { (void) se::bar::gridStability (times); });
        expectFailure ([&] { (void) se::bar::bpmOf (times); });
        // Each grid has one bad list and one valid one, so the error can only come from the list
        // under test. badBeats has a single downbeat, which would otherwise give 0.
        BeatGrid badBeats, badDownbeats;
        badBeats.beats = times;
        badBeats.downbeats = { 0.0 };
        badDownbeats.beats = grid (10, 0);
        badDownbeats.downbeats = times;
        expectFailure ([&] { (void) se::bar::trackerBar (badBeats); });
        expectFailure ([&] { (void) se::bar::trackerBar (badDownbeats); });
        se::bar::detail::GridDecoders decoders;
        // Both decoders return the bad times, so the failure does not depend on which grid would
        // be chosen.
        decoders.dbn = [&] (const Logits&, const se::bar::ProgressCallback&, std::uint64_t) { return DecodedBeats { times, {} }; };
        decoders.minimal = [&] (const Logits&) { return DecodedBeats { times, {} }; };
        expectFailure ([&] { (void) se::bar::detail::chooseGrid ({}, Options {}, {}, decoders); });
    }
}

/** Decoders returning fixed grids, counting their calls and the limit the DBN was given. */
struct FixedDecoders
{
    DecodedBeats dbnGrid, minimalGrid;
    // The counts add up over successive chooseGrid calls on one object; they are not reset.
    int dbnCalls = 0, minimalCalls = 0;
    std::uint64_t limit = 0;

    // The returned lambdas capture this, so the object must outlive them and stay in place.
    se::bar::detail::GridDecoders decoders()
    {
        se::bar::detail::GridDecoders d;
        d.dbn = [this] (const Logits&, const se::bar::ProgressCallback&, std::uint64_t memoryLimit) {
            ++dbnCalls;
            limit = memoryLimit;
            return dbnGrid;
        };
        d.minimal = [this] (const Logits&) {
            ++minimalCalls;
            return minimalGrid;
        };
        return d;
    }
};

TEST (GridChoice, FallsBackBelowStability0_9)
{
    struct Case
    {
        const char* name;
        std::vector<double> dbn, minimal;
        bool fallbackRuns;
        bool adopted;
    };
    // grid (5, 1) has stability 4/5 = 0.8, below 0.9, so the fallback runs. To be adopted, the
    // minimal grid needs at least 12 beats and a strictly higher stability: grid (15, 3) only ties
    // at 12/15, and grid (20, 10) has median 0.75, from which both 0.5 and 1 are too far, giving
    // 0.
    const std::vector<Case> cases {
        { "exactly 0.9 keeps the DBN grid", grid (10000, 1000), grid (20, 0), false, false },
        { "0.8999 runs the fallback", grid (10000, 1001), grid (20, 0), true, true },
        { "equal stability is not adopted", grid (5, 1), grid (15, 3), true, false },
        { "11 beats are not adopted", grid (5, 1), grid (10, 0), true, false },
        { "12 beats are", grid (5, 1), grid (11, 0), true, true },
        { "a less stable grid is not", grid (5, 1), grid (20, 10), true, false },
    };
    for (const auto& c : cases)
    {
        FixedDecoders fixed;
        // The downbeats differ, first beat here and second beat for the minimal grid, so the check
        // on g.downbeats shows that they come from the same decoder as the beats.
        fixed.dbnGrid = { c.dbn, { c.dbn.front() } };
        fixed.minimalGrid = { c.minimal, { c.minimal[1] } };
        Options options;
        options.workingMemoryBudget = 123456789;
        std::vector<std::string> reports;
        const auto g = se::bar::detail::chooseGrid ({}, options, [&] (const char* stage, double f) {
            reports.push_back (std::string (stage) + " " + std::to_string (f));
            return true;
        },
                                                    fixed.decoders());
        EXPECT_EQ (fixed.dbnCalls, 1) << c.name;
        EXPECT_EQ (fixed.limit, 123456789u) << c.name;
        EXPECT_EQ (fixed.minimalCalls, c.fallbackRuns ? 1 : 0) << c.name;
        EXPECT_EQ (g.minimalTried, c.fallbackRuns) << c.name;
        EXPECT_EQ (g.dbnStability, se::bar::gridStability (c.dbn)) << c.name;
        if (c.fallbackRuns)
        {
            EXPECT_EQ (g.minimalStability, se::bar::gridStability (c.minimal)) << c.name;
        }
        else
        {
            // NaN marks a decoder that was not run. It never equals itself, hence isnan instead of
            // EXPECT_EQ.
            EXPECT_TRUE (std::isnan (g.minimalStability)) << c.name;
            EXPECT_EQ (g.fallbackSeconds, 0.0) << c.name;
        }
        EXPECT_EQ (g.decoder, c.adopted ? "minimal" : "dbn") << c.name;
        EXPECT_EQ (g.beats, c.adopted ? c.minimal : c.dbn) << c.name;
        EXPECT_EQ (g.downbeats, std::vector<double> { c.adopted ? c.minimal[1] : c.dbn.front() }) << c.name;
        EXPECT_EQ (g.stability, c.adopted ? g.minimalStability : g.dbnStability) << c.name;
        EXPECT_GE (g.decodeSeconds, 0.0);
        EXPECT_GE (g.fallbackSeconds, 0.0);
        // Progress is the same two reports whether or not the fallback ran.
        EXPECT_EQ (reports, (std::vector<std::string> { "decode 0.000000", "decode 1.000000" })) << c.name;
    }
}

TEST (GridChoice, WithoutTheDbnDecodesMinimallyOnce)
{
    FixedDecoders fixed;
    // The DBN grid is perfectly steady and would win if it were consulted, while the minimal grid
    // has stability 0 and is taken all the same: without the DBN there is no threshold.
    fixed.dbnGrid = { grid (20, 0), {} };
    fixed.minimalGrid = { grid (10, 5), {} };
    Options options;
    options.useDbn = false;
    const auto g = se::bar::detail::chooseGrid ({}, options, {}, fixed.decoders());
    EXPECT_EQ (fixed.dbnCalls, 0);
    EXPECT_EQ (fixed.minimalCalls, 1);
    EXPECT_EQ (g.decoder, "minimal");
    EXPECT_TRUE (std::isnan (g.dbnStability));
    EXPECT_EQ (g.minimalStability, se::bar::gridStability (fixed.minimalGrid.beats));
    EXPECT_EQ (g.stability, g.minimalStability);
    EXPECT_TRUE (g.minimalTried);
    // The minimal decoder is the main decoder here, so its time is not booked as fallback time
    // although minimalTried is set.
    EXPECT_EQ (g.fallbackSeconds, 0.0);

    // Nor does the fallback run when it is switched off.
    options.useDbn = true;
    options.minimalFallback = false;
    // Stability 0 would trigger the fallback if it were allowed.
    fixed.dbnGrid = { grid (10, 5), {} };
    const auto h = se::bar::detail::chooseGrid ({}, options, {}, fixed.decoders());
    // Still the one call from the first half, since `fixed` is reused.
    EXPECT_EQ (fixed.minimalCalls, 1);
    EXPECT_EQ (h.decoder, "dbn");
    EXPECT_FALSE (h.minimalTried);
}

TEST (GridChoice, KeepsASteadyDbnGrid)
{
    // Peaks every 25 frames decode to 120 BPM, so 25 frames last 0.5 s and the 1500 frames 30 s.
    // Every fourth peak is also a downbeat, which gives the bar of 4 below.
    Logits logits;
    logits.beat.assign (1500, -6.0f);
    logits.downbeat.assign (1500, -6.0f);
    for (std::size_t f = 0; f < 1500; f += 25)
        logits.beat[f] = 6.0f;
    for (std::size_t f = 0; f < 1500; f += 100)
        logits.downbeat[f] = 6.0f;
    const auto g = se::bar::chooseGrid (logits, Options {}, {});
    EXPECT_EQ (g.decoder, "dbn");
    EXPECT_EQ (g.stability, 1.0);
    EXPECT_FALSE (g.minimalTried);
    // There are 60 peaks; the bound lets the decoder drop one.
    EXPECT_GE (g.beats.size(), 59u);
    EXPECT_NEAR (se::bar::bpmOf (g.beats), 120.0, 1e-9);
    EXPECT_EQ (se::bar::trackerBar (g), 4);

    // The working-memory limit reaches the DBN decoder.
    Options tight;
    tight.workingMemoryBudget = 1048576;
    try
    {
        (void) se::bar::chooseGrid (logits, tight, {});
        ADD_FAILURE() << "no error";
    }
    catch (const Error& e)
    {
        // The DBN's error reaches the caller; chooseGrid does not turn to the minimal decoder
        // instead, although the default options allow the fallback.
        EXPECT_EQ (e.code, ErrorCode::resourceLimit);
    }
}
} // namespace

} // namespace grid_choice_test
