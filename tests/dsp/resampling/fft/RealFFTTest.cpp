/*
 * Checks RealFFT's in-place forward transform against a plain DFT written from the definition. The
 * caller puts n real samples at the start of a float array, and forwardTransform() replaces them
 * with interleaved real and imaginary parts, either for bins 0 to n/2 or for all n. TestArray
 * supplies arrays of a chosen alignment filled with a marker value, so that writes beyond the
 * result can be seen.
 */
#include "dsp/resampling/fft/RealFFT.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace real_fft_test
{

namespace
{
// The definition, in double: X[k] = sum over t of x[t] e^(-2 pi i k t / n).
std::vector<std::complex<double>> naiveDft (const std::vector<float>& x)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> bins (n);
    for (std::size_t k = 0; k < n; ++k)
    {
        std::complex<double> sum;
        for (std::size_t t = 0; t < n; ++t)
        {
            // The exponential repeats every n steps, so reducing k x t first keeps the angle
            // within one turn and precise: for n = 64, 63 x 63 = 3969 becomes 1.
            const double angle = -2.0 * std::numbers::pi * static_cast<double> ((k * t) % n) / static_cast<double> (n);
            sum += static_cast<double> (x[t]) * std::complex<double> (std::cos (angle), std::sin (angle));
        }
        bins[k] = sum;
    }
    return bins;
}

// A float array whose first element sits `misalignment` floats past a 32-byte boundary.
struct TestArray
{
    // The 16 spare floats cover the worst shift used here: up to 7 to reach the boundary plus a
    // misalignment of 3.
    TestArray (std::size_t floats, std::size_t misalignment)
        : storage (floats + 16, sentinel)
    {
        auto address = reinterpret_cast<std::uintptr_t> (storage.data());
        // The outer remainder turns a full 32 into 0 for storage that is already aligned; an
        // address 16 bytes past a boundary skips 4 floats.
        const std::size_t skip = ((32 - address % 32) % 32) / sizeof (float) + misalignment;
        data = storage.data() + skip;
    }
    static constexpr float sentinel = 12345.0f;
    std::vector<float> storage;
    // Points into storage, so it holds only as long as that vector lives and keeps its size.
    float* data;
};
} // namespace

TEST (RealFFT, MatchesNaiveDftInEveryLayout)
{
    std::mt19937 random (42);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    for (const int order : { 5, 6, 9, 11 })
    {
        const int n = 1 << order;
        std::vector<float> x (static_cast<std::size_t> (n));
        for (auto& v : x)
            v = uniform (random);
        const auto expected = naiveDft (x);
        // The largest bin sets the scale of the tolerance, so one limit works for all the orders.
        double peak = 0.0;
        for (const auto& bin : expected)
            peak = std::max (peak, std::abs (bin));

        auto fft = RealFFT::create (order);
        ASSERT_EQ (fft->getSize(), n);
        for (const bool onlyNonNegative : { true, false })
            for (const std::size_t misalignment : { 0u, 1u, 3u })
            {
                SCOPED_TRACE ("order " + std::to_string (order) + (onlyNonNegative ? ", half" : ", full")
                              + ", misaligned by " + std::to_string (misalignment));
                // The half layout has n/2 + 1 complex bins, which is n + 2 floats; for n = 32 that
                // is 34 floats against 64 for the full one.
                const std::size_t written = onlyNonNegative ? static_cast<std::size_t> (n + 2) : static_cast<std::size_t> (2 * n);
                TestArray array (2 * static_cast<std::size_t> (n) + 8, misalignment);
                std::copy (x.begin(), x.end(), array.data);
                fft->forwardTransform (array.data, onlyNonNegative);

                const std::size_t bins = written / 2;
                for (std::size_t k = 0; k < bins; ++k)
                {
                    ASSERT_NEAR (array.data[2 * k], expected[k].real(), 1e-5 * peak) << k;
                    ASSERT_NEAR (array.data[2 * k + 1], expected[k].imag(), 1e-5 * peak) << k;
                }
                // For real input, bins 0 and n/2 have no imaginary part. Bin n/2 starts at float
                // n, so its imaginary part is at n + 1.
                EXPECT_EQ (array.data[1], 0.0f);
                EXPECT_EQ (array.data[n + 1], 0.0f);
                if (! onlyNonNegative)
                    for (int k = 1; k < n / 2; ++k)
                    {
                        // The upper half must be the exact conjugate of the lower one: for n = 32,
                        // floats 62 and 63 mirror floats 2 and 3.
                        ASSERT_EQ (array.data[2 * (n - k)], array.data[2 * k]);
                        ASSERT_EQ (array.data[2 * (n - k) + 1], -array.data[2 * k + 1]);
                    }
                // In the half layout this also covers the rest of the 2n floats, which must stay
                // untouched.
                for (std::size_t i = written; i < 2 * static_cast<std::size_t> (n) + 8; ++i)
                    ASSERT_EQ (array.data[i], TestArray::sentinel) << "float " << i << " was written";
            }
    }
}

TEST (RealFFT, ImpulseAndConstantAreUnscaled)
{
    const int n = 64;
    auto fft = RealFFT::create (6);
    TestArray impulse (2 * n, 0);
    std::fill (impulse.data, impulse.data + n, 0.0f);
    impulse.data[0] = 1.0f;
    fft->forwardTransform (impulse.data, false);
    for (int k = 0; k < n; ++k)
    {
        // An impulse at 0 has the value 1 in every bin; a 1/n scale would give 1/64.
        EXPECT_NEAR (impulse.data[2 * k], 1.0f, 1e-6) << k;
        EXPECT_NEAR (impulse.data[2 * k + 1], 0.0f, 1e-6) << k;
    }

    TestArray constant (2 * n, 0);
    std::fill (constant.data, constant.data + n, 1.0f);
    fft->forwardTransform (constant.data, true);
    // The constant adds up to n in bin 0 and cancels in the others.
    EXPECT_NEAR (constant.data[0], static_cast<float> (n), 1e-4);
    for (int i = 1; i < n + 2; ++i)
        EXPECT_NEAR (constant.data[i], 0.0f, 1e-4) << i;
}

TEST (RealFFT, OrdersOutsideTheRangeAreRefused)
{
    // 4 and 19 lie just outside the accepted orders; 18, the largest, gives 2^18 = 262144.
    for (const int order : { 4, 19, -1 })
        EXPECT_THROW ((void) RealFFT::create (order), std::invalid_argument) << order;
    EXPECT_EQ (RealFFT::create (18)->getSize(), 262144);
}

TEST (RealFFT, TransformsAllocateNothing)
{
    auto fft = RealFFT::create (10);
    TestArray aligned (2048, 0);
    TestArray unaligned (2048, 1);
    std::fill (aligned.data, aligned.data + 1024, 0.25f);
    std::fill (unaligned.data, unaligned.data + 1024, 0.25f);
    // Started once the FFT and the arrays exist, so only the two transforms are counted: one
    // aligned and full, one misaligned and half.
    t2test::AllocationCounter counter;
    fft->forwardTransform (aligned.data, false);
    fft->forwardTransform (unaligned.data, true);
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace real_fft_test
