#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace core::dsp
{
/** The change test of the filters' frequency setters: equal bit for bit, or both finite and
    within max (|a|, |b|, 1) x 1e-6 + 1e-7 of each other, so that a value that only jitters in
    its last bits does not trigger a redesign. NaN equals only the same NaN. */
[[nodiscard]] inline bool sameFrequency (const float stored, const float requested) noexcept
{
    if (std::bit_cast<std::uint32_t> (stored) == std::bit_cast<std::uint32_t> (requested))
        return true;
    if (! std::isfinite (stored) || ! std::isfinite (requested))
        return false;
    return std::fabs (stored - requested) <= std::max ({ std::fabs (requested), std::fabs (stored), 1.0f }) * 1.0e-6f + 1.0e-7f;
}

/** The double-precision twin with the tolerance max (|a|, |b|, 1) x 1e-12 + 1e-12. */
[[nodiscard]] inline bool sameFrequencyPrecise (const double stored, const double requested) noexcept
{
    if (std::bit_cast<std::uint64_t> (stored) == std::bit_cast<std::uint64_t> (requested))
        return true;
    if (! std::isfinite (stored) || ! std::isfinite (requested))
        return false;
    return std::fabs (stored - requested) <= std::max ({ std::fabs (requested), std::fabs (stored), 1.0 }) * 1.0e-12 + 1.0e-12;
}
} // namespace core::dsp
