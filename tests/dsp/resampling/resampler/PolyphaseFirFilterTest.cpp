#include "dsp/resampling/resampler/PartitionedFirTail.h"
#include "dsp/resampling/resampler/PolyphaseFirFilter.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace polyphase_fir_filter_test
{

namespace
{
using core::dsp::resampling::PolyphaseFirFilter;
using Kind = PolyphaseFirFilter::Kind;

// The filter's definition, summed directly: at the faster rate, the kernel (after `delay` zeros)
// over the input (zero-stuffed when interpolating); every second output when decimating.
std::vector<double> reference (const std::vector<double>& h, int delay, Kind kind, const std::vector<double>& x)
{
    std::vector<double> fast;
    if (kind == Kind::interpolateByTwo)
        for (const double v : x)
        {
            fast.push_back (v);
            fast.push_back (0.0);
        }
    else
        fast = x;

    std::vector<double> y (fast.size(), 0.0);
    for (std::size_t n = 0; n < fast.size(); ++n)
        for (std::size_t k = 0; k < h.size(); ++k)
            if (n >= k + static_cast<std::size_t> (delay))
                y[n] += h[k] * fast[n - k - static_cast<std::size_t> (delay)];

    if (kind != Kind::decimateByTwo)
        return y;
    std::vector<double> even;
    for (std::size_t n = 0; n < y.size(); n += 2)
        even.push_back (y[n]);
    return even;
}
} // namespace

TEST (PolyphaseFirFilter, DirectAndPartitionedFormsMatchTheConvolutionSum)
{
    struct Case
    {
        Kind kind;
        int taps;
        int delay;
    };
    // Short kernels run directly; from 513 taps the late taps go through the FFT in blocks.
    const Case cases[] = { { Kind::interpolateByTwo, 31, 0 },   { Kind::decimateByTwo, 31, 1 },   { Kind::singleRate, 40, 2 },
                           { Kind::interpolateByTwo, 601, 3 },  { Kind::decimateByTwo, 601, 0 },  { Kind::interpolateByTwo, 2699, 1 },
                           { Kind::decimateByTwo, 2700, 7 },    { Kind::interpolateByTwo, 6001, 0 }, { Kind::decimateByTwo, 6001, 2 } };
    std::mt19937 generator (7);
    std::uniform_real_distribution<double> uniform (-1.0, 1.0);
    std::uniform_int_distribution<int> blockSize (1, 700);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.taps << " taps, delay " << c.delay << ", kind " << static_cast<int> (c.kind));
        // Taps without symmetry, so that a reversed or shifted branch shows.
        std::vector<double> h (static_cast<std::size_t> (c.taps));
        for (auto& v : h)
            v = uniform (generator) / std::sqrt (static_cast<double> (c.taps));
        std::vector<double> x (7000);
        for (auto& v : x)
            v = uniform (generator);

        PolyphaseFirFilter filter (h, c.kind, c.delay);
        EXPECT_EQ (filter.getTail() != nullptr, c.kind != Kind::singleRate && (c.taps + c.delay + 1) / 2 > 256);
        EXPECT_EQ (filter.getLatency(), (c.taps - 1) / 2 + c.delay);

        const auto expected = reference (h, c.delay, c.kind, x);
        for (int pass = 0; pass < 2; ++pass) // the second after clear(), as from new
        {
            std::vector<double> got;
            std::vector<double> out (2 * 700 + 2);
            for (std::size_t start = 0; start < x.size();)
            {
                const int n = std::min<int> (blockSize (generator), static_cast<int> (x.size() - start));
                const int produced = filter.process (x.data() + start, n, out.data());
                got.insert (got.end(), out.begin(), out.begin() + produced);
                start += static_cast<std::size_t> (n);
            }
            ASSERT_EQ (got.size(), expected.size());
            double worst = 0.0;
            for (std::size_t i = 0; i < got.size(); ++i)
                worst = std::max (worst, std::abs (got[i] - expected[i]));
            EXPECT_LT (worst, 1e-12);
            filter.clear();
        }
    }
}

