#pragma once

#include "dsp/filters/Float4.h"

#include <cfloat>
#include <cmath>

#if defined(__SSE__) || defined(__x86_64__)
 #include <immintrin.h>
 #define T2_HAS_SSE_RSQRT 1
#elif defined(__ARM_NEON) || defined(__aarch64__)
 #include <arm_neon.h>
 #define T2_HAS_NEON_RSQRT 1
#endif

namespace core::dsp
{
/** The processor's reciprocal-square-root estimate (about 12 bits on x86, 8 on ARM). Its exact
    value differs between processor makers and models, so nothing may rely on its last bits. */
[[nodiscard]] inline float reciprocalSqrtEstimate (const float x) noexcept
{
#if defined(T2_HAS_SSE_RSQRT)
    return _mm_cvtss_f32 (_mm_rsqrt_ss (_mm_set_ss (x)));
#elif defined(T2_HAS_NEON_RSQRT)
    return vrsqrtes_f32 (x);
#else
    return 1.0f / std::sqrt (x);
#endif
}

[[nodiscard]] inline Float4 reciprocalSqrtEstimate (const Float4 x) noexcept
{
#if defined(T2_HAS_SSE_RSQRT)
    return (Float4) _mm_rsqrt_ps ((__m128) x);
#elif defined(T2_HAS_NEON_RSQRT)
    return (Float4) vrsqrteq_f32 ((float32x4_t) x);
#else
    return Float4 { 1.0f / std::sqrt (x[0]), 1.0f / std::sqrt (x[1]), 1.0f / std::sqrt (x[2]), 1.0f / std::sqrt (x[3]) };
#endif
}

/** 1 / sqrt (r) for r >= 1: the estimate q0 refined by one Newton step,
    q = q0 (1.5 - 0.5 r q0^2), which squares the estimate's relative error (about 2e-7 from
    SSE's estimate). r is limited to the largest float first, so that an overflowing 1 + t^2
    gives a tiny q instead of infinity times zero; r q0 is formed before the second q0 so that
    no intermediate is subnormal (flush-to-zero would otherwise lose the refinement). */
[[nodiscard]] inline float refinedReciprocalSqrt (float r) noexcept
{
    r = r < FLT_MAX ? r : FLT_MAX;
    const float q0 = reciprocalSqrtEstimate (r);
    return q0 * (1.5f - 0.5f * ((r * q0) * q0));
}

[[nodiscard]] inline Float4 refinedReciprocalSqrt (Float4 r) noexcept
{
    const Float4 largest = { FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX };
    r = r < largest ? r : largest;
    const Float4 q0 = reciprocalSqrtEstimate (r);
    return q0 * (1.5f - 0.5f * ((r * q0) * q0));
}
} // namespace core::dsp
