// The dense layer: run-time choice of the AVX2/FMA or SSE2 body, the panel path that streams
// weights through a 32 KiB block on the stack, and the packed form of the weights.
//
// Compiled without floating-point contraction: the SSE2 body and the single columns must keep a
// rounded product followed by a rounded sum even on a build for processors with FMA.

#include "inference/kernels/Kernels.h"

#include "inference/kernels/CpuFeatures.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace se::inference::kernels
{
namespace
{
// packLinear and linearPacked must agree on this width, as it fixes the packed layout. It must
// also stay a multiple of 8: only then does a column fall into the same fused or separately
// rounded group inside its panel as in the whole matrix. With out = 70 the second panel holds
// columns 64 to 69, exactly those beyond 8 * floor(70 / 8).
constexpr std::uint64_t panelWidth = 64;
// Depth of one pass over k. It shapes the stack block (128 * 64 floats) but not the packed layout,
// where the rows of a panel follow each other without gaps.
constexpr std::uint64_t depthBlock = 128;

std::atomic<bool> sse2Forced { false };

// yAt already points at column j, whereas b is the start of the bias and still needs the index.
// When accumulating, the bias is ignored because the first depth block has put it into y.
__m128 initialVector (const float* b, const float* yAt, std::uint64_t j, bool accumulate) noexcept
{
    if (accumulate)
        return _mm_loadu_ps (yAt);
    return b != nullptr ? _mm_loadu_ps (b + j) : _mm_setzero_ps();
}

float initialValue (const float* b, const float* yAt, std::uint64_t j, bool accumulate) noexcept
{
    if (accumulate)
        return *yAt;
    return b != nullptr ? b[j] : 0.0f;
}

/** One row from column j on: 4-lane columns while four remain, then single columns. */
void sse2RowRest (const float* xr, const float* W, const float* b, float* yr, std::uint64_t j,
                  std::uint64_t K, std::uint64_t N, std::uint64_t ldw, bool accumulate) noexcept
{
    // From j = 16 with N = 23, one vector step takes columns 16 to 19 and the scalar loop takes
    // 20, 21 and 22.
    for (; j + 4 <= N; j += 4)
    {
        __m128 acc = initialVector (b, yr + j, j, accumulate);
        for (std::uint64_t k = 0; k < K; ++k)
            acc = _mm_add_ps (acc, _mm_mul_ps (_mm_set1_ps (xr[k]), _mm_loadu_ps (W + k * ldw + j)));
        _mm_storeu_ps (yr + j, acc);
    }
    for (; j < N; ++j)
    {
        float acc = initialValue (b, yr + j, j, accumulate);
        // Same order of k and same two roundings as a vector lane above, so a column's bits do not
        // depend on which loop handles it.
        for (std::uint64_t k = 0; k < K; ++k)
            acc = acc + xr[k] * W[k * ldw + j];
        yr[j] = acc;
    }
}
} // namespace

namespace detail
{
bool usesAvx2() noexcept
{
    return core::simd::inferenceHasAvx2() && ! sse2Forced.load (std::memory_order_relaxed);
}

void forceSse2ForTesting (bool force) noexcept
{
    sse2Forced.store (force, std::memory_order_relaxed);
}

void linearStridedSse2 (const float* x, const float* W, const float* b, float* y,
                        std::uint64_t M, std::uint64_t K, std::uint64_t N,
                        std::uint64_t ldx, std::uint64_t ldw, std::uint64_t ldy, bool accumulate) noexcept
{
    std::uint64_t r = 0;
    // Tiles of four rows by sixteen columns share each load of a weight row. With M = 10, rows 0
    // to 7 go through here and rows 8 and 9 through the single-row loop at the end.
    for (; r + 4 <= M; r += 4)
    {
        std::uint64_t j = 0;
        for (; j + 16 <= N; j += 16)
        {
            __m128 acc[4][4];
            // All sixteen accumulators are loaded before the k loop and stored after it, so with K
            // = 0 the tile just receives its initial values.
            for (std::uint64_t i = 0; i < 4; ++i)
                for (std::uint64_t q = 0; q < 4; ++q)
                    acc[i][q] = initialVector (b, y + (r + i) * ldy + j + 4 * q, j + 4 * q, accumulate);
            for (std::uint64_t k = 0; k < K; ++k)
            {
                const float* wk = W + k * ldw + j;
                const __m128 w0 = _mm_loadu_ps (wk), w1 = _mm_loadu_ps (wk + 4);
                const __m128 w2 = _mm_loadu_ps (wk + 8), w3 = _mm_loadu_ps (wk + 12);
                for (std::uint64_t i = 0; i < 4; ++i)
                {
                    const __m128 xb = _mm_set1_ps (x[(r + i) * ldx + k]);
                    acc[i][0] = _mm_add_ps (acc[i][0], _mm_mul_ps (xb, w0));
                    acc[i][1] = _mm_add_ps (acc[i][1], _mm_mul_ps (xb, w1));
                    acc[i][2] = _mm_add_ps (acc[i][2], _mm_mul_ps (xb, w2));
                    acc[i][3] = _mm_add_ps (acc[i][3], _mm_mul_ps (xb, w3));
                }
            }
            for (std::uint64_t i = 0; i < 4; ++i)
                for (std::uint64_t q = 0; q < 4; ++q)
                    _mm_storeu_ps (y + (r + i) * ldy + j + 4 * q, acc[i][q]);
        }
        // j now stands at the first column no tile covered; for N < 16 that is 0 and the helper
        // computes the whole rows.
        for (std::uint64_t i = 0; i < 4; ++i)
            sse2RowRest (x + (r + i) * ldx, W, b, y + (r + i) * ldy, j, K, N, ldw, accumulate);
    }
    for (; r < M; ++r)
        sse2RowRest (x + r * ldx, W, b, y + r * ldy, 0, K, N, ldw, accumulate);
}

void linearStrided (const float* x, const float* W, const float* b, float* y,
                    std::uint64_t M, std::uint64_t K, std::uint64_t N,
                    std::uint64_t ldx, std::uint64_t ldw, std::uint64_t ldy, bool accumulate) noexcept
{
    // Below 8 columns the contract has no fused column, so the SSE2 body gives the required bits
    // on every processor.
    if (N >= 8 && usesAvx2())
        linearStridedAvx2 (x, W, b, y, M, K, N, ldx, ldw, ldy, accumulate);
    else
        linearStridedSse2 (x, W, b, y, M, K, N, ldx, ldw, ldy, accumulate);
}
} // namespace detail

void linear (const float* x, const float* W, const float* b, float* y,
             std::uint64_t rows, std::uint64_t in, std::uint64_t out)
{
    // in = 0 is not caught here: the bodies then run with no k and write the bias or zeros.
    if (rows == 0 || out == 0)
        return;

    // Smaller layers use W in place. Both routes give the same bits, because a partial sum parked
    // in y between depth blocks is a float that reloads exactly.
    if (rows >= 4 && in >= 256 && out >= panelWidth)
    {
        // Column panels outside, depth blocks inside; every call covers all rows.
        alignas (64) float panel[depthBlock * panelWidth];
        // For in = 300 and out = 100 the panels are 64 and 36 wide and the depth blocks 128, 128
        // and 44 deep, which makes six calls.
        for (std::uint64_t j0 = 0; j0 < out; j0 += panelWidth)
        {
            const auto nb = std::min (panelWidth, out - j0);
            for (std::uint64_t k0 = 0; k0 < in; k0 += depthBlock)
            {
                const auto kb = std::min (depthBlock, in - k0);
                // Gathers weight rows that lie out floats apart into rows nb apart, hence nb as
                // the weight stride in the call below.
                for (std::uint64_t k = 0; k < kb; ++k)
                    std::memcpy (panel + k * nb, W + (k0 + k) * out + j0, nb * sizeof (float));
                // Only the block at k0 = 0 starts from the bias; later ones continue from y, so
                // blocks must run in increasing k0.
                detail::linearStrided (x + k0, panel, b != nullptr ? b + j0 : nullptr, y + j0,
                                       rows, kb, nb, in, nb, out, k0 > 0);
            }
        }
        return;
    }

    if (out >= 8 && detail::usesAvx2())
        detail::linearStridedAvx2 (x, W, b, y, rows, in, out, in, out, out, false);
    else
        detail::linearStridedSse2 (x, W, b, y, rows, in, out, in, out, out, false);
}

std::vector<float> packLinear (const float* W, std::uint64_t in, std::uint64_t out)
{
    // The product is formed in 128 bits because a wrapped 64-bit one would size the vector too
    // small for the copies below.
    if (out != 0 && (static_cast<unsigned __int128> (in) * out) >> 64 != 0)
        throw std::length_error ("Inference matrix dimensions overflow");
    if (in == 0 || out == 0)
        return {};

    std::vector<float> packed (in * out);
    for (std::uint64_t j0 = 0; j0 < out; j0 += panelWidth)
    {
        const auto nb = std::min (panelWidth, out - j0);
        // Every earlier panel is full width, so j0 * in floats precede this one. With in = 300 and
        // out = 100, the second panel starts at 64 * 300 = 19200, and element (2, 70) lands at
        // 19200 + 2 * 36 + 6 = 19278.
        float* panelStart = packed.data() + j0 * in;
        for (std::uint64_t k0 = 0; k0 < in; k0 += depthBlock)
        {
            const auto kb = std::min (depthBlock, in - k0);
            for (std::uint64_t k = k0; k < k0 + kb; ++k)
                std::memcpy (panelStart + k * nb, W + k * out + j0, nb * sizeof (float));
        }
    }
    return packed;
}

void linearPacked (const float* x, const float* packed, const float* b, float* y,
                   std::uint64_t rows, std::uint64_t in, std::uint64_t out)
{
    if (rows == 0 || out == 0)
        return;

    // The depth loop below would not run at all for in = 0 and would leave y unwritten, so the
    // initial values are stored here.
    if (in == 0)
    {
        for (std::uint64_t r = 0; r < rows; ++r)
            for (std::uint64_t j = 0; j < out; ++j)
                y[r * out + j] = b != nullptr ? b[j] : 0.0f;
        return;
    }

    for (std::uint64_t j0 = 0; j0 < out; j0 += panelWidth)
    {
        const auto nb = std::min (panelWidth, out - j0);
        const float* panelStart = packed + j0 * in;
        for (std::uint64_t k0 = 0; k0 < in; k0 += depthBlock)
        {
            const auto kb = std::min (depthBlock, in - k0);
            // Reads the packed panel where it lies, with the strides linear uses for its stack
            // block, so no weights are copied per call.
            detail::linearStrided (x + k0, panelStart + k0 * nb, b != nullptr ? b + j0 : nullptr, y + j0,
                                   rows, kb, nb, in, nb, out, k0 > 0);
        }
    }
}

const char* cpuBackend() noexcept
{
    return detail::usesAvx2() ? "AVX2/FMA" : "SSE2";
}
} // namespace se::inference::kernels
