// The inference kernels against plain reference loops written here: the dense layer bit for bit
// (on both instruction-set paths, with the fused columns fused explicitly), the normalisation,
// GELU, softmax and rotary kernels against double precision, and the processor probe against
// /proc/cpuinfo. This file is compiled without floating-point contraction, so the reference
// loops round every product and sum exactly as written.

#include "inference/kernels/CpuFeatures.h"
#include "inference/kernels/Kernels.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kernels_test
{

namespace kernels = se::inference::kernels;

namespace
{
enum class Path
{
    avx2,
    sse2
};

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, hence "Avx2Fma" without the slash that cpuBackend() prints.
std::string pathName (const ::testing::TestParamInfo<Path>& info)
{
    return info.param == Path::avx2 ? "Avx2Fma" : "Sse2";
}

/** Selects one instruction-set path for the test and gives the probe back afterwards. */
class KernelPath : public ::testing::TestWithParam<Path>
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so the test body does not run. Without it the AVX2 case
        // would compare unfused results with a fused reference on such a processor.
        if (GetParam() == Path::avx2 && ! core::simd::inferenceHasAvx2())
            GTEST_SKIP() << "this processor has no AVX2/FMA";
        // The switch outlives the test object. Passing false does not force AVX2; it leaves the
        // choice to the probe, which the check above has just confirmed.
        kernels::detail::forceSse2ForTesting (GetParam() == Path::sse2);
    }

    // Runs after skipped and failed tests as well. Without it, later tests in the process that
    // expect the probed path would still run on SSE2.
    void TearDown() override { kernels::detail::forceSse2ForTesting (false); }

    [[nodiscard]] bool fused() const { return GetParam() == Path::avx2; }
};

// Draws from low up to, but not including, high. A count of 0 gives an empty vector, whose data()
// may be null, so the kernels also meet that case in the tests with zero sizes.
std::vector<float> randomValues (std::size_t n, std::uint32_t seed, float low = -1.0f, float high = 1.0f)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (low, high);
    std::vector<float> values (n);
    for (auto& v : values)
        v = distribution (generator);
    return values;
}

/** The dense layer as the kernels define it: one float accumulator per output, products in
    increasing k, fused for the columns j < 8 * floor(out / 8) when fusedColumns is set. */
std::vector<float> referenceLinear (const std::vector<float>& x, const std::vector<float>& W, const float* b,
                                    std::uint64_t rows, std::uint64_t in, std::uint64_t out, bool fusedColumns)
{
    std::vector<float> y (rows * out);
    // Integer division drops the rest: 20 columns give 16 fused ones, 7 give none. With
    // fusedColumns false the end is 0 and every column rounds the product and the sum separately.
    const std::uint64_t fusedEnd = fusedColumns ? out / 8 * 8 : 0;
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t j = 0; j < out; ++j)
        {
            // The accumulator starts from the bias instead of adding it last. Float addition is
            // not associative, so another order could change the final bits. With in = 0 the loop
            // does nothing and the bias, or 0, is the result.
            float acc = b != nullptr ? b[j] : 0.0f;
            for (std::uint64_t k = 0; k < in; ++k)
                acc = j < fusedEnd ? std::fma (x[r * in + k], W[k * out + j], acc) : acc + x[r * in + k] * W[k * out + j];
            y[r * out + j] = acc;
        }
    return y;
}

/** Index of the first element whose bits differ, or -1. */
long firstBitDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    // Index 0 for unequal sizes keeps the result different from -1, so callers that expect -1 fail
    // here too.
    if (a.size() != b.size())
        return 0;
    // Comparing bits rather than values tells 0.0f from -0.0f and lets identical NaNs match.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint32_t> (a[i]) != std::bit_cast<std::uint32_t> (b[i]))
            return static_cast<long> (i);
    return -1;
}

// Cannot be mistaken for a result: with inputs, weights and biases within [-1, 1] and at most 300
// inputs, an output stays within about 301 in magnitude.
constexpr float sentinel = -12345.0f;
} // namespace

