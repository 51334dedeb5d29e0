#include "dsp/dynamics/limiter/TruePeakInterpolator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace true_peak_interpolator_test
{

using Brontal::TruePeakInterpolator;

TEST (TruePeakInterpolator, EveryPhaseHasUnityDcGainAndItsLargestTapAtTheCentre)
{
    const auto& table = TruePeakInterpolator::coefficients();
    for (std::size_t p = 0; p < 4; ++p)
    {
        double sum = 0.0;
        for (const float c : table[p])
            sum += c;
        EXPECT_NEAR (sum, 1.0, 1e-6) << "phase " << p;
        const auto largest = std::max_element (table[p].begin(), table[p].end(),
                                               [] (float a, float b) { return std::fabs (a) < std::fabs (b); });
        EXPECT_EQ (largest - table[p].begin(), TruePeakInterpolator::centreTap) << "phase " << p;
    }
}

// Each phase reproduces a sine at the time it stands for (i - 24 + 3/8, 1/8, -1/8, -3/8): the
// ideal value of the continuous sine there is the reference. The tolerance is the filter's
// own error over the band (under 2 % of full scale).
TEST (TruePeakInterpolator, ValuesLieAtTheirStatedTimesInStoredOrder)
{
    for (const double f : { 0.1, 0.2, 0.3, 0.4 })
    {
        const int count = 400;
        std::vector<float> source (count);
        const double w = 2.0 * std::numbers::pi * f;
        for (int i = 0; i < count; ++i)
            source[static_cast<std::size_t> (i)] = static_cast<float> (std::sin (w * i + 0.3));
        std::vector<float> out (4 * count, 0.0f);
        TruePeakInterpolator::upsample (source.data(), count, out.data());
        for (int i = 48; i < count; ++i)
            for (int p = 0; p < 4; ++p)
            {
                const double t = i - 24 + TruePeakInterpolator::phaseOffset[static_cast<std::size_t> (p)];
                ASSERT_NEAR (out[static_cast<std::size_t> (4 * i + p)], std::sin (w * t + 0.3), 0.02) << "f " << f << ", i " << i << ", phase " << p;
            }
    }
}

// The four-at-a-time path and the tail agree with the sums written out, and nothing below the
// first complete index is written.
TEST (TruePeakInterpolator, UpsamplesEveryIndexFrom48AndWritesNothingBelow)
{
    std::mt19937 generator (3);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    const auto& table = TruePeakInterpolator::coefficients();
    for (const int count : { 48, 49, 55, 56, 57, 48 + 37 })
    {
        std::vector<float> source (static_cast<std::size_t> (count));
        for (auto& s : source)
            s = distribution (generator);
        std::vector<float> out (static_cast<std::size_t> (4 * count), 7.0f);
        TruePeakInterpolator::upsample (source.data(), count, out.data());
        for (int e = 0; e < 192; ++e)
            ASSERT_EQ (out[static_cast<std::size_t> (e)], 7.0f) << e;
        for (int i = 48; i < count; ++i)
            for (std::size_t p = 0; p < 4; ++p)
            {
                double expected = 0.0;
                for (std::size_t t = 0; t < 49; ++t)
                    expected += static_cast<double> (source[static_cast<std::size_t> (i - 48) + t]) * table[p][t];
                ASSERT_NEAR (out[static_cast<std::size_t> (4 * i) + p], expected, 2e-6) << "count " << count << ", i " << i;
            }
    }
}

// The local-maximum rule compares each value with its neighbours in time. Reference: the values
// laid out in time order and compared with the entries on either side (0 beyond the ends).
TEST (TruePeakInterpolator, LocalMaximaAreJudgedInTimeOrder)
{
    std::mt19937 generator (11);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    constexpr int first = 192;
    for (const int groups : { 1, 2, 5, 33 })
    {
        const int end = first + 4 * groups;
        std::vector<float> values (static_cast<std::size_t> (end), 99.0f); // never read below first
        for (int e = first; e < end; ++e)
            values[static_cast<std::size_t> (e)] = distribution (generator);

        // Stored entry 4g + p lies at time index 4 (g - 48) + 3 - p.
        std::vector<float> inTime (static_cast<std::size_t> (4 * groups));
        for (int e = first; e < end; ++e)
            inTime[static_cast<std::size_t> (4 * ((e - first) / 4) + 3 - e % 4)] = std::fabs (values[static_cast<std::size_t> (e)]);
        for (int e = first; e < end; ++e)
        {
            const auto m = static_cast<std::size_t> (4 * ((e - first) / 4) + 3 - e % 4);
            const float before = m > 0 ? inTime[m - 1] : 0.0f;
            const float after = m + 1 < inTime.size() ? inTime[m + 1] : 0.0f;
            const bool expected = inTime[m] >= before && inTime[m] >= after;
            ASSERT_EQ (TruePeakInterpolator::isLocalMaximum (values.data(), first, end, e), expected) << "groups " << groups << ", entry " << e;
        }
    }
}

// Regression: compared in stored order, the last value in time of one index (phase 0) meets the
// first value of the index before (phase 3), 1.75 samples earlier, and a peak there went unseen.
TEST (TruePeakInterpolator, PeakAtAnIndexBoundaryIsALocalMaximumEvenWhenAValueFurtherAwayIsLarger)
{
    constexpr int first = 192;
    std::vector<float> values (first + 12, 0.1f);
    // Index 49: phase 0 (entry 196) is the latest of its index and the peak in time; stored before
    // it lies entry 195 (index 48, phase 3), which is larger but 1.75 samples earlier.
    values[195] = 1.0f;
    values[196] = 0.9f;
    values[197] = 0.5f; // index 49, phase 1: a quarter sample earlier
    values[203] = 0.6f; // index 50, phase 3: a quarter sample later
    EXPECT_TRUE (TruePeakInterpolator::isLocalMaximum (values.data(), first, first + 12, 196));
    EXPECT_EQ (TruePeakInterpolator::laterEntry (196), 203);
    EXPECT_EQ (TruePeakInterpolator::earlierEntry (203), 196);
    EXPECT_EQ (TruePeakInterpolator::earlierEntry (196), 197);
}

namespace
{
/** One value summed as the interpolator promises: taps in order; on machines with fused
    multiply-adds, every step fused in the groups of eight and only the last tap's in the tail. */
float referenceValue (const std::vector<float>& source, int index, std::size_t phase, bool inGroup)
{
    const auto& table = TruePeakInterpolator::coefficients();
    float sum = 0.0f;
    for (std::size_t t = 0; t < 49; ++t)
    {
        const float x = source[static_cast<std::size_t> (index - 48) + t];
#if defined(__FMA__)
        if (inGroup || t == 48)
        {
            sum = std::fma (x, table[phase][t], sum);
            continue;
        }
#else
        (void) inGroup;
#endif
        volatile float product = x * table[phase][t]; // rounded on its own
        sum = sum + product;
    }
    return sum;
}
} // namespace

// The value of an index depends only on its samples and on whether it is summed in a group of
// eight: `upsample`'s groups, its tail and `upsampleRange` over any range agree bit for bit with
// the sums written out, so values of different calls can be mixed.
TEST (TruePeakInterpolator, EveryRangeSumsEachValueTheWayUpsampleDoes)
{
    std::mt19937 generator (8);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    for (const int count : { 49, 50, 56, 63, 64, 71, 80, 112, 193 })
    {
        std::vector<float> source (static_cast<std::size_t> (count));
        for (auto& s : source)
            s = distribution (generator);
        const int fusedEnd = TruePeakInterpolator::fusedEnd (count);
        std::vector<float> whole (static_cast<std::size_t> (4 * count), 0.0f);
        TruePeakInterpolator::upsample (source.data(), count, whole.data());
        for (int i = 48; i < count; ++i)
            for (std::size_t p = 0; p < 4; ++p)
                ASSERT_EQ (whole[static_cast<std::size_t> (4 * i) + p], referenceValue (source, i, p, i < fusedEnd))
                    << "count " << count << ", index " << i << ", phase " << p;

        // Ranges of every length from every start, split where `upsample` splits.
        for (int first = 48; first < count; first += 3)
            for (int end = first + 1; end <= count; end += 5)
            {
                std::vector<float> part (static_cast<std::size_t> (4 * count), 7.0f);
                TruePeakInterpolator::upsampleRange (source.data(), first, end, fusedEnd, part.data());
                for (int e = 0; e < 4 * count; ++e)
                {
                    const bool inside = e >= 4 * first && e < 4 * end;
                    ASSERT_EQ (part[static_cast<std::size_t> (e)], inside ? whole[static_cast<std::size_t> (e)] : 7.0f)
                        << "count " << count << ", range " << first << ".." << end << ", entry " << e;
                }
            }
    }
}

// The marking scan finds what a value-by-value comparison finds, and the same largest magnitude.
TEST (TruePeakInterpolator, MarksExactlyTheValuesAboveTheThreshold)
{
    std::mt19937 generator (13);
    std::uniform_real_distribution<float> distribution (-1.2f, 1.2f);
    for (const int count : { 1, 7, 8, 9, 63, 64, 65, 128, 300, 580 })
    {
        std::vector<float> values (static_cast<std::size_t> (count));
        for (auto& v : values)
            v = distribution (generator);
        values[0] = std::numeric_limits<float>::quiet_NaN(); // never above, never the largest
        std::vector<std::uint64_t> marks (static_cast<std::size_t> ((count + 63) / 64), ~std::uint64_t { 0 });
        const float largest = TruePeakInterpolator::largestMagnitudeMarkingAbove (values.data(), count, 0.9f, marks.data());
        EXPECT_EQ (largest, TruePeakInterpolator::largestMagnitude (values.data(), count)) << count;
        for (int j = 0; j < count; ++j)
            ASSERT_EQ ((marks[static_cast<std::size_t> (j / 64)] >> (j % 64)) & 1u, std::fabs (values[static_cast<std::size_t> (j)]) > 0.9f ? 1u : 0u)
                << "count " << count << ", value " << j;
        if (count % 64 != 0)
            EXPECT_EQ (marks.back() >> (count % 64), 0u) << "no marks past the end, count " << count;
    }
}

} // namespace true_peak_interpolator_test
