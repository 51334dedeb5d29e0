// RMS normalisation, GELU and softmax. Compiled without floating-point contraction: each
// product and sum is rounded on its own, in the order written.

#include "inference/kernels/Kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace se::inference::kernels
{
void rmsNorm (const float* x, const float* gamma, float* y, std::uint64_t rows, std::uint64_t dim)
{
    constexpr float epsilon = 9.99999996e-13f;
    const float scale = std::sqrt (static_cast<float> (dim));
    const std::uint64_t grouped = dim / 4 * 4;
    for (std::uint64_t r = 0; r < rows; ++r)
    {
        const float* xr = x + r * dim;
        float* yr = y + r * dim;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (std::uint64_t j = 0; j < grouped; j += 4)
        {
            s0 = s0 + xr[j] * xr[j];
            s1 = s1 + xr[j + 1] * xr[j + 1];
            s2 = s2 + xr[j + 2] * xr[j + 2];
            s3 = s3 + xr[j + 3] * xr[j + 3];
        }
        float s = ((s0 + s1) + s2) + s3;
        for (std::uint64_t j = grouped; j < dim; ++j)
            s = s + xr[j] * xr[j];
        const float norm = std::max (std::sqrt (s), epsilon);
        for (std::uint64_t j = 0; j < dim; ++j)
            yr[j] = gamma[j] * ((xr[j] / norm) * scale);
    }
}

float gelu (float v) noexcept
{
    return (::erff (v / 1.41421354f) + 1.0f) * (0.5f * v);
}

void gelu (float* v, std::uint64_t n) noexcept
{
    for (std::uint64_t i = 0; i < n; ++i)
        v[i] = gelu (v[i]);
}

namespace
{
/** exp(d) for four differences d = v - max <= 0: a Cody-Waite reduction by ln 2 and a degree-7
    polynomial, 2^q built in the exponent field; exactly 0 below -87, NaN for NaN. */
__m128 expGroup (__m128 d) noexcept
{
    const __m128 c = _mm_max_ps (d, _mm_set1_ps (-87.0f));
    const __m128 t = _mm_sub_ps (_mm_mul_ps (c, _mm_set1_ps (1.44269502f)), _mm_set1_ps (0.5f));
    const __m128i q = _mm_cvttps_epi32 (t);
    const __m128 f = _mm_cvtepi32_ps (q);
    const __m128 r = _mm_add_ps (_mm_add_ps (c, _mm_mul_ps (f, _mm_set1_ps (-0.693359375f))),
                                 _mm_mul_ps (f, _mm_set1_ps (2.12194442e-4f)));
    __m128 p = _mm_add_ps (_mm_mul_ps (r, _mm_set1_ps (1.98412701e-4f)), _mm_set1_ps (1.38888892e-3f));
    p = _mm_add_ps (_mm_mul_ps (p, r), _mm_set1_ps (8.33333377e-3f));
    p = _mm_add_ps (_mm_mul_ps (p, r), _mm_set1_ps (4.16666679e-2f));
    p = _mm_add_ps (_mm_mul_ps (p, r), _mm_set1_ps (0.166666672f));
    p = _mm_add_ps (_mm_mul_ps (p, r), _mm_set1_ps (0.5f));
    p = _mm_add_ps (_mm_mul_ps (p, r), _mm_set1_ps (1.0f));
    p = _mm_add_ps (_mm_mul_ps (p, r), _mm_set1_ps (1.0f));
    const __m128 twoToQ = _mm_castsi128_ps (_mm_slli_epi32 (_mm_add_epi32 (q, _mm_set1_epi32 (127)), 23));
    const __m128 result = _mm_mul_ps (p, twoToQ);

    const __m128 below = _mm_cmplt_ps (d, _mm_set1_ps (-87.0f));
    const __m128 isNaN = _mm_cmpunord_ps (d, d);
    const __m128 finite = _mm_andnot_ps (below, result);
    return _mm_or_ps (_mm_and_ps (isNaN, d), _mm_andnot_ps (isNaN, finite));
}
} // namespace

void softmax (float* v, std::uint64_t n) noexcept
{
    if (n == 0)
        return;

    // The maximum: a value replaces it only when it compares greater, so a NaN never does and a
    // NaN first value stays. max_ps (value, m) keeps m for a NaN value and for a NaN m, and
    // maxima in independent lanes (all starting from the first value) combine to the same
    // maximum of the values, so the scan need not run one value at a time.
    float m = v[0];
    std::uint64_t i = 1;
    if (n >= 17)
    {
        __m128 m0 = _mm_set1_ps (v[0]), m1 = m0, m2 = m0, m3 = m0;
        for (; i + 16 <= n; i += 16)
        {
            m0 = _mm_max_ps (_mm_loadu_ps (v + i), m0);
            m1 = _mm_max_ps (_mm_loadu_ps (v + i + 4), m1);
            m2 = _mm_max_ps (_mm_loadu_ps (v + i + 8), m2);
            m3 = _mm_max_ps (_mm_loadu_ps (v + i + 12), m3);
        }
        const __m128 lanes = _mm_max_ps (_mm_max_ps (m0, m1), _mm_max_ps (m2, m3));
        alignas (16) float lane[4];
        _mm_store_ps (lane, lanes);
        m = lane[0];
        for (int k = 1; k < 4; ++k)
            if (lane[k] > m)
                m = lane[k];
    }
    for (; i < n; ++i)
        if (v[i] > m)
            m = v[i];

    // Exponentials and their sum in index order, in one pass so that the work of the next group
    // overlaps the chain of additions.
    const std::uint64_t grouped = n / 4 * 4;
    const __m128 mv = _mm_set1_ps (m);
    float sum = 0.0f;
    for (i = 0; i < grouped; i += 4)
    {
        alignas (16) float e[4];
        _mm_store_ps (e, expGroup (_mm_sub_ps (_mm_loadu_ps (v + i), mv)));
        _mm_storeu_ps (v + i, _mm_load_ps (e));
        sum = sum + e[0];
        sum = sum + e[1];
        sum = sum + e[2];
        sum = sum + e[3];
    }
    for (; i < n; ++i)
    {
        v[i] = ::expf (v[i] - m);
        sum = sum + v[i];
    }

    for (i = 0; i < n; ++i)
        v[i] = v[i] / sum;
}
} // namespace se::inference::kernels