INSTANTIATE_TEST_SUITE_P (Paths, KernelPath, ::testing::Values (Path::avx2, Path::sse2), pathName);

TEST_P (KernelPath, LinearEqualsTheScalarLoopBitForBit)
{
    // The sizes lie on both sides of the limits of the panel path (4 rows, 256 inputs, 64 columns)
    // and leave remainders: 5 rows is one more than four, 20 columns are two groups of eight plus
    // four, and 130 are two panels plus two.
    const std::uint64_t rowCounts[] = { 0, 1, 3, 4, 5, 128 };
    const std::uint64_t inCounts[] = { 0, 1, 128, 129, 255, 256, 300 };
    const std::uint64_t outCounts[] = { 0, 1, 7, 8, 20, 63, 64, 65, 130 };
    std::uint32_t seed = 1;
    for (const auto rows : rowCounts)
        for (const auto in : inCounts)
            for (const auto out : outCounts)
            {
                const auto x = randomValues (rows * in, seed++);
                const auto W = randomValues (in * out, seed++);
                const auto b = randomValues (out, seed++);
                for (const bool withBias : { true, false })
                {
                    SCOPED_TRACE (testing::Message() << "rows " << rows << " in " << in << " out " << out << " bias " << withBias);
                    const float* bias = withBias ? b.data() : nullptr;
                    // The extra last element catches a write past the end. Filling the rest with
                    // the sentinel also exposes outputs that the kernel skips, or adds to instead
                    // of overwriting.
                    std::vector<float> y (rows * out + 1, sentinel);
                    kernels::linear (x.data(), W.data(), bias, y.data(), rows, in, out);
                    EXPECT_EQ (y.back(), sentinel) << "wrote past the output";
                    y.pop_back();
                    if (rows == 0 || out == 0)
                        continue; // nothing to write, and the sentinel above shows nothing was

                    const auto expected = referenceLinear (x, W, bias, rows, in, out, fused());
                    EXPECT_EQ (firstBitDifference (y, expected), -1);
                    // Without inputs the answer is known directly, so it is checked without
                    // relying on the reference loop.
                    if (in == 0)
                    {
                        for (std::uint64_t r = 0; r < rows; ++r)
                            for (std::uint64_t j = 0; j < out; ++j)
                                ASSERT_EQ (y[r * out + j], withBias ? b[j] : 0.0f);
                    }
                }
            }
}

// The buffers are real and large enough for the full 4 x 64 result, so a kernel that ignored a
// zero count would visibly overwrite the sentinels instead of crashing.
TEST_P (KernelPath, ZeroRowsOrColumnsLeaveTheOutputUntouched)
{
    const auto x = randomValues (4 * 300, 5);
    const auto W = randomValues (300 * 64, 6);
    std::vector<float> y (4 * 64, sentinel);
    kernels::linear (x.data(), W.data(), nullptr, y.data(), 0, 300, 64);
    kernels::linear (x.data(), W.data(), nullptr, y.data(), 4, 300, 0);
    const auto packed = kernels::packLinear (W.data(), 300, 64);
    kernels::linearPacked (x.data(), packed.data(), nullptr, y.data(), 0, 300, 64);
    kernels::linearPacked (x.data(), packed.data(), nullptr, y.data(), 4, 300, 0);
    for (const float v : y)
        ASSERT_EQ (v, sentinel);
}

