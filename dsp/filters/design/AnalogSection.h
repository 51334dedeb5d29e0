#pragma once

#include <array>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** One analog section in the frequency variable s of the designers (s in units of
    W = 2 tan (omega / 2), so that the bilinear transform with T = 1 maps it to the sample rate).

    Order 2: H(s) = (num[0] s^2 + num[1] s + num[2]) / (den[0] s^2 + den[1] s + den[2]).
    Order 1: H(s) = (num[0] s + num[1]) / (den[0] s + den[1]); the third places are unused.

    A plain value record, used on whichever thread designs a filter. */
struct AnalogSection
{
    std::int32_t order = 2;
    std::array<float, 3> num {};
    std::array<float, 3> den {};
};

[[nodiscard]] constexpr AnalogSection makeSecondOrderSection (float b2, float b1, float b0,
                                                            float a2, float a1, float a0) noexcept
{
    return { 2, { b2, b1, b0 }, { a2, a1, a0 } };
}

[[nodiscard]] constexpr AnalogSection makeFirstOrderSection (float b1, float b0, float a1, float a0) noexcept
{
    return { 1, { b1, b0, 0.0f }, { a1, a0, 0.0f } };
}
} // namespace core::dsp::modern_filter_detail
