// The interpolator's grouped kernels (sixteen and eight indices per step, remainders folded into
// a step that ends with them, the unfused tail riding along) against its plain path, which sums
// every index on its own: bit for bit, on signals like those the limiter and the meters see,
// over ranges of every length and position. The vector peak scans against value-by-value loops.

#include "dsp/dynamics/limiter/TruePeakInterpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace true_peak_kernel_reference_test
{

using Brontal::TruePeakInterpolator;

namespace
{
struct Signal
{
    const char* name;
    std::vector<float> samples;
};

std::vector<Signal> signals (int n)
{
    std::mt19937 generator (21);
    std::normal_distribution<float> gauss;
    std::uniform_real_distribution<double> uniform (0.0, 1.0);
    std::vector<Signal> result;

    std::vector<float> music (static_cast<std::size_t> (n), 0.0f);
    for (int start = 0; start < n; start += 300)
    {
        const double f0 = 110.0 * std::pow (2.0, std::floor (uniform (generator) * 36.0) / 12.0);
        for (int i = 0; i < 600 && start + i < n; ++i)
        {
            const double t = i / 48000.0;
            double v = 0.0;
            for (int h = 1; h * f0 < 18000.0; ++h)
                v += std::sin (2.0 * std::numbers::pi * h * f0 * t) / h;
            music[static_cast<std::size_t> (start + i)] += static_cast<float> (3.98 * v * std::exp (-t * 5.0));
        }
    }
    result.push_back ({ "music", music });

    std::vector<float> noise (static_cast<std::size_t> (n));
    float previous = 0.0f;
    for (auto& s : noise)
    {
        const float v = gauss (generator);
        s = 0.5f * (v + previous);
        previous = v;
    }
    result.push_back ({ "noise", noise });

    for (const int period : { 7, 48 })
    {
        std::vector<float> square (static_cast<std::size_t> (n));
        for (int i = 0; i < n; ++i)
            square[static_cast<std::size_t> (i)] = (i % period) < period / 2 ? 3.98f : -3.98f;
        result.push_back ({ period == 7 ? "naive square, period 7" : "naive square, period 48", square });
    }

    std::vector<float> pink (static_cast<std::size_t> (n));
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
    for (auto& s : pink)
    {
        const float w = gauss (generator);
        b0 = 0.99765f * b0 + w * 0.0990460f;
        b1 = 0.96300f * b1 + w * 0.2965164f;
        b2 = 0.57000f * b2 + w * 1.0526913f;
        s = b0 + b1 + b2 + w * 0.1848f;
    }
    result.push_back ({ "pink noise", pink });

    std::vector<float> impulse (static_cast<std::size_t> (n), 0.0f);
    impulse[static_cast<std::size_t> (n / 2)] = 1.0f;
    result.push_back ({ "impulse", impulse });

    std::vector<float> tiny (static_cast<std::size_t> (n));
    for (auto& s : tiny)
        s = 1.0e-30f * gauss (generator);
    result.push_back ({ "tiny noise", tiny });
    return result;
}

void expectSameBits (const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what)
{
    ASSERT_EQ (actual.size(), expected.size());
    // One comparison of the whole; the entries one by one only to name the first that differs.
    if (actual.empty() || std::memcmp (actual.data(), expected.data(), actual.size() * sizeof (float)) == 0)
        return;
    for (std::size_t e = 0; e < actual.size(); ++e)
        ASSERT_EQ (std::memcmp (&actual[e], &expected[e], sizeof (float)), 0)
            << what << ", entry " << e << ": " << actual[e] << " vs " << expected[e];
}

/** The largest magnitude the way a plain loop finds it: NaNs never count. */
float plainLargestMagnitude (const float* values, int count)
{
    float result = 0.0f;
    for (int i = 0; i < count; ++i)
        if (std::fabs (values[i]) > result)
            result = std::fabs (values[i]);
    return result;
}
} // namespace

TEST (TruePeakKernelReference, GroupedRangesMatchThePlainPathBitForBit)
{
    constexpr int n = 400;
#ifdef T2_SANITIZED
    // Fewer starts under the sanitizers, still at changing offsets within the kernels' steps of
    // sixteen and eight indices; every count, length and split still runs.
    constexpr int nearStep = 13, farStep = 59;
#else
    constexpr int nearStep = 5, farStep = 23;
#endif
    for (const auto& signal : signals (n))
    {
        const float* source = signal.samples.data();
        // Whole requests as `upsample` splits them, and ranges of every length from many starts,
        // split where a request of their length splits or at arbitrary points.
        for (const int count : { 49, 57, 63, 64, 65, 79, 80, 81, 96, 112, 193, 257, n })
        {
            const int fusedEnd = TruePeakInterpolator::fusedEnd (count);
            for (int first = 0; first < count; first += first < 64 ? nearStep : farStep)
                for (int end = first + 1; end <= count; end += end - first < 40 ? 1 : 17)
                    for (const int fusedUntil : { fusedEnd, first + 3, end - 1, 0, count })
                    {
                        std::vector<float> grouped (static_cast<std::size_t> (4 * count), 7.0f);
                        std::vector<float> plain (grouped);
                        TruePeakInterpolator::upsampleRange (source, first, end, fusedUntil, grouped.data());
                        TruePeakInterpolator::upsampleRangePlain (source, first, end, fusedUntil, plain.data());
                        expectSameBits (grouped, plain,
                                        std::string (signal.name) + ", count " + std::to_string (count) + ", range "
                                            + std::to_string (first) + ".." + std::to_string (end) + ", fused until "
                                            + std::to_string (fusedUntil));
                        if (HasFatalFailure())
                            return;
                    }
        }
    }
}

TEST (TruePeakKernelReference, PeakScansMatchValueByValueLoops)
{
    std::mt19937 generator (5);
    std::uniform_int_distribution<int> pick (0, 9);
    std::normal_distribution<float> gauss;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    for (const int count : { 0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 100, 580, 1031 })
        for (int trial = 0; trial < 20; ++trial)
        {
            // Ordinary values with zeros of either sign, NaNs and the occasional infinity.
            std::vector<float> values (static_cast<std::size_t> (count));
            for (auto& v : values)
            {
                const int kind = pick (generator);
                v = kind == 0 ? -0.0f : kind == 1 ? nan : kind == 2 && trial == 19 ? -infinity : gauss (generator);
            }
            const float expected = plainLargestMagnitude (values.data(), count);
            const float largest = TruePeakInterpolator::largestMagnitude (values.data(), count);
            ASSERT_EQ (std::memcmp (&largest, &expected, sizeof (float)), 0) << "count " << count << ", trial " << trial;

            std::vector<std::uint64_t> marks (static_cast<std::size_t> ((count + 63) / 64) + 1, ~std::uint64_t { 0 });
            const float marked = TruePeakInterpolator::largestMagnitudeMarkingAbove (values.data(), count, 0.5f, marks.data());
            ASSERT_EQ (std::memcmp (&marked, &expected, sizeof (float)), 0) << "count " << count << ", trial " << trial;
            for (int j = 0; j < count; ++j)
                ASSERT_EQ ((marks[static_cast<std::size_t> (j / 64)] >> (j % 64)) & 1u,
                           std::fabs (values[static_cast<std::size_t> (j)]) > 0.5f ? 1u : 0u)
                    << "count " << count << ", value " << j;
        }
}

} // namespace true_peak_kernel_reference_test