TEST_P (KernelPath, PackedWeightsGiveTheSameResultAsLinear)
{
    std::uint32_t seed = 100;
    for (const std::uint64_t rows : { 1, 4, 5 })
        for (const std::uint64_t in : { 0, 1, 128, 129, 300 })
            for (const std::uint64_t out : { 1, 63, 64, 65, 130 })
            {
                SCOPED_TRACE (testing::Message() << "rows " << rows << " in " << in << " out " << out);
                const auto x = randomValues (rows * in, seed++);
                const auto W = randomValues (in * out, seed++);
                const auto b = randomValues (out, seed++);
                // Packing only reorders the weights: it takes neither bias nor rows and adds no
                // padding, so the size stays in * out and one packing serves both bias cases
                // below.
                const auto packed = kernels::packLinear (W.data(), in, out);
                ASSERT_EQ (packed.size(), in * out);
                for (const float* bias : { b.data(), static_cast<const float*> (nullptr) })
                {
                    // Only the packed result starts from the sentinel, so an element that
                    // linearPacked leaves out differs from the plain result. The values of linear
                    // itself are checked against the scalar loop in an earlier test.
                    std::vector<float> plain (rows * out), fromPacked (rows * out, sentinel);
                    kernels::linear (x.data(), W.data(), bias, plain.data(), rows, in, out);
                    kernels::linearPacked (x.data(), packed.data(), bias, fromPacked.data(), rows, in, out);
                    EXPECT_EQ (firstBitDifference (fromPacked, plain), -1);
                }
            }
}

TEST (PackLinear, LaysOutPanelsOf64ColumnsInputMajor)
{
    const std::uint64_t in = 3, out = 130;
    std::vector<float> W (in * out);
    // Every weight equals its own index, so a misplaced element shows where it came from. The 390
    // values are exact in float.
    for (std::size_t i = 0; i < W.size(); ++i)
        W[i] = static_cast<float> (i);
    const auto packed = kernels::packLinear (W.data(), in, out);
    ASSERT_EQ (packed.size(), in * out);
    // The 130 columns split into panels of 64, 64 and 2, starting at 0, 192 and 384 because the
    // panels before the last are full. For p = 2, k = 1, c = 1, packed[384 + 2 + 1] = packed[387]
    // must be W[130 + 128 + 1] = W[259].
    for (std::uint64_t p = 0; p * 64 < out; ++p)
    {
        const auto width = std::min<std::uint64_t> (64, out - 64 * p);
        for (std::uint64_t k = 0; k < in; ++k)
            for (std::uint64_t c = 0; c < width; ++c)
                ASSERT_EQ (packed[64 * p * in + k * width + c], W[k * out + 64 * p + c]);
    }
}

TEST (PackLinear, RefusesSizesBeyond64BitsAndPacksNothingForNoColumns)
{
    // 2^33 * 2^33 = 2^66 does not fit into 64 bits. The null pointer means the size has to be
    // refused before any weight is read.
    const std::uint64_t big = std::uint64_t { 1 } << 33;
    try
    {
        (void) kernels::packLinear (nullptr, big, big);
        FAIL() << "no exception";
    }
    catch (const std::length_error& error)
    {
        EXPECT_STREQ (error.what(), "Inference matrix dimensions overflow");
    }
    // With one dimension at 0 there is nothing to pack, however large the other is, and the null
    // pointer must not be read.
    EXPECT_TRUE (kernels::packLinear (nullptr, big, 0).empty());
    EXPECT_TRUE (kernels::packLinear (nullptr, 0, 64).empty());
}

