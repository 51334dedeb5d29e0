#pragma once

#include "dsp/filters/svf/ReciprocalSqrt.h"

#include <bit>
#include <cmath>
#include <cstdint>

/** The small functions the two ladder kernels share: their exponential and tanh approximations,
    the algebraic saturator with its slope, and the coupled ladder's per-sample coefficients.
    Pure functions, any thread; the kernels call them on the band's thread. */
namespace Tessel2::ladder_math
{
/** 0 for NaN and negatives, 1 above 1. */
[[nodiscard]] inline float clamp01 (const float v) noexcept
{
    return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f;
}

/** z kept away from 0 (and from NaN): +-1e-8 when |z| < 1e-8 or z is not finite. */
[[nodiscard]] inline float safe (const float z) noexcept
{
    if (std::isfinite (z) && std::fabs (z) >= 1.0e-8f)
        return z;
    return z < 0.0f ? -1.0e-8f : 1.0e-8f;
}

/** exp (a): for |a| <= 80 a degree-6 polynomial for 2^f times 2^i built in the float exponent,
    else the library's. */
[[nodiscard]] inline float exponential (const float a) noexcept
{
    if (! (std::fabs (a) <= 80.0f))
        return std::exp (a);
    float t = 1.442695f * a;
    t = t > -126.0f ? t : -126.0f;
    auto i = static_cast<std::int32_t> (t);
    if (t < 0.0f)
        i -= 1;
    const float f = t - static_cast<float> (i);
    const float p = 1.0f + f * (0.6931472f + 0.24022825f * f + f * f * (0.055487562f + 0.009674753f * f + f * f * (0.001244538f + 0.00021771475f * f)));
    const float twoToI = std::bit_cast<float> (static_cast<std::uint32_t> (i + 127) << 23);
    return twoToI * p;
}

/** tanh (v) as s / sqrt (1 + s^2) with s a sinh series, for |v| <= 10; the library's beyond. */
[[nodiscard]] inline float tanhApprox (const float v) noexcept
{
    if (! (std::fabs (v) <= 10.0f))
        return std::tanh (v);
    const float v2 = v * v;
    const float s = v * (1.0f + v2 * (0.16666716f + v2 * (0.0083322385f + v2 * (0.00019902733f + v2 * (2.6366135e-06f + v2 * 3.3376555e-08f)))));
    return s / std::sqrt (1.0f + s * s);
}

struct Shaped
{
    float value, slope;
};

/** The saturator w (v) = v / sqrt (1 + (d v)^2) with the character's bias terms, and its slope;
    d > 0. */
[[nodiscard]] inline Shaped shape (const float v, const float d, const float character) noexcept
{
    const float dv = d * v;
    const float q = 1.0f + dv * dv;
    const float r = core::dsp::refinedReciprocalSqrt (q);
    float w = v * r;
    float slope = r * r * r;
    if (std::isfinite (character))
    {
        const float c = character < -1.0f ? -1.0f : (character < 1.0f ? character : 1.0f);
        if (c != 0.0f)
        {
            const float r2 = r * r;
            w += 0.42f * c * d * v * v * r2;
            slope += 0.42f * c * 2.0f * d * v * r2 * r2;
            const float p = 0.35f * c * c;
            const float dw = d * w;
            slope += p * slope * (0.12f * dw * dw - 0.32f * dw);
            w += p * (0.04f * d * d * w * w * w - 0.16f * d * w * w);
        }
    }
    return { w, slope };
}

/** v blended toward shape (v) by `amount`; unshaped (slope 1) without an amount or a drive. */
[[nodiscard]] inline Shaped shapedBy (const float v, const float amount, const float d, const float character) noexcept
{
    if (! (amount > 0.0f) || ! (d > 0.0f))
        return { v, 1.0f };
    const Shaped s = shape (v, d, character);
    return { v + amount * (s.value - v), 1.0f + amount * (s.slope - 1.0f) };
}

/** The mode-5 ladder's per-sample coefficients. */
struct LadderCoefficients
{
    float g, k, b0, b1;
};

[[nodiscard]] inline LadderCoefficients ladderCoefficients (const float cutoffFactor, const float cutoffHz, const float resonance) noexcept
{
    const float g = exponential (cutoffHz * cutoffFactor);
    return { g, 0.9f * resonance + 0.1f, (1.0f - g) * 0.7692308f, (1.0f - g) * 0.23076923f };
}

/** The coupled ladder's per-sample coefficients. */
struct CoupledCoefficients
{
    float fs, f, g, h;
    float d1, y, d2, k2, d3, k3, d4, g4, gt, k, jl, g1, cl, cm, cf;
};

[[nodiscard]] inline CoupledCoefficients coupledCoefficients (const float sampleRate, const float cutoffHz, const float resonance) noexcept
{
    CoupledCoefficients c {};
    c.fs = sampleRate > 1000.0f ? sampleRate : 1000.0f;
    c.f = cutoffHz < 20.0f ? 20.0f : std::fmin (0.49f * c.fs, cutoffHz);
    c.g = std::tan (2.0f * 3.14159265f * c.f / (2.0f * c.fs));
    c.h = 0.5f * c.g;
    c.d1 = safe (1.0f + c.g);
    c.y = 0.5f * c.g / c.d1;
    c.d2 = safe (1.0f + c.g - c.h * c.y);
    c.k2 = 0.5f * c.g / c.d2;
    c.d3 = safe (1.0f + c.g - c.h * c.k2);
    c.k3 = 0.5f * c.g / c.d3;
    c.d4 = safe (1.0f + c.g - c.g * c.k3);
    c.g4 = c.k3 * c.g / c.d4;
    c.gt = c.y * c.k2 * c.g4;
    c.k = 16.0f * clamp01 (resonance);
    c.jl = 1.0f + c.k * c.gt;
    c.g1 = c.g / c.d1;
    c.cl = c.y * c.k2 + 1.0f;
    c.cm = c.k2 * c.k3 + 1.0f;
    c.cf = c.g4 + 1.0f;
    return c;
}
} // namespace Tessel2::ladder_math
