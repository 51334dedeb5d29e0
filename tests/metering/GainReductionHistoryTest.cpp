// The gain-reduction history: ring sizes, view layout and decimation, view settings, how records,
// jumps, discontinuities and drop markers shape the history, and the column summaries.

#include "tests/metering/GainReductionTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace gain_reduction_history_test
{

using namespace t2test::gr;

namespace
{
std::unique_ptr<Rig> makeRig()
{
    return std::make_unique<Rig>();
}

// A valid signal at 0 dB without a dip: its full columns carry flags 4 and leave the gain range at
// 24.
const SampleAt unity = [] (std::int64_t) { return plain (0.5f, 0.25f, 1.0f); };
} // namespace

TEST (GainReductionHistoryView, RingsAndBaseDecimationAt44100)
{
    // 34 s x 44,100 + 256 = 1,499,656 entries.
    EXPECT_EQ (GainReductionHistory::ringCapacityFor (44100.0), 1'499'656u);
    // A window of 30 s is 1,323,000 samples; the last argument says that the zoom has not changed.
    const auto plan = GainReductionHistory::planView (44100.0, 30.0 * 44100.0, false);
    EXPECT_EQ (plan.base, 367u);
    EXPECT_EQ (plan.decimation, 367u);
}

TEST (GainReductionHistoryView, FiguresOfTheLayout)
{
    struct Case
    {
        const char* what;
        double rate, window;
        std::uint64_t decimation;
        double margin;
        std::int64_t marginColumns, count;
    };
    // In each row, count is the visible columns plus the margin columns plus 2. At 30 s that is
    // 3605 + 481 + 2 = 4088; at 4 s it is 192,000 / 200 = 960, plus 1920 and 2, so 2882. Partial
    // columns round up: 3 s needs 144,000 / 142, so 1015 visible columns, and 1015 + 2367 + 2 =
    // 3384.
    const Case cases[] = {
        // Zoomed out: 30 s, 3605 visible columns and a 4 s margin of 481.
        { "30 s at 44.1 kHz", 44100.0, 30.0 * 44100.0, 367, 4.0, 481, 4088 },
        // Below a second: the base decimation, no margin under 0.2 s.
        { "32 samples at 44.1 kHz", 44100.0, 32.0, 367, 4.0, 0, 3 },
        // steps 2, minimum 141, base 399: ceil(399 / 2) = 200 qualifies, margin min(26, 4) + 4.
        { "4 s at 48 kHz", 48000.0, 4.0 * 48000.0, 200, 8.0, 1920, 2882 },
        // steps 3: ceil(399 / 2^1.5) = 142 >= 118 (an integer exponent would give 200).
        { "3 s at 48 kHz", 48000.0, 3.0 * 48000.0, 142, 7.0, 2367, 3384 },
    };
    for (const auto& c : cases)
    {
        const auto plan = GainReductionHistory::planView (c.rate, c.window, false);
        EXPECT_EQ (plan.decimation, c.decimation) << c.what;
        EXPECT_DOUBLE_EQ (plan.marginSeconds, c.margin) << c.what;
        EXPECT_EQ (plan.marginColumns, c.marginColumns) << c.what;
        EXPECT_EQ (plan.count, c.count) << c.what;
    }
    // 1,323,000 samples in columns of 367 make 3604.9, rounded up to 3605.
    EXPECT_EQ (GainReductionHistory::planView (44100.0, 30.0 * 44100.0, false).visibleColumns, 3605);
    EXPECT_EQ (GainReductionHistory::planView (48000.0, 4.0 * 48000.0, false).base, 399u);
}

TEST (GainReductionHistoryView, ZoomEndsGiveThirtySecondsAndAWindowOfAPixelTwentieth)
{
    EXPECT_EQ (GainReductionHistory::viewWindow (44100.0, 1.0, 640.0), 30.0 * 44100.0);
    EXPECT_EQ (GainReductionHistory::viewWindow (44100.0, 0.0, 640.0), 32.0);
    // A twentieth of 20 pixels would be a single sample; the window does not go below 2.
    EXPECT_EQ (GainReductionHistory::viewWindow (44100.0, 0.0, 20.0), 2.0);
    // Geometric in between: halfway is the geometric mean.
    EXPECT_NEAR (GainReductionHistory::viewWindow (44100.0, 0.5, 640.0), std::sqrt (32.0 * 30.0 * 44100.0), 1e-6);
}

// Sweeps the layout functions alone, without a history, over each combination of rate, width,
// pixel ratio, 401 zoom steps and the zoom-changed flag.
TEST (GainReductionHistoryView, NoRateZoomWidthOrPixelRatioGivesMoreThan4096Columns)
{
    std::int64_t largest = 0;
    const double rates[] = { 8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 384000.0, 768000.0 };
    const double widths[] = { 40.0, 640.0, 1333.0, 4096.0 };
    const double ratios[] = { 0.125, 1.0, 2.0, 8.0 };
    for (const double recordRate : rates)
    {
        // Above 96 kHz the view counts groups, so the layout gets the rate of groups, as the
        // history itself would pass it.
        const double sr = recordRate / GainReductionHistory::groupSizeFor (recordRate);
        for (const double w : widths)
            for (const double ratio : ratios)
                for (int z = 0; z <= 400; ++z)
                    for (const bool changed : { false, true })
                    {
                        const auto window = GainReductionHistory::viewWindow (sr, z / 400.0, w * ratio);
                        const auto plan = GainReductionHistory::planView (sr, window, changed);
                        largest = std::max (largest, plan.count);
                        ASSERT_LE (plan.count, 4096) << recordRate << " " << w << " " << ratio << " " << z;
                        // Three is the smallest layout: one visible column, no margin and the 2
                        // extra columns.
                        ASSERT_GE (plan.count, 3);
                    }
    }
    EXPECT_GE (largest, 4090); // the bound is nearly reached
}

TEST (GainReductionHistoryView, SettingsAreClampedAndAFourthDefaultReplacesNonFiniteValues)
{
    struct Case
    {
        double zoom, width, perUnit;
        double expectedZoom, expectedWidth, expectedPixels;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Finite values are clamped: a ratio of 0.01 becomes 0.125, and 640 x 0.125 = 80 pixels.
    // Non-finite ones take the default instead of the nearest limit, so an infinite width gives
    // 640, not 4096, and a ratio of -inf gives 1, not 0.125.
    const Case cases[] = {
        { 0.5, 10.0, 1.0, 0.5, 40.0, 40.0 },
        { 0.5, 10000.0, 1.0, 0.5, 4096.0, 4096.0 },
        { 0.5, 640.0, 0.01, 0.5, 640.0, 80.0 },
        { 0.5, 640.0, 100.0, 0.5, 640.0, 5120.0 },
        { nan, 640.0, 1.0, 1.0, 640.0, 640.0 },
        { -3.0, inf, nan, 0.0, 640.0, 640.0 },
        { 7.0, 800.0, -inf, 1.0, 800.0, 800.0 * 1.0 },
    };
    auto rig = makeRig();
    GainReductionSnapshot s;
    std::uint64_t expectedRevision = 0;
    for (const auto& c : cases)
    {
        // Each write returns the next revision, counted from 1. The getters are read only after
        // the build, since that is when the written settings are applied.
        EXPECT_EQ (rig->history.writeViewSettings (c.zoom, c.width, c.perUnit), ++expectedRevision);
        ASSERT_TRUE (rig->build (s));
        EXPECT_EQ (rig->history.viewZoom(), c.expectedZoom) << c.zoom;
        EXPECT_EQ (rig->history.viewWidth(), c.expectedWidth) << c.width;
        EXPECT_EQ (rig->history.viewPixels(), c.expectedPixels) << c.perUnit;
        EXPECT_EQ (s.settingsRevision, expectedRevision);
    }
}

TEST (GainReductionHistoryView, AWriteWithTheAppliedRevisionIsIgnored)
{
    auto rig = makeRig();
    GainReductionSnapshot s;
    ASSERT_TRUE (rig->build (s)); // the first build (dirty from construction)
    EXPECT_FALSE (rig->build (s)); // nothing changed

    // A new revision makes one more build due, even though no audio has arrived.
    rig->history.writeViewSettings (0.25, 800.0, 2.0);
    ASSERT_TRUE (rig->build (s));
    EXPECT_EQ (rig->history.viewZoom(), 0.25);
    // The mailbox is reread on every request; the same revision again changes nothing.
    EXPECT_FALSE (rig->build (s));
    // 800 wide x 2 per unit: the applied settings outlive the request that had nothing to build.
    EXPECT_EQ (rig->history.viewPixels(), 1600.0);
}

TEST (GainReductionHistory, BeforeAnyAudioEveryColumnIsZeroAndTheRangeIs24)
{
    auto rig = makeRig();
    const auto s = rig->snapshot();
    // The default view is laid out before a record has told the rate: 30 s at 44.1 kHz, with the
    // same 4088 columns as with audio.
    EXPECT_EQ (s.count, 4088u);
    EXPECT_EQ (s.endSample, 0u);
    EXPECT_EQ (s.gapCount, 0u);
    EXPECT_EQ (s.gainRangeDb, 24.0f);
    EXPECT_EQ (s.epoch, 1u);
    EXPECT_DOUBLE_EQ (s.seconds, 30.0);
    EXPECT_DOUBLE_EQ (s.xStep, 367.0 / (30.0 * 44100.0));
    const auto d = decode (s);
    for (const float v : d.columns)
        ASSERT_EQ (v, 0.0f);
    for (const float v : d.pairs)
        ASSERT_EQ (v, 0.0f);
    // Building an empty snapshot does not allocate the rings; they wait for a record.
    EXPECT_FALSE (rig->history.ringsAllocated());
}

TEST (GainReductionHistory, ARateWithinAHundredthOfAHertzContinuesAndBeyondRestarts)
{
    auto rig = makeRig();
    rig->feed (0, 1024, unity, 44100.0);
    rig->consume();
    ASSERT_EQ (rig->history.fill(), 1024u);

    // Off by 0.005 Hz, so the samples are appended to the same run.
    rig->feed (1024, 1280, unity, 44100.005);
    rig->consume();
    EXPECT_EQ (rig->history.fill(), 1280u);
    EXPECT_EQ (rig->history.endSample(), 1280);

    // Off by 0.02 Hz, so the old samples go, although the positions join. Only this record is
    // held, yet the end keeps the record's position: 256 samples ending at 1536.
    rig->feed (1280, 1536, unity, 44100.02);
    rig->consume();
    EXPECT_EQ (rig->history.fill(), 256u);
    EXPECT_EQ (rig->history.endSample(), 1536);
    EXPECT_DOUBLE_EQ (rig->history.sampleRate(), 44100.02);
    EXPECT_EQ (rig->history.capacity(), GainReductionHistory::ringCapacityFor (44100.02));
}

TEST (GainReductionHistory, AJumpEmptiesTheHistoryAndLeavesOneGapAtTheNewStart)
{
    auto rig = makeRig();
    rig->feed (0, 2048, unity);
    rig->consume();
    // Jumped to 10000, also flagged as a discontinuity: one gap, not two.
    rig->push (makeRecord (1, 44100.0, 10000, 256, unity, true));
    rig->consume();
    // Nothing from before the jump remains: the 256 samples held are those from 10000 to 10255.
    EXPECT_EQ (rig->history.fill(), 256u);
    EXPECT_EQ (rig->history.endSample(), 10256);
    ASSERT_EQ (rig->history.gaps().size(), 1u);
    EXPECT_EQ (rig->history.gaps().front(), 10000);

    // A discontinuity where the records join only marks the place.
    rig->push (makeRecord (1, 44100.0, 10256, 256, unity, true));
    rig->consume();
    // Both records are held now; the flag alone discards nothing.
    EXPECT_EQ (rig->history.fill(), 512u);
    EXPECT_EQ (rig->history.gaps(), (std::deque<std::int64_t> { 10000, 10256 }));
}

TEST (GainReductionHistory, GapsLeaveWithTheSamplesTheyMark)
{
    // A gap exactly at the oldest held sample stays; one sample later it goes.
    auto rig = makeRig();
    const auto capacity = static_cast<std::int64_t> (GainReductionHistory::ringCapacityFor (44100.0));
    // The flag at position 0 puts a gap on the very first sample.
    rig->push (makeRecord (1, 44100.0, 0, 256, unity, true));
    // Fills the rings exactly, so that the oldest held sample is still position 0.
    rig->feed (256, capacity, unity);
    rig->consume();
    ASSERT_EQ (rig->history.fill(), static_cast<std::size_t> (capacity));
    ASSERT_EQ (rig->history.gaps().size(), 1u);
    EXPECT_EQ (rig->history.gaps().front(), rig->history.endSample() - capacity);

    // One more sample overwrites position 0, and its gap goes with it.
    rig->push (makeRecord (1, 44100.0, capacity, 1, unity));
    rig->consume();
    EXPECT_TRUE (rig->history.gaps().empty());
}

TEST (GainReductionHistory, ADropMarkerOfTheEpochBeyondTheEndRestartsThere)
{
    struct Case
    {
        std::uint64_t epoch, endSample;
        bool restarts;
    };
    // The history ends at 1024 in epoch 1. Only a marker of that same epoch and strictly beyond
    // the end restarts it; one exactly at the end, one behind it, and those of a newer or older
    // epoch change nothing.
    const Case cases[] = { { 1, 5000, true }, { 1, 1024, false }, { 1, 900, false }, { 2, 5000, false }, { 0, 5000, false } };
    for (const auto& c : cases)
    {
        auto rig = makeRig();
        rig->feed (0, 1024, unity);
        rig->consume();
        rig->marker.publish ({ c.epoch, c.endSample });
        rig->consume();
        if (c.restarts)
        {
            // The restart holds no samples, but its end already stands at the marker, which is
            // what lets a record at 5000 join.
            EXPECT_EQ (rig->history.fill(), 0u);
            EXPECT_EQ (rig->history.endSample(), 5000);
            EXPECT_EQ (rig->history.gaps(), (std::deque<std::int64_t> { 5000 }));
            // The audio resumes there: the records join, and the gap stays at the restart.
            rig->push (makeRecord (1, 44100.0, 5000, 256, unity, true));
            rig->consume();
            EXPECT_EQ (rig->history.fill(), 256u);
            EXPECT_EQ (rig->history.gaps(), (std::deque<std::int64_t> { 5000 }));
        }
        else
        {
            EXPECT_EQ (rig->history.fill(), 1024u) << c.epoch << " " << c.endSample;
            EXPECT_TRUE (rig->history.gaps().empty());
        }
    }
}

TEST (GainReductionHistory, RecordsOfAnOlderEpochAreDiscardedAndANewEpochRestarts)
{
    auto rig = makeRig();
    rig->feed (0, 1024, unity);
    rig->consume();
    // The request raises the shared epoch from 1 to 2 at once; the history itself follows when it
    // next consumes.
    rig->history.requestClear();
    EXPECT_EQ (rig->epoch.load(), 2u);
    rig->push (makeRecord (1, 44100.0, 1024, 256, unity)); // still queued from before the clear
    rig->consume();
    EXPECT_EQ (rig->history.epoch(), 2u);
    // The stale record joined at 1024 and would have been appended but for its epoch. The end is
    // back at 0, where the new epoch begins.
    EXPECT_EQ (rig->history.fill(), 0u);
    EXPECT_EQ (rig->history.endSample(), 0);

    rig->push (makeRecord (2, 44100.0, 0, 256, unity));
    rig->consume();
    EXPECT_EQ (rig->history.fill(), 256u);
    // A record of a newer epoch than the requested one (a prepare the worker has not seen) is
    // adopted from the record.
    rig->push (makeRecord (5, 44100.0, 0, 100, unity));
    rig->consume();
    EXPECT_EQ (rig->history.epoch(), 5u);
    // The 256 samples of epoch 2 are gone; only the adopted record counts.
    EXPECT_EQ (rig->history.fill(), 100u);
}

TEST (GainReductionHistoryColumns, FlagsGainAndRange)
{
    // One column (367 samples) per case, fully zoomed out at 44.1 kHz; the column under test is
    // the one ending at sample 367 x 10.
    struct Case
    {
        const char* what;
        SampleAt at;
        bool gapInside;
        float flags, gainDb, range;
    };
    // Flags add 4 for valid samples, 2 for a gap and 1 for a dip. The last two rows exceed the
    // minimum range of 24 dB: 1.1 x 30 = 33 and 1.1 x 100 = 110.
    const Case cases[] = {
        { "trace 3 dips to 0.5", [] (std::int64_t p) { return plain (0.5f, 0.5f, 1.0f, p % 2 ? 0.5f : 1.0f); }, false, 5.0f, 0.0f, 24.0f },
        { "and a gap inside", [] (std::int64_t p) { return plain (0.5f, 0.5f, 1.0f, p % 2 ? 0.5f : 1.0f); }, true, 7.0f, 0.0f, 24.0f },
        { "a gap alone", [] (std::int64_t) { return plain (0.5f, 0.5f, 1.0f); }, true, 6.0f, 0.0f, 24.0f },
        { "trace 3 at 0.99999 is no dip", [] (std::int64_t) { return plain (0.5f, 0.5f, 1.0f, 0.99999f); }, false, 4.0f, 0.0f, 24.0f },
        { "no valid sample", [] (std::int64_t) { return Sample { { 0.7f, 0.7f, 0.5f, 0.5f, 0.3f, 0.3f }, false }; }, false, 0.0f, 0.0f, 24.0f },
        // 1.5 x 0.5 = 0.75 is not above 1: the minimum.
        { "gain between 0.5 and 1.5", [] (std::int64_t p) { return plain (0.5f, 0.5f, p % 2 ? 1.5f : 0.5f); }, false, 4.0f, -6.0206f, 24.0f },
        { "gain between 0.5 and 2.5", [] (std::int64_t p) { return plain (0.5f, 0.5f, p % 2 ? 2.5f : 0.5f); }, false, 4.0f, 7.9588f, 24.0f },
        { "a column at -30 dB", [] (std::int64_t) { return plain (0.5f, 0.5f, static_cast<float> (std::pow (10.0, -1.5))); }, false, 4.0f, -30.0f, 33.0f },
        { "gain of 0 is floored at -100 dB", [] (std::int64_t) { return plain (0.5f, 0.5f, 0.0f); }, false, 4.0f, -100.0f, 110.0f },
    };
    // Column 9 covers samples 3303 to 3669.
    const std::int64_t b = 367, k = 9;
    for (const auto& c : cases)
    {
        auto rig = makeRig();
        // Everything around the tested column is at 0 dB, so no other column can widen the range.
        rig->feed (0, k * b, unity);
        // A gap inside the column: the records still join, the second is flagged.
        rig->feed (k * b, k * b + 200, c.at);
        // The flagged record starts at 3503, well inside the column, so neither edge decides where
        // the gap belongs.
        rig->push (makeRecord (1, 44100.0, k * b + 200, static_cast<int> (b - 200), c.at, c.gapInside));
        // One further full column moves the end to 4037. It keeps the tested column complete and
        // places it second from the right.
        rig->feed ((k + 1) * b, (k + 2) * b, unity);
        const auto s = rig->snapshot();
        const auto d = decode (s);
        ASSERT_EQ (s.count, 4088u);
        // lastColumn = (endSample - 1) / b = 10 sits at index count - 1, the column under test
        // just before it.
        const auto i = static_cast<std::size_t> (s.count - 2);
        EXPECT_EQ (d.column (i, 3), c.flags) << c.what;
        EXPECT_NEAR (d.column (i, 2), c.gainDb, 1e-3) << c.what;
        EXPECT_NEAR (s.gainRangeDb, c.range, 1e-3) << c.what;
        // The invalid samples carry values such as 0.7 on purpose: without a single valid one,
        // none of them may show.
        if (c.flags == 0.0f)
        {
            for (int m = 0; m < 4; ++m)
                EXPECT_EQ (d.column (i, m), 0.0f) << c.what;
            EXPECT_EQ (d.pairs[2 * i], 0.0f);
            EXPECT_EQ (d.pairs[2 * i + 1], 0.0f);
        }
        if (c.gapInside)
        {
            // The gap's x lies inside the column.
            ASSERT_EQ (d.gaps.size(), 1u) << c.what;
            // The edges of column i in x are xStart + i x xStep and one step further on.
            EXPECT_GT (d.gaps[0], s.xStart + static_cast<double> (i) * s.xStep);
            EXPECT_LT (d.gaps[0], s.xStart + static_cast<double> (i + 1) * s.xStep);
        }
    }
}

TEST (GainReductionHistoryColumns, IncompleteAndUnheldColumnsAreEmptyAndTheNewestPartialOneToo)
{
    auto rig = makeRig();
    // Each trace has its own value, apart from the neutral 1 of trace 3, so swapped traces would
    // be noticed.
    const SampleAt loud = [] (std::int64_t) { return plain (0.9f, 0.8f, 0.5f, 1.0f, 0.25f, 0.75f); };
    rig->feed (0, 367 * 5 + 100, loud);
    const auto s = rig->snapshot();
    const auto d = decode (s);
    EXPECT_EQ (s.endSample, 367u * 5u + 100u);
    // Columns 0..4 are complete; column 5 (the newest) holds 100 samples and stays empty.
    const auto last = static_cast<std::size_t> (s.count - 1);
    EXPECT_EQ (d.column (last, 3), 0.0f);
    // Index last - c holds column 5 - c, so this walks from column 4 back to column 0.
    for (std::size_t c = 1; c <= 5; ++c)
    {
        EXPECT_EQ (d.column (last - c, 3), 4.0f) << c;
        EXPECT_FLOAT_EQ (d.column (last - c, 0), 0.9f);
        EXPECT_FLOAT_EQ (d.column (last - c, 1), 0.8f);
        EXPECT_NEAR (d.column (last - c, 2), -6.0206f, 1e-3);
        EXPECT_FLOAT_EQ (d.pairs[2 * (last - c)], 0.25f);
        EXPECT_FLOAT_EQ (d.pairs[2 * (last - c) + 1], 0.75f);
    }
    // Left of the first sample: nothing.
    EXPECT_EQ (d.column (last - 6, 3), 0.0f);
    // x of the right edge is endSample.
    EXPECT_NEAR (s.xStart + static_cast<double> (s.count - 1) * s.xStep,
                 (367.0 * 5.0 - (367.0 * 5.0 + 100.0)) / (30.0 * 44100.0) + 1.0, 1e-12);
}

TEST (GainReductionHistoryColumns, NonFiniteTraceValuesCountAsTheTracesNeutralValues)
{
    auto rig = makeRig();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Every seventh sample is valid but has no finite trace value, so replacement is tested apart
    // from the valid flag.
    const SampleAt at = [=] (std::int64_t p) {
        if (p % 7 == 3)
            return Sample { { inf, nan, -inf, nan, inf, nan }, true };
        return plain (0.5f, 0.25f, 0.5f, 1.0f, 0.5f, 0.5f);
    };
    // Three full columns end at 1101, so the newest one, column 2, is complete and column 1 sits
    // at index 4086.
    rig->feed (0, 367 * 3, at);
    const auto d = decode (rig->snapshot());
    const std::size_t i = 4088 - 1 - 1; // the column of samples 367 to 733
    // An infinity that got through would win the maximum; as 0 it loses to 0.5.
    EXPECT_FLOAT_EQ (d.column (i, 0), 0.5f);
    EXPECT_FLOAT_EQ (d.column (i, 1), 0.25f);
    // The -inf gain counts as 1, and 1 x 0.5 is not above 1, so the minimum of 0.5 is taken.
    EXPECT_NEAR (d.column (i, 2), -6.0206f, 1e-3);
    // NaN in trace 3 counts as 1, so no dip is flagged.
    EXPECT_EQ (d.column (i, 3), 4.0f);
    int neutral = 0;
    // Counts the replaced samples of the column: 367, 374 and so on up to 731, which makes 53.
    for (std::int64_t p = 367; p < 734; ++p)
        neutral += p % 7 == 3;
    // Replaced samples add 0 to the sum but still count in the divisor: 0.5 x 314 / 367 is about
    // 0.4278.
    EXPECT_NEAR (d.pairs[2 * i], 0.5 * (367 - neutral) / 367.0, 1e-6);
    EXPECT_TRUE (std::isfinite (d.pairs[2 * i + 1]));
}

} // namespace gain_reduction_history_test
