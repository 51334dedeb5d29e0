#pragma once

#include "dsp/filters/design/FilterDesignSpec.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>

/** Small helpers shared by the designers' sources. */
namespace core::dsp::modern_filter_detail
{
/** max (x, floor), with NaN giving floor. */
[[nodiscard]] inline float atLeast (const float x, const float floor) noexcept
{
    return x > floor ? x : floor;
}

/** x limited to [lo, hi], with NaN giving lo. */
[[nodiscard]] inline float limited (const float x, const float lo, const float hi) noexcept
{
    return x > lo ? (x < hi ? x : hi) : lo;
}

[[nodiscard]] inline bool allFinite (std::initializer_list<float> values) noexcept
{
    for (const float v : values)
        if (! std::isfinite (v))
            return false;
    return true;
}

/** Response types outside 1 .. 9 are lowpass. */
[[nodiscard]] inline std::int32_t normalisedResponseType (const std::int32_t type) noexcept
{
    return type >= 1 && type <= 9 ? type : ResponseType::lowpass;
}

inline constexpr float floatEpsilon = 1.1920929e-7f;
inline constexpr float maximumAngle = 3.1415918f;
inline constexpr float twoPi = 6.2831855f;
inline constexpr float pi = 3.14159265f;
} // namespace core::dsp::modern_filter_detail
