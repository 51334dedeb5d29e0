#pragma once

#include <array>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** Room of the state-space EQ kernel: up to eight states and input interpolations up to 20
    samples wide on each side (41 taps). */
inline constexpr int maximumSarkkaStates = 8;
inline constexpr int maximumSarkkaHalfTaps = 20;
inline constexpr int maximumSarkkaTaps = 2 * maximumSarkkaHalfTaps + 1;

/** One discretised state-space system of the EQ kernel (double precision):
        x[n+1] = phi x[n] + sum_k gamma_k u[n - k],   y = c x[n+1] + d u[n - (b - 1)],
    where u[n - k] is the input k samples old. The input taps integrate the continuous system
    against a band-limited (windowed-sinc) reconstruction of the input, so the output follows
    the analog response up to near the Nyquist frequency, b - 1 samples late.

    Entries beyond the `order` states (and beyond tap 2b) are zero. A plain value record, made by
    the coefficient worker or the owner and played by the owner's audio thread. */
struct SarkkaStateSpaceSet
{
    std::int32_t halfTaps = 12;  ///< b
    std::int32_t order = 0;      ///< n, the number of states (0 .. 8)
    std::int64_t latency = 11;   ///< b - 1 samples
    std::array<double, maximumSarkkaStates * maximumSarkkaStates> phi {}; ///< row-major transition
    std::array<double, maximumSarkkaTaps * maximumSarkkaStates> gamma {}; ///< row k: input k samples old
    std::array<double, maximumSarkkaStates> c {};
    double d = 0.0;
    std::uint8_t valid = 0;

    /** {b = 12, n = 0, latency 11, all zero, not valid}. */
    [[nodiscard]] static constexpr SarkkaStateSpaceSet empty() noexcept { return {}; }
};
} // namespace core::dsp::modern_filter_detail
