#pragma once

#include <algorithm>
#include <cmath>

namespace core::dsp::decibels
{
/** Levels of the dynamics blocks are floored at 1e-6 (-120 dB), so silence has a finite level. */
inline constexpr float levelFloor = 1.0e-6f;

/** ln (10) / 20: 10^(0.05 x dB) = exp (dB x this). */
inline constexpr float decibelsToExponent = 0.11512925464970229f;

/** x[i] = 20 log10 (max (|x[i]|, 1e-6)) in place. A NaN stays NaN (std::max keeps its first
    argument when the comparison fails), so callers can still see non-finite input. */
inline void levelsInPlace (float* x, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        x[i] = 20.0f * std::log10 (std::max (std::abs (x[i]), levelFloor));
}

/** x[i] = 10^(0.05 x[i]) in place. */
inline void gainsInPlace (float* x, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        x[i] = std::exp (x[i] * decibelsToExponent);
}

/** x[i] = clamp (x[i], lo, hi) in place (max with lo first, then min with hi). */
inline void clampInPlace (float* x, int n, float lo, float hi) noexcept
{
    for (int i = 0; i < n; ++i)
        x[i] = std::min (std::max (x[i], lo), hi);
}

/** One-pole smoothing coefficient exp (-1 / (ms x samplesPerMillisecond)); 0 (follow at once)
    for a time that is not positive or a rate that gives no finite coefficient. */
[[nodiscard]] inline double timeToCoefficient (double ms, double samplesPerMillisecond) noexcept
{
    if (! (ms > 0.0) || ! (samplesPerMillisecond > 0.0))
        return 0.0;
    const double c = std::exp (-1.0 / (ms * samplesPerMillisecond));
    return std::isfinite (c) ? c : 0.0;
}
} // namespace core::dsp::decibels
