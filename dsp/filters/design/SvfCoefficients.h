#pragma once

#include <array>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** How a designed section is realised by the per-sample ticks. */
struct StructureKind
{
    enum : std::int32_t
    {
        linearTpt = 0,         ///< trapezoidal state-variable section: g, k and three output mixes
        linearStateSpace = 1,  ///< the same section as a two-state state-space system
        nonlinearTwoPole = 2,  ///< two-pole nonlinear section (resonance up to 1.96 .. 2.2)
        nonlinearTwoPoleVariant = 3, ///< the same two-pole design, processed by its holder in another way
        nonlinearFourPole = 4  ///< four-pole nonlinear section (resonance up to 3.92 .. 4.1)
    };
};

/** The output of every section designer: one state-variable section.

    For the linear kinds the section's response in the prewarped variable S, with
    S = (1 / g) (1 - z^-1) / (1 + z^-1), is
        (mixHigh S^2 + mixBand S + mixLow) / (S^2 + k S + 1).

    `discreteForm` holds, for kind 1, the same section as a digital transfer function: the first
    group of seven the numerator and the second the denominator, each a polynomial in z^-1 stored
    highest power first and right-aligned (the constant term last; the denominator's is 1). The
    pass-through set therefore holds 1 in the last place of each group.

    `stateSpace` (kind 1 only) holds seven rows of three values, see computeSvfStateSpace(). */
struct SvfCoefficients
{
    std::int32_t structureKind = StructureKind::linearTpt;
    float g = 1.0f;
    float k = 0.0f;
    float d = 0.5f;
    float gkd = 0.5f;
    float mixLow = 1.0f;
    float mixBand = 0.0f;
    float mixHigh = 1.0f;
    std::array<float, 14> discreteForm { 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1 };
    std::array<float, 21> stateSpace {};

    /** The set every designer returns when its input or result is unusable: with k = 0 the
        low-pass and high-pass outputs sum to the input. */
    [[nodiscard]] static constexpr SvfCoefficients passThrough() noexcept { return {}; }

    [[nodiscard]] constexpr bool operator== (const SvfCoefficients&) const noexcept = default;
};
} // namespace core::dsp::modern_filter_detail
