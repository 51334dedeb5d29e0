#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/eqkernel/SarkkaStateSpaceSet.h"

#include <array>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** One section of the EQ kernel's direct mode: an analog section of order 1 or 2 discretised for
    band-limited input like a state-space set, in single precision, with two states and the
    output row fixed at [1, 0] (a first-order section uses the first state only):
        x[n+1] = phi x[n] + sum_k (gamma0_k, gamma1_k) u[n - k],   y = x_0[n+1] + d u[n - (b - 1)].
    A plain value record, computed and played on the owner's audio thread. */
struct SarkkaSection
{
    std::int32_t halfTaps = 12;
    std::int32_t latency = 11;
    std::array<float, 4> phi {}; ///< row-major 2 x 2
    float d = 0.0f;
    std::array<float, maximumSarkkaTaps> gamma0 {};
    std::array<float, maximumSarkkaTaps> gamma1 {};
    std::uint8_t valid = 0;

    [[nodiscard]] static constexpr SarkkaSection empty() noexcept { return {}; }
};

/** The running state of one channel of one direct section (the ring mirrored as in
    StateSpaceChannelState). */
struct SarkkaSectionState
{
    static constexpr int ringSize = 64;

    std::array<float, 2> x {};
    std::array<float, 2 * ringSize> ring {};
    std::int64_t ringIndex = 0;

    void clear() noexcept { *this = {}; }
};

/** Discretises one analog section (s in radians per sample, the single-precision layout of the
    designers) with the closed-form 2 x 2 matrix exponential, by the quadrature and window of
    buildSectionStateSpace(). The arithmetic runs in double and the record is rounded, so that
    low-frequency sections keep their poles. The empty (not valid) record when the section cannot
    be realised or a value is not finite. Neither allocates nor throws. */
[[nodiscard]] SarkkaSection designSarkkaSection (const AnalogSection& section, int halfTaps, int quadratureIntervals,
                                               double sampleRate) noexcept;

/** One sample through one direct section. */
[[nodiscard]] float stepSarkkaSection (SarkkaSectionState& state, const SarkkaSection& section, float x) noexcept;
} // namespace core::dsp::modern_filter_detail