TEST (PolyphaseFirFilter, PartitionedFilteringDoesNotAllocate)
{
    std::vector<double> h (4001, 1e-3);
    PolyphaseFirFilter up (h, Kind::interpolateByTwo), down (h, Kind::decimateByTwo);
    ASSERT_NE (up.getTail(), nullptr);
    std::vector<double> x (3000, 0.5), y (6000);
    t2test::AllocationCounter counter;
    for (const int n : { 1, 999, 2000 })
    {
        up.process (x.data(), n, y.data());
        down.process (x.data(), n, y.data());
    }
    up.clear();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

TEST (PolyphaseFirFilter, LongKernelsShareTheirTransformedTailAndFilterLikeAFreshTransform)
{
    using core::dsp::resampling::PartitionedFirTail;
    std::mt19937 generator (11);
    std::uniform_real_distribution<double> uniform (-1.0, 1.0);
    std::vector<double> h (3001);
    for (auto& v : h)
        v = uniform (generator) * 1e-2;
    std::vector<double> x (5000);
    for (auto& v : x)
        v = uniform (generator);

    for (const auto kind : { Kind::interpolateByTwo, Kind::decimateByTwo })
    {
        SCOPED_TRACE (static_cast<int> (kind));
        auto run = [&] (PolyphaseFirFilter& filter) {
            std::vector<double> y (2 * x.size());
            const int produced = filter.process (x.data(), static_cast<int> (x.size()), y.data());
            y.resize (static_cast<std::size_t> (produced));
            return y;
        };
        PolyphaseFirFilter first (h, kind), second (h, kind);
        ASSERT_NE (first.getTail(), nullptr);
        EXPECT_EQ (first.getTail()->getSpectra(), second.getTail()->getSpectra());

        PartitionedFirTail::clearSharedSpectra();
        EXPECT_EQ (PartitionedFirTail::sharedSpectraCount(), 0u);
        PolyphaseFirFilter fresh (h, kind);
        EXPECT_NE (fresh.getTail()->getSpectra(), first.getTail()->getSpectra());
        const auto expected = run (fresh);
        EXPECT_EQ (run (first), expected);
        EXPECT_EQ (run (second), expected);

        // One tap that differs in its last bit, or another extra delay, is another kernel.
        auto nudged = h;
        nudged[2500] = std::nextafter (nudged[2500], 1.0);
        PolyphaseFirFilter other (nudged, kind), delayed (h, kind, 2);
        EXPECT_NE (other.getTail()->getSpectra(), fresh.getTail()->getSpectra());
        EXPECT_NE (delayed.getTail()->getSpectra(), fresh.getTail()->getSpectra());
    }
}

TEST (PolyphaseFirFilter, TheSharedTailStoreKeepsABoundedNumberOfSpectra)
{
    using core::dsp::resampling::PartitionedFirTail;
    PartitionedFirTail::clearSharedSpectra();
    std::vector<double> h (1201, 1e-3);
    std::vector<std::unique_ptr<PolyphaseFirFilter>> filters;
    for (std::size_t i = 0; i < PartitionedFirTail::sharedSpectraCapacity + 4; ++i)
    {
        h[600] = 0.5 + static_cast<double> (i);
        filters.push_back (std::make_unique<PolyphaseFirFilter> (h, Kind::decimateByTwo));
    }
    EXPECT_EQ (PartitionedFirTail::sharedSpectraCount(), PartitionedFirTail::sharedSpectraCapacity);
    // Filters whose spectra the store let go keep theirs.
    std::vector<double> y (300), x (600, 0.25);
    EXPECT_EQ (filters.front()->process (x.data(), 600, y.data()), 300);
    EXPECT_NE (filters.front()->getTail()->getSpectra(), nullptr);
}

} // namespace polyphase_fir_filter_test
