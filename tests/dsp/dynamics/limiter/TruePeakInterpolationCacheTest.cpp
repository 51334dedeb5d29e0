#include "dsp/dynamics/limiter/TruePeakInterpolationCache.h"
#include "dsp/dynamics/limiter/TruePeakInterpolator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace true_peak_interpolation_cache_test
{

using Brontal::TruePeakInterpolationCache;
using Brontal::TruePeakInterpolator;

namespace
{
/** Compares the cache with a fresh interpolation of the same request, bit for bit. */
void expectSameAsFresh (TruePeakInterpolationCache& cache, const std::vector<float>& source, std::int64_t position,
                        const char* what)
{
    const int count = static_cast<int> (source.size());
    std::vector<float> fresh (static_cast<std::size_t> (4 * count), 0.0f);
    std::vector<float> cached (static_cast<std::size_t> (4 * count), 0.0f);
    TruePeakInterpolator::upsample (source.data(), count, fresh.data());
    cache.upsample (source.data(), count, position, cached.data());
    for (int e = TruePeakInterpolator::firstEntry; e < 4 * count; ++e)
        ASSERT_EQ (std::memcmp (&fresh[static_cast<std::size_t> (e)], &cached[static_cast<std::size_t> (e)], sizeof (float)), 0)
            << what << ": position " << position << ", count " << count << ", entry " << e;
}
} // namespace

// Requests as the limiter makes them, and harder ones: a window sliding by hops, its released
// part read again with changed samples, stretches of one signal changed in place, requests that
// start before or jump away from the held ones. Every answer equals a fresh interpolation.
TEST (TruePeakInterpolationCache, EveryAnswerEqualsAFreshInterpolationBitForBit)
{
    std::mt19937 generator (5);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    constexpr int longest = 48 + 145;
    std::vector<float> signal (20000);
    for (auto& s : signal)
        s = uniform (generator);

    TruePeakInterpolationCache cache;
    cache.prepare (longest);
    std::int64_t hop = 0;
    for (int step = 0; step < 400; ++step)
    {
        const std::int64_t start = hop - 48;
        // The window, partly scaled as a gain curve does.
        std::vector<float> window (longest);
        const int scaledFrom = std::uniform_int_distribution<int> (0, longest) (generator);
        for (int k = 0; k < longest; ++k)
        {
            const auto at = static_cast<std::size_t> (start + k + 48);
            window[static_cast<std::size_t> (k)] = k >= scaledFrom ? 0.7f * signal[at] : signal[at];
        }
        expectSameAsFresh (cache, window, start, "window");
        // A second evaluation changes a stretch in the middle only.
        const int from = std::uniform_int_distribution<int> (0, longest - 1) (generator);
        const int to = std::uniform_int_distribution<int> (from, longest) (generator);
        for (int k = from; k < to; ++k)
            window[static_cast<std::size_t> (k)] *= 0.5f;
        expectSameAsFresh (cache, window, start, "changed stretch");
        // The released hop read again, a few samples nudged as a correction does.
        std::vector<float> released (window.begin(), window.begin() + 48 + 32);
        if (step % 3 == 0)
            released[static_cast<std::size_t> (48 + step % 32)] += 1.0e-3f;
        expectSameAsFresh (cache, released, start, "released");
        // Now and then a request far away or overlapping the start.
        if (step % 17 == 0)
        {
            std::vector<float> far (100);
            for (auto& s : far)
                s = uniform (generator);
            expectSameAsFresh (cache, far, start + 100000, "far");
        }
        if (step % 11 == 0)
            expectSameAsFresh (cache, std::vector<float> (window.begin(), window.begin() + 60), start - 20, "earlier");
        hop += std::uniform_int_distribution<int> (1, 32) (generator);
    }
    EXPECT_LT (cache.getComputedValues(), 400u * 145u * 2u) << "values were reused";

    // A request longer than prepared is answered afresh.
    std::vector<float> longer (signal.begin(), signal.begin() + longest + 10);
    expectSameAsFresh (cache, longer, 0, "longer than prepared");
}

// A window that slides over an unchanged signal recomputes only the values of its new samples,
// and the one value that the last window summed as its one-index tail and this one sums in a
// group of eight (the two sums may differ in the last bit).
TEST (TruePeakInterpolationCache, ASlidingWindowComputesOnlyItsNewValues)
{
    std::vector<float> signal (4000);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<float> (i % 37) / 37.0f - 0.5f;
    TruePeakInterpolationCache cache;
    cache.prepare (48 + 145);
    std::vector<float> out (4 * (48 + 145));
    cache.upsample (signal.data(), 48 + 145, 0, out.data());
    EXPECT_EQ (cache.getComputedValues(), 145u);
    std::uint64_t hops = 0;
    for (int hop = 32; hop < 3000; hop += 32, ++hops)
        cache.upsample (signal.data() + hop, 48 + 145, hop, out.data());
    EXPECT_EQ (cache.getComputedValues(), 145u + hops * 33u);
}

} // namespace true_peak_interpolation_cache_test
