// The dense layer's AVX2/FMA body. Its functions carry their own target, so that a build for
// processors without AVX2 still holds it; linearStrided and linear choose it at run time.
//
// Compiled without floating-point contraction: only the explicit fused multiply-adds of the
// 8-lane columns fuse, the single columns keep a rounded product and a rounded sum.

#include "inference/kernels/Kernels.h"

#include <immintrin.h>

// Every helper that takes or returns a __m256 carries this too, so that it shares the register
// convention of its callers and can be inlined into them.
#define T2_AVX2_FMA __attribute__ ((target ("avx2,fma")))

namespace se::inference::kernels::detail
{
namespace
{
// Starting sums for columns j to j + 7: the present output when accumulating, otherwise the bias,
// otherwise zero. yAt already points at column j, while b is the whole bias row and is indexed
// here. Accumulating ignores b; without it yAt is not read, so the output may be uninitialised.
T2_AVX2_FMA __m256 initialVector (const float* b, const float* yAt, std::uint64_t j, bool accumulate) noexcept
{
    if (accumulate)
        return _mm256_loadu_ps (yAt);
    return b != nullptr ? _mm256_loadu_ps (b + j) : _mm256_setzero_ps();
}

/** One row from column j on: 8-lane columns by FMA while eight remain, then single columns by
    multiply-then-add. */
T2_AVX2_FMA void rowRest (const float* xr, const float* W, const float* b, float* yr, std::uint64_t j,
                          std::uint64_t K, std::uint64_t N, std::uint64_t ldw, bool accumulate) noexcept
{
    // Written as j + 8 <= N because N - 8 would wrap for N below 8. With N = 21 and j = 0, columns
    // 0 to 15 go through here and 16 to 20 through the single loop.
    for (; j + 8 <= N; j += 8)
    {
        __m256 acc = initialVector (b, yr + j, j, accumulate);
        std::uint64_t k = 0;
        // The four steps feed one accumulator in rising k, so this unrolling gives the same bits
        // as the remainder loop below.
        for (; k + 4 <= K; k += 4)
        {
            acc = _mm256_fmadd_ps (_mm256_set1_ps (xr[k]), _mm256_loadu_ps (W + k * ldw + j), acc);
            acc = _mm256_fmadd_ps (_mm256_set1_ps (xr[k + 1]), _mm256_loadu_ps (W + (k + 1) * ldw + j), acc);
            acc = _mm256_fmadd_ps (_mm256_set1_ps (xr[k + 2]), _mm256_loadu_ps (W + (k + 2) * ldw + j), acc);
            acc = _mm256_fmadd_ps (_mm256_set1_ps (xr[k + 3]), _mm256_loadu_ps (W + (k + 3) * ldw + j), acc);
        }
        for (; k < K; ++k)
            acc = _mm256_fmadd_ps (_mm256_set1_ps (xr[k]), _mm256_loadu_ps (W + k * ldw + j), acc);
        _mm256_storeu_ps (yr + j, acc);
    }
    for (; j < N; ++j)
    {
        float acc = accumulate ? yr[j] : (b != nullptr ? b[j] : 0.0f);
        for (std::uint64_t k = 0; k < K; ++k)
            acc = acc + xr[k] * W[k * ldw + j];
        yr[j] = acc;
    }
}
} // namespace

// Computes y[r][j] = start + the sum over k of x[r][k] * W[k][j]; strides count floats and b holds
// N values shared by the rows. The output must not overlap x or W, because both are read again for
// later columns after earlier ones have been stored.
T2_AVX2_FMA void linearStridedAvx2 (const float* x, const float* W, const float* b, float* y,
                                    std::uint64_t M, std::uint64_t K, std::uint64_t N,
                                    std::uint64_t ldx, std::uint64_t ldw, std::uint64_t ldy, bool accumulate) noexcept
{
    std::uint64_t r = 0;
    for (; r + 4 <= M; r += 4)
    {
        const float* x0 = x + r * ldx;
        const float* x1 = x0 + ldx;
        const float* x2 = x1 + ldx;
        const float* x3 = x2 + ldx;
        float* y0 = y + r * ldy;
        float* y1 = y0 + ldy;
        float* y2 = y1 + ldy;
        float* y3 = y2 + ldy;
        std::uint64_t j = 0;
        // Eight accumulators, two weight vectors and one broadcast value take 11 of the 16 vector
        // registers, so the sums can stay in registers for the whole k loop. Each weight load
        // serves four rows.
        for (; j + 16 <= N; j += 16)
        {
            __m256 a00 = initialVector (b, y0 + j, j, accumulate), a01 = initialVector (b, y0 + j + 8, j + 8, accumulate);
            __m256 a10 = initialVector (b, y1 + j, j, accumulate), a11 = initialVector (b, y1 + j + 8, j + 8, accumulate);
            __m256 a20 = initialVector (b, y2 + j, j, accumulate), a21 = initialVector (b, y2 + j + 8, j + 8, accumulate);
            __m256 a30 = initialVector (b, y3 + j, j, accumulate), a31 = initialVector (b, y3 + j + 8, j + 8, accumulate);
            const float* wk = W + j;
            for (std::uint64_t k = 0; k < K; ++k, wk += ldw)
            {
                const __m256 w0 = _mm256_loadu_ps (wk);
                const __m256 w1 = _mm256_loadu_ps (wk + 8);
                __m256 xb = _mm256_broadcast_ss (x0 + k);
                a00 = _mm256_fmadd_ps (xb, w0, a00);
                a01 = _mm256_fmadd_ps (xb, w1, a01);
                xb = _mm256_broadcast_ss (x1 + k);
                a10 = _mm256_fmadd_ps (xb, w0, a10);
                a11 = _mm256_fmadd_ps (xb, w1, a11);
                xb = _mm256_broadcast_ss (x2 + k);
                a20 = _mm256_fmadd_ps (xb, w0, a20);
                a21 = _mm256_fmadd_ps (xb, w1, a21);
                xb = _mm256_broadcast_ss (x3 + k);
                a30 = _mm256_fmadd_ps (xb, w0, a30);
                a31 = _mm256_fmadd_ps (xb, w1, a31);
            }
            _mm256_storeu_ps (y0 + j, a00);
            _mm256_storeu_ps (y0 + j + 8, a01);
            _mm256_storeu_ps (y1 + j, a10);
            _mm256_storeu_ps (y1 + j + 8, a11);
            _mm256_storeu_ps (y2 + j, a20);
            _mm256_storeu_ps (y2 + j + 8, a21);
            _mm256_storeu_ps (y3 + j, a30);
            _mm256_storeu_ps (y3 + j + 8, a31);
        }
        // Continues at the first column the 16-wide blocks left. With N = 30 the block covers 0 to
        // 15, rowRest fuses 16 to 23 and rounds 24 to 29 separately.
        rowRest (x0, W, b, y0, j, K, N, ldw, accumulate);
        rowRest (x1, W, b, y1, j, K, N, ldw, accumulate);
        rowRest (x2, W, b, y2, j, K, N, ldw, accumulate);
        rowRest (x3, W, b, y3, j, K, N, ldw, accumulate);
    }
    // The last M % 4 rows start at column 0. The fused columns still end at N / 8 * 8 and k still
    // rises, so a row's result does not depend on whether it fell into a group of four.
    for (; r < M; ++r)
        rowRest (x + r * ldx, W, b, y + r * ldy, 0, K, N, ldw, accumulate);
}
} // namespace se::inference::kernels::detail