TEST (Linear, Avx2FusesTheColumnsOfWholeGroupsOfEightOnly)
{
    if (! core::simd::inferenceHasAvx2())
        GTEST_SKIP() << "this processor has no AVX2/FMA";
    kernels::detail::forceSse2ForTesting (false);

    // (1 + 2^-12)^2 - 1 is 2^-11 + 2^-24 when fused; the rounded product loses the 2^-24.
    const float a = 1.0f + 0x1.0p-12f;
    // The exact square is 1 + 2^-11 + 2^-24. Floats just above 1 are 2^-23 apart, so the last term
    // is a tie and rounds away to the even neighbour; subtracting 1 then leaves 2^-11. The fused
    // form rounds only once, after the subtraction, and keeps it.
    const float fusedValue = std::fma (a, a, -1.0f);
    const float separateValue = a * a + -1.0f;
    // If both forms gave the same value, for instance because the compiler had contracted the
    // second one, the checks below could not tell the paths apart.
    ASSERT_NE (fusedValue, separateValue);

    for (const std::uint64_t rows : { 1, 4, 5 })
    {
        const std::uint64_t out = 20;
        // With a single input each output is just one product plus the bias, so one rounding
        // decides its value. W is a single row of 20 weights.
        const std::vector<float> x (rows, a), W (out, a), b (out, -1.0f);
        std::vector<float> y (rows * out);
        kernels::linear (x.data(), W.data(), b.data(), y.data(), rows, 1, out);
        for (std::uint64_t r = 0; r < rows; ++r)
            for (std::uint64_t j = 0; j < out; ++j)
                EXPECT_EQ (y[r * out + j], j < 16 ? fusedValue : separateValue) << "row " << r << " column " << j;

        // Seven columns never fuse.
        std::vector<float> narrow (rows * 7);
        // The first seven entries of W and b can be reused because with one input W[k * out + j]
        // is W[j], whatever out is.
        kernels::linear (x.data(), W.data(), b.data(), narrow.data(), rows, 1, 7);
        for (const float v : narrow)
            EXPECT_EQ (v, separateValue);
    }

    // The same through the panel path (rows >= 4, in >= 256, out >= 64), where the last panel's
    // four columns run the SSE2 body.
    const std::uint64_t rows = 4, in = 256, out = 68;
    // Everything is zero except input 200. The other products are 0 and leave the accumulator at
    // -1, so only the step at k = 200 shows whether the column was fused.
    std::vector<float> x (rows * in, 0.0f), W (in * out, 0.0f), b (out, -1.0f);
    for (std::uint64_t r = 0; r < rows; ++r)
        x[r * in + 200] = a;
    for (std::uint64_t j = 0; j < out; ++j)
        W[200 * out + j] = a;
    std::vector<float> y (rows * out);
    kernels::linear (x.data(), W.data(), b.data(), y.data(), rows, in, out);
    for (std::uint64_t j = 0; j < out; ++j)
        EXPECT_EQ (y[j], j < 64 ? fusedValue : separateValue) << "column " << j;
}

// Compares with double arithmetic instead of the reference loop, so a mistake shared by the kernel
// and that loop would still show. The bound covers fused and separate rounding alike, so both
// paths use it.
TEST_P (KernelPath, LinearStaysWithinTheRecursiveSummationBound)
{
    const std::uint64_t rows = 5, in = 300, out = 65;
    const auto x = randomValues (rows * in, 41, -4.0f, 4.0f);
    const auto W = randomValues (in * out, 42);
    const auto b = randomValues (out, 43);
    std::vector<float> y (rows * out);
    kernels::linear (x.data(), W.data(), b.data(), y.data(), rows, in, out);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t j = 0; j < out; ++j)
        {
            double exact = b[j], magnitude = std::abs (b[j]);
            for (std::uint64_t k = 0; k < in; ++k)
            {
                // The cast makes the multiplication run in double, where the product of two floats
                // is exact. Only the additions round, far below the bound.
                const double product = static_cast<double> (x[r * in + k]) * W[k * out + j];
                exact += product;
                magnitude += std::abs (product);
            }
            // A term passes through at most in + 1 roundings of relative size 2^-24; using 2^-23
            // doubles that and covers the higher-order terms. For 300 inputs this is 301 * 2^-23,
            // about 3.6e-5 of the summed magnitudes, so cancellation in the sum does not tighten
            // it.
            const double bound = static_cast<double> (in + 1) * 0x1.0p-23 * magnitude;
            EXPECT_LE (std::abs (y[r * out + j] - exact), bound) << "row " << r << " column " << j;
        }
}

