#pragma once

#include <array>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** The double-precision twin of AnalogSection, with the same layout: order 2 is
    H(s) = (num[0] s^2 + num[1] s + num[2]) / (den[0] s^2 + den[1] s + den[2]); order 1 is
    H(s) = (num[0] s + num[1]) / (den[0] s + den[1]) with the third places unused.

    For the state-space EQ designers s is in units of the normalised angular frequency
    (radians per sample). A plain value record. */
struct PreciseAnalogSection
{
    std::int32_t order = 2;
    std::array<double, 3> num {};
    std::array<double, 3> den {};

    [[nodiscard]] constexpr bool operator== (const PreciseAnalogSection&) const noexcept = default;
};

[[nodiscard]] constexpr PreciseAnalogSection makePreciseSecondOrder (double b2, double b1, double b0,
                                                                   double a2, double a1, double a0) noexcept
{
    return { 2, { b2, b1, b0 }, { a2, a1, a0 } };
}

[[nodiscard]] constexpr PreciseAnalogSection makePreciseFirstOrder (double b1, double b0, double a1, double a0) noexcept
{
    return { 1, { b1, b0, 0.0 }, { a1, a0, 0.0 } };
}
} // namespace core::dsp::modern_filter_detail
