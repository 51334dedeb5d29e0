// The gain-reduction history against a brute-force model: random traces, gaps, jumps, drop
// markers, clears and view changes while the view scrolls. The model keeps every raw sample in
// a plain list and summarises each column directly from them, without rings, groups or a column
// cache; every snapshot must equal its summary.

#include "tests/metering/GainReductionTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>

namespace gain_reduction_history_model_test
{

using namespace t2test::gr;

namespace
{
constexpr std::array<float, 6> neutral { 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f };

// Rounds towards minus infinity, where plain C++ division rounds towards zero: for -7 and 8 this
// gives -1, not 0. The divisor must be positive.
std::int64_t floorDiv (std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Rounds up by negating a floor: 9 and 8 give -floorDiv (-9, 8) = 2.
std::int64_t ceilDiv (std::int64_t a, std::int64_t b)
{
    return -floorDiv (-a, b);
}

/** The history's rules stated over raw samples. Positions of the view (columns, gaps, the end)
    count groups of r raw samples; only whole groups after the start of a run are held. */
class Model
{
public:
    // The capacity is 34 seconds of groups plus 256, so 4000 Hz ungrouped gives 136,256. Its
    // initialiser reads rate, which therefore has to stay declared before it.
    Model (double recordRate, int groupSize)
        : r (groupSize),
          rate (recordRate / groupSize),
          capacity (static_cast<std::int64_t> (std::ceil (34.0 * rate)) + 256)
    {
    }

    // Positions start over at 0, so a following record at 0 joins and leaves no gap. The view
    // survives a clear.
    void clear()
    {
        reset();
        rawEnd = runStart = 0;
    }

    void record (std::int64_t p, const std::vector<Sample>& samples, bool discontinuity)
    {
        // A record that does not start where the last one ended is a jump, forwards or backwards.
        if (p != rawEnd)
        {
            // Only a jump away from held groups marks a gap. held() still describes the old run
            // here, so it has to be read before runStart moves.
            if (held() > 0)
            {
                reset();
                gaps.push_back (ceilDiv (p, r));
            }
            raw.clear();
            // A run that starts inside a group skips that group: with r = 8, a jump to 9 makes
            // group 2 (sample 16) the first one held.
            runStart = ceilDiv (p, r);
            rawStart = p;
        }
        // After a clear the record joins at 0 without passing through the jump branch, so rawStart
        // still has to be set to it.
        if (raw.empty())
            rawStart = p;
        if (discontinuity)
        {
            // The flag marks the group that contains p, but never one before the run. After a jump
            // to 9 with r = 8 the gap is already at 2; the flag's floor of 1 is raised to 2 and
            // not added again. This also keeps the gaps strictly ascending.
            const auto at = std::max (floorDiv (p, r), runStart);
            if (gaps.empty() || gaps.back() < at)
                gaps.push_back (at);
        }
        // Each sample is copied so that its non-finite values can be replaced before it is stored;
        // the summary then needs no such checks.
        for (auto s : samples)
        {
            for (std::size_t t = 0; t < 6; ++t)
                if (! std::isfinite (s.v[t]))
                    s.v[t] = neutral[t];
            raw.push_back (s);
        }
        // trim() works from rawEnd through histEnd(), so the end has to advance first.
        rawEnd = p + static_cast<std::int64_t> (samples.size());
        trim();
    }

    void marker (std::int64_t end)
    {
        // A marker at or before the received end tells nothing new and leaves the history as it
        // is.
        if (end <= rawEnd)
            return;
        reset();
        // All positions move to the marker, so nothing is held and a record starting exactly there
        // joins without a second gap. With end = 5001 and r = 8, runStart is 626 and histEnd() is
        // 626 too.
        rawEnd = rawStart = end;
        runStart = ceilDiv (end, r);
        gaps.push_back (runStart);
    }

    void view (double zoom, double width, double perUnit)
    {
        const double z = std::clamp (std::isfinite (zoom) ? zoom : 1.0, 0.0, 1.0);
        // Stays set across several view writes until a snapshot is compared, because the layout
        // depends on whether the zoom moved since the last build.
        zoomChanged = zoomChanged || std::abs (z - currentZoom) > 1e-12;
        currentZoom = z;
        pixels = std::clamp (width, 40.0, 4096.0) * std::clamp (perUnit, 0.125, 8.0);
    }

    /** Compares a snapshot with the model's summary of the same view. */
    void expectMatches (const GainReductionSnapshot& s, bool exactMeans)
    {
        // The layout comes from the history's own planning functions, so what is compared
        // independently here is the content of the columns and the gaps. The rate is that of
        // groups, not of raw samples.
        const auto plan = GainReductionHistory::planView (rate, GainReductionHistory::viewWindow (rate, currentZoom, pixels), zoomChanged);
        zoomChanged = false;
        const auto b = static_cast<std::int64_t> (plan.decimation);
        const auto end = histEnd();
        const auto oldest = end - held();
        ASSERT_EQ (s.count, static_cast<std::uint64_t> (plan.count));
        ASSERT_EQ (s.endSample, static_cast<std::uint64_t> (end));
        const auto d = decode (s);
        ASSERT_EQ (d.columns.size(), 4 * s.count);
        // Columns sit at fixed multiples of b and do not shift with the end. With end = 1935 and b
        // = 367 the newest column is 5, which covers 1835 to 2201 and is still incomplete.
        const std::int64_t lastColumn = end > 0 ? (end - 1) / b : 0;
        const std::int64_t firstColumn = lastColumn - plan.count + 1;
        float range = 24.0f;
        for (std::int64_t i = 0; i < plan.count; ++i)
        {
            const auto col = static_cast<std::size_t> (i);
            const auto first = (firstColumn + i) * b;
            float expected[6] = { 0, 0, 0, 0, 0, 0 };
            // A column is summarised only when all its groups are held and complete; otherwise its
            // expected values stay zero. That covers negative positions left of the first sample
            // as well.
            if (held() > 0 && first >= oldest && first + b <= end)
                summarise (first, b, expected);
            // The range is at least 24 dB and otherwise 1.1 times the largest gain magnitude, so a
            // column at -30 dB gives 33.
            range = std::max (range, static_cast<float> (1.1 * std::abs (static_cast<double> (expected[2]))));
            for (int m = 0; m < 4; ++m)
                ASSERT_EQ (d.column (col, m), expected[m]) << "column " << i << " member " << m << " of " << plan.count;
            for (int m = 0; m < 2; ++m)
            {
                // The two means are stored interleaved per column. They must match exactly when a
                // group is one sample, and within a relative 1e-6 when groups hold several.
                const float got = d.pairs[2 * col + static_cast<std::size_t> (m)], want = expected[4 + m];
                if (exactMeans)
                    ASSERT_EQ (got, want) << "column " << i << " mean " << m;
                else
                    ASSERT_NEAR (got, want, 1e-6 * std::max (1.0f, std::abs (want))) << "column " << i << " mean " << m;
            }
        }
        EXPECT_NEAR (s.gainRangeDb, range, 1e-4);

        // In x, 0 is the left edge of the window and 1 is the end of the history.
        const double window = plan.window;
        const double viewStart = static_cast<double> (end) - window;
        std::vector<float> expectedGaps;
        for (const auto g : gaps)
        {
            const double x = (static_cast<double> (g) - viewStart) / window;
            // Gaps in the margin left of the window count too. With 481 margin columns of 367
            // samples in a window of 1,323,000, x may go down to about -0.133.
            if (x >= -(static_cast<double> (plan.marginColumns) * static_cast<double> (b)) / window && x <= 1.0)
                expectedGaps.push_back (static_cast<float> (x));
        }
        EXPECT_EQ (d.gaps, expectedGaps);
        EXPECT_DOUBLE_EQ (s.xStep, static_cast<double> (b) / window);
        EXPECT_DOUBLE_EQ (s.xStart, (static_cast<double> (firstColumn * b) - viewStart) / window);
    }

    [[nodiscard]] std::int64_t end() const { return rawEnd; }

private:
    // Leaves the positions alone; each caller sets those it needs afterwards.
    void reset()
    {
        raw.clear();
        gaps.clear();
    }

    // The end in whole groups. A run starting at 9 with three samples and r = 8 would floor to 1,
    // before its own start at 2, so the start is the lower bound.
    [[nodiscard]] std::int64_t histEnd() const { return std::max (runStart, floorDiv (rawEnd, r)); }
    [[nodiscard]] std::int64_t held() const { return std::min (capacity, histEnd() - runStart); }

    void trim()
    {
        const auto oldest = histEnd() - held();
        // The front sample and rawStart move together, because summarise() finds samples by their
        // distance from rawStart. This also drops the leading samples of a group the run did not
        // start on.
        while (! raw.empty() && rawStart < oldest * r)
        {
            raw.pop_front();
            ++rawStart;
        }
        // A gap exactly at the oldest held group stays.
        while (! gaps.empty() && gaps.front() < oldest)
            gaps.pop_front();
    }

    /** Straight from the raw samples of groups [first, first + b). */
    void summarise (std::int64_t first, std::int64_t b, float (&out)[6]) const
    {
        bool anyValid = false;
        float maxInput = 0, maxOutput = 0, g1 = -std::numeric_limits<float>::infinity(), g0 = std::numeric_limits<float>::infinity();
        float min3 = std::numeric_limits<float>::infinity();
        double sum4 = 0, sum5 = 0;
        for (auto p = first * r; p < (first + b) * r; ++p)
        {
            // The caller has checked that the column is held; at() would throw if the model's own
            // bookkeeping were off.
            const auto& s = raw.at (static_cast<std::size_t> (p - rawStart));
            anyValid = anyValid || s.valid;
            maxInput = std::max (maxInput, s.v[0]);
            maxOutput = std::max (maxOutput, s.v[1]);
            g1 = std::max (g1, s.v[2]);
            g0 = std::min (g0, s.v[2]);
            min3 = std::min (min3, s.v[3]);
            sum4 += s.v[4];
            sum5 += s.v[5];
        }
        // Without a valid sample the caller's zeros stand, flags included.
        if (! anyValid)
            return;
        // Picks the extreme further from unity in decibels. Gains of 0.5 and 1.5 multiply to 0.75
        // and give 0.5; 0.5 and 2.5 multiply to 1.25 and give 2.5.
        const double e = static_cast<double> (g1) * static_cast<double> (g0) > 1.0 ? g1 : g0;
        // The search relies on the gaps being ascending. The column is half-open, so a gap at
        // first + b belongs to the next one.
        const auto gap = std::lower_bound (gaps.begin(), gaps.end(), first);
        const bool gapInside = gap != gaps.end() && *gap < first + b;
        out[0] = maxInput;
        out[1] = maxOutput;
        // The floor of 1e-5 limits the result to -100 dB and keeps zero out of the logarithm.
        out[2] = static_cast<float> (20.0 * std::log10 (std::max (e, 1e-5)));
        // The flags add up: 4 for a column with valid samples, 2 for a gap inside, 1 for a dip of
        // trace 3, so 7 is all three.
        out[3] = (gapInside ? 6.0f : 4.0f) + (min3 < 0.99999f ? 1.0f : 0.0f);
        out[4] = static_cast<float> (sum4 / static_cast<double> (b * r));
        out[5] = static_cast<float> (sum5 / static_cast<double> (b * r));
    }

    const std::int64_t r;
    const double rate;
    const std::int64_t capacity;
    std::deque<Sample> raw;
    // rawStart is the raw position of raw.front() and rawEnd is one past the last sample received,
    // while runStart counts groups.
    std::int64_t rawStart = 0, rawEnd = 0, runStart = 0;
    std::deque<std::int64_t> gaps;
    // The view before the first write; it has to agree with the defaults the history starts with.
    double currentZoom = 1.0, pixels = 640.0;
    bool zoomChanged = false;
};

struct Scenario
{
    const char* name;
    double rate;
    int iterations;
    int meanChunk; // samples fed between two snapshots
    int pieceLimit; // the largest record
    double restarts; // chance per tick of a jump, a drop marker or a clear
};

// Feeds the same random input to the history and the model, then compares one snapshot per tick.
// The fixed seed makes a failing tick repeatable.
void runScenario (const Scenario& sc)
{
    SCOPED_TRACE (sc.name);
    std::mt19937 random (1234);
    auto uniform = [&] (double lo, double hi) { return std::uniform_real_distribution<double> (lo, hi) (random); };
    auto chance = [&] (double p) { return uniform (0.0, 1.0) < p; };

    auto rig = std::make_unique<Rig> (512);
    const int r = GainReductionHistory::groupSizeFor (sc.rate);
    Model model (sc.rate, r);
    std::uint64_t epoch = 1;
    const bool exact = r == 1;

    auto sample = [&] {
        Sample s;
        s.valid = ! chance (0.1);
        if (! s.valid)
            return s; // the capture writes neutral values
        // The gain spans -30 to +20 dB, so both sides of unity get chosen. Trace 3 is mostly 1,
        // which leaves some short columns without a dip.
        s.v = { static_cast<float> (uniform (0, 1)), static_cast<float> (uniform (0, 1)),
                static_cast<float> (std::pow (10.0, uniform (-1.5, 1.0))), chance (0.7) ? 1.0f : static_cast<float> (uniform (0.3, 1)),
                static_cast<float> (uniform (0, 1)), static_cast<float> (uniform (0, 1)) };
        if (chance (0.001))
            s.v[static_cast<std::size_t> (random() % 6)] = chance (0.5) ? std::numeric_limits<float>::infinity()
                                                                       : std::numeric_limits<float>::quiet_NaN();
        return s;
    };

    std::int64_t position = 0;
    GainReductionSnapshot snapshot;
    for (int it = 0; it < sc.iterations; ++it)
    {
        // Audio since the last tick, in records of the capture's sizes.
        if (chance (sc.restarts))
            position += 1 + static_cast<std::int64_t> (random() % 5000); // a jump, often to an odd place
        if (chance (sc.restarts))
        {
            // Records lost to a full queue: the marker says where the loss ends.
            position += 1 + static_cast<std::int64_t> (random() % 3000);
            // The marker is consumed before any record from beyond it is pushed; once the
            // history's end had passed it, it would be ignored.
            rig->marker.publish ({ epoch, static_cast<std::uint64_t> (position) });
            rig->consume();
            model.marker (position);
        }
        auto remaining = static_cast<int> (uniform (0.2, 1.8) * sc.meanChunk);
        while (remaining > 0)
        {
            // Most records have the usual size, the rest any size from 0 up to the limit, so empty
            // records occur as well.
            const int count = chance (0.7) ? std::min (sc.pieceLimit, 256) : static_cast<int> (random() % static_cast<unsigned> (sc.pieceLimit + 1));
            const bool discontinuity = chance (0.01);
            std::vector<Sample> samples;
            for (int i = 0; i < count; ++i)
                samples.push_back (sample());
            // The lambda reads position by reference, so the record has to be made before position
            // advances.
            rig->push (makeRecord (epoch, sc.rate, position, count, [&] (std::int64_t p) { return samples[static_cast<std::size_t> (p - position)]; }, discontinuity));
            model.record (position, samples, discontinuity);
            position += count;
            // An empty record still counts as one, or the loop might not end.
            remaining -= std::max (count, 1);
        }

        if (chance (0.15))
        {
            const double zoom = chance (0.3) ? 1.0 : uniform (0.0, 1.0);
            // Both ranges reach beyond the limits of 40 to 4096 and 0.125 to 8, so the clamping is
            // exercised too.
            const double width = uniform (20.0, 5000.0), perUnit = uniform (0.05, 10.0);
            rig->history.writeViewSettings (zoom, width, perUnit);
            model.view (zoom, width, perUnit);
        }
        if (chance (sc.restarts / 2))
        {
            // The records pushed earlier in this tick carry the old epoch and must leave no trace
            // in the snapshot.
            rig->history.requestClear();
            ++epoch;
            model.clear();
            position = 0;
        }

        ASSERT_TRUE (rig->build (snapshot)) << it;
        ASSERT_EQ (snapshot.epoch, epoch);
        model.expectMatches (snapshot, exact);
        // A fatal assertion inside expectMatches() returns only from that function, so the
        // scenario has to stop itself here.
        if (testing::Test::HasFatalFailure())
            return;
    }
}
} // namespace

TEST (GainReductionHistoryModel, SnapshotsEqualADirectSummaryWhileTheViewScrolls)
{
    // A low rate keeps the rings small (136,256 entries at 4 kHz), so the first run wraps them;
    // the second restarts the history often.
    runScenario ({ "4 kHz, continuous", 4000.0, 45, 4000, 256, 0.0 });
    // Over 50 ticks, 5% each for jumps and markers and 2.5% for clears come to about six restarts.
    runScenario ({ "8 kHz, with jumps, drops and clears", 8000.0, 50, 3000, 256, 0.05 });
}

TEST (GainReductionHistoryModel, AboveNinetySixKilohertzGroupsSummariseAsTheRawSamplesWould)
{
    // The group size brings the rate of groups down to at most 96 kHz: 176,400 / 2 = 88,200 and
    // 768,000 / 8 = 96,000.
    EXPECT_EQ (GainReductionHistory::groupSizeFor (96000.0), 1);
    EXPECT_EQ (GainReductionHistory::groupSizeFor (176400.0), 2);
    EXPECT_EQ (GainReductionHistory::groupSizeFor (192000.0), 2);
    EXPECT_EQ (GainReductionHistory::groupSizeFor (768000.0), 8);
    runScenario ({ "192 kHz, records of 256", 192000.0, 20, 8000, 256, 0.1 });
    // Odd record lengths end inside a group of two, so the next record has to complete it.
    runScenario ({ "192 kHz, short records", 192000.0, 20, 3000, 37, 0.1 });
    runScenario ({ "768 kHz", 768000.0, 12, 20000, 256, 0.1 });
}

} // namespace gain_reduction_history_model_test