TEST (Kernels, CpuProbeAgreesWithProcCpuinfo)
{
    std::ifstream cpuinfo ("/proc/cpuinfo");
    std::string line;
    // The empty body is intended: the loop stops at the first line that starts with "flags". If
    // the file cannot be opened, or ends with a newline and has no such line, line is empty and
    // the test skips.
    while (std::getline (cpuinfo, line) && line.rfind ("flags", 0) != 0)
    {
    }
    if (line.empty())
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    // The added space lets a flag at the very end of the line match. With spaces on both sides, "
    // fma " does not match "fma4".
    line += ' ';
    const bool listed = line.find (" avx2 ") != std::string::npos && line.find (" fma ") != std::string::npos;
    EXPECT_EQ (core::simd::probeCpuFeatures(), listed);
    EXPECT_EQ (core::simd::inferenceHasAvx2(), listed);
    EXPECT_STREQ (kernels::cpuBackend(), listed ? "AVX2/FMA" : "SSE2");
    // EXPECT_EQ on two char pointers compares the addresses, unlike the EXPECT_STREQ above, which
    // compares the text.
    EXPECT_EQ (kernels::cpuBackend(), kernels::cpuBackend()) << "one static string for the process";
}

TEST (Kernels, GeluFollowsTheErrorFunctionForm)
{
    double worst = 0.0;
    // Covers -12 to 12 in steps of 0.0001. Each value is computed from the integer, so step errors
    // do not add up.
    for (int i = -120000; i <= 120000; ++i)
    {
        const float v = static_cast<float> (i) * 1.0e-4f;
        const double exact = 0.5 * v * (1.0 + std::erf (static_cast<double> (v) / std::sqrt (2.0)));
        // The divisor is at least 1, so the error counts as absolute for |v| up to 1 and as
        // relative to v beyond. Dividing by v alone would blow up near zero. The limit 4 * 2^-24
        // is about 2.4e-7.
        const double error = std::abs (kernels::gelu (v) - exact) / std::max (1.0, std::abs (static_cast<double> (v)));
        worst = std::max (worst, error);
        ASSERT_LE (error, 4.0 * 0x1.0p-24) << "v = " << v;
    }
    std::vector<float> values { -3.0f, -0.5f, 0.0f, 0.25f, 7.0f };
    auto inPlace = values;
    // The array form has to match the scalar form exactly, not just within the tolerance above.
    kernels::gelu (inPlace.data(), inPlace.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ (inPlace[i], kernels::gelu (values[i]));
    RecordProperty ("worst_relative_error", std::to_string (worst));
}

TEST (Kernels, SoftmaxMatchesTheExactValues)
{
    std::mt19937 generator (7);
    std::normal_distribution<double> spread (0.0, 3.0);
    for (const std::uint64_t n : { 1, 2, 3, 4, 5, 7, 8, 31, 32, 33, 100, 257, 1500 })
    {
        std::vector<float> v (n);
        for (auto& value : v)
            value = static_cast<float> (spread (generator));
        // Subtracting the maximum makes the largest exponent 0, so no exp can overflow and the sum
        // is at least 1. The quotient is unchanged because the common factor cancels.
        double maximum = v[0], sum = 0.0;
        for (const float value : v)
            maximum = std::max<double> (maximum, value);
        for (const float value : v)
            sum += std::exp (value - maximum);

        // softmax overwrites its input, and the original values are still needed for the exact
        // quotient.
        auto result = v;
        kernels::softmax (result.data(), n);
        for (std::uint64_t i = 0; i < n; ++i)
        {
            const double exact = std::exp (v[i] - maximum) / sum;
            // The limit is relative, 1e-5 of the exact value; the added 1e-30 leaves room for
            // elements so small that the kernel may return 0 for them.
            ASSERT_LE (std::abs (result[i] - exact), 1e-5 * exact + 1e-30) << "n " << n << " element " << i;
        }
    }
}

TEST (Kernels, SoftmaxEdgeCases)
{
    float one[] = { 42.0f };
    kernels::softmax (one, 1);
    EXPECT_EQ (one[0], 1.0f);

    kernels::softmax (nullptr, 0);

    // 100 below the maximum: exactly 0 in a group of four, expf(-100) / S in the tail.
    float grouped[] = { 0.0f, -100.0f, 0.0f, 0.0f, -100.0f };
    kernels::softmax (grouped, 5);
    EXPECT_EQ (grouped[1], 0.0f);
    // Adds in the order of the elements. expf(-100), about 3.8e-44, is far too small to change
    // 3.0f, so grouped[0] is one third. The fifth element is subnormal, and its check against 0
    // holds only while the thread does not flush subnormals to zero.
    const float sum = ((((1.0f + 0.0f) + 1.0f) + 1.0f) + ::expf (-100.0f));
    EXPECT_EQ (grouped[4], ::expf (-100.0f) / sum);
    EXPECT_GT (grouped[4], 0.0f);
    EXPECT_EQ (grouped[0], 1.0f / sum);

    // A NaN in a group stays NaN and makes the sum NaN; a NaN first value is never replaced.
    float withNaN[] = { 0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f, 3.0f };
    kernels::softmax (withNaN, 5);
    for (const float v : withNaN)
        EXPECT_TRUE (std::isnan (v));
    // Three values do not fill a group of four, so the NaN is met outside the grouped part. A
    // larger value compares false against NaN, so the maximum, and with it every quotient, stays
    // NaN.
    float nanFirst[] = { std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f };
    kernels::softmax (nanFirst, 3);
    for (const float v : nanFirst)
        EXPECT_TRUE (std::isnan (v));
}

TEST (Kernels, RmsNormScalesRowsToTheirDimension)
{
    for (const std::uint64_t dim : { 1, 3, 4, 32, 33, 512 })
    {
        const std::uint64_t rows = 3;
        auto x = randomValues (rows * dim, static_cast<std::uint32_t> (dim), -3.0f, 3.0f);
        const auto gamma = randomValues (dim, 99, 0.5f, 1.5f);
        std::fill (x.begin(), x.begin() + static_cast<long> (dim), 0.0f); // row 0 is zeros
        std::vector<float> y (rows * dim);
        kernels::rmsNorm (x.data(), gamma.data(), y.data(), rows, dim);
        for (std::uint64_t r = 0; r < rows; ++r)
        {
            double squares = 0.0;
            for (std::uint64_t j = 0; j < dim; ++j)
                squares += static_cast<double> (x[r * dim + j]) * x[r * dim + j];
            // The floor of 1e-12 gives the zero row 0 / 1e-12 = 0 instead of the NaN of 0 / 0.
            const double norm = std::max (std::sqrt (squares), 1e-12);
            for (std::uint64_t j = 0; j < dim; ++j)
            {
                // Divides the row by its length and multiplies by sqrt(dim). With gamma 1, the row
                // 2, 2, 2, 2 has length 4 and becomes 2 / 4 * 2 = 1 in each place.
                const double exact = gamma[j] * (x[r * dim + j] / norm) * std::sqrt (static_cast<double> (dim));
                if (r == 0)
                {
                    ASSERT_EQ (y[j], 0.0f);
                }
                else
                {
                    ASSERT_LE (std::abs (y[r * dim + j] - exact), 1e-6 * std::abs (exact)) << "dim " << dim;
                }
            }
        }
        // Input and output may be the same buffer, so the kernel must finish a row's norm before
        // it overwrites that row.
        auto inPlace = x;
        kernels::rmsNorm (inPlace.data(), gamma.data(), inPlace.data(), rows, dim);
        EXPECT_EQ (firstBitDifference (inPlace, y), -1);
    }
}

TEST (Kernels, RotaryFromTablesEqualsRotaryOnTheFlyAndTurnsPairs)
{
    std::vector<float> freqs (16);
    // 16 frequencies serve the 16 pairs of a head with 32 values, falling from 1 at j = 0 to 0.01
    // at j = 8.
    for (int j = 0; j < 16; ++j)
        freqs[static_cast<std::size_t> (j)] = std::pow (10000.0f, -2.0f * static_cast<float> (j) / 32.0f);
    // Three heads of 32 fill 96 of the 100 values in a row, so four values per position belong to
    // no head and can show stray writes.
    const std::uint64_t positions = 1500, heads = 3, stride = 100;
    const auto original = randomValues (positions * stride, 17, -2.0f, 2.0f);

    std::vector<float> cosTable (positions * 16), sinTable (positions * 16);
    kernels::rotaryTable (cosTable.data(), sinTable.data(), positions, freqs.data());
    auto cached = original, onTheFly = original;
    kernels::rotaryCached (cached.data(), positions, heads, stride, cosTable.data(), sinTable.data());
    kernels::rotary (onTheFly.data(), positions, heads, stride, freqs.data(), 32);
    EXPECT_EQ (firstBitDifference (cached, onTheFly), -1);

    for (std::uint64_t p = 0; p < positions; ++p)
        for (std::uint64_t h = 0; h < heads; ++h)
            for (std::uint64_t j = 0; j < 16; ++j)
            {
                // Pairs are neighbours within a head. Position 1, head 2, pair 3 starts at 100 +
                // 64 + 6 = 170 and turns values 170 and 171.
                const auto at = p * stride + h * 32 + 2 * j;
                // The product is rounded to float before it widens to double. At position 1499 and
                // j = 1 the angle is near 843, where floats are about 6e-5 apart, so an angle
                // computed in double could differ by far more than the 1e-6 allowed below.
                const double angle = freqs[j] * static_cast<float> (p);
                const double x0 = original[at], x1 = original[at + 1];
                // Turning a pair keeps its length, so the tolerance scales with that length and
                // not with a component that may be close to zero.
                const double bound = 1e-6 * std::hypot (x0, x1);
                ASSERT_LE (std::abs (cached[at] - (std::cos (angle) * x0 - std::sin (angle) * x1)), bound);
                ASSERT_LE (std::abs (cached[at + 1] - (std::cos (angle) * x1 + std::sin (angle) * x0)), bound);
            }
    // The values between the heads (96 .. 99 of each row) stay.
    for (std::uint64_t p = 0; p < positions; ++p)
        for (std::uint64_t i = heads * 32; i < stride; ++i)
            ASSERT_EQ (cached[p * stride + i], original[p * stride + i]);
}

TEST (Kernels, RotaryLeavesPositionZeroSingleValuesAndOddTailsAlone)
{
    const float freqs[] = { 1.0f, 0.5f, 0.25f };
    auto values = randomValues (5 * 3, 3);
    const auto original = values;

    // With one position, three heads of five values cover the whole buffer of 15. Cosine 1 and
    // sine 0 must return each value bit for bit.
    kernels::rotary (values.data(), 1, 3, 5, freqs, 5); // position 0 only: angle 0
    EXPECT_EQ (firstBitDifference (values, original), -1);
    kernels::rotary (values.data(), 3, 1, 5, freqs, 1); // dim 1: no pair
    EXPECT_EQ (firstBitDifference (values, original), -1);
    kernels::rotary (values.data(), 0, 1, 5, freqs, 4);
    EXPECT_EQ (firstBitDifference (values, original), -1);

    // Dimension 5 has two pairs, values 0 and 1 and values 2 and 3; the fifth has no partner and
    // must keep its value.
    kernels::rotary (values.data(), 3, 1, 5, freqs, 5);
    for (std::uint64_t p = 0; p < 3; ++p)
        EXPECT_EQ (values[p * 5 + 4], original[p * 5 + 4]) << "the fifth value of position " << p;
    // Index 5 is the first value of position 1, turned by 1 radian. This shows that the call did
    // something, so the unchanged fifth values mean more than an idle kernel.
    EXPECT_NE (values[5], original[5]) << "position 1 turns";
}

} // namespace kernels_test
