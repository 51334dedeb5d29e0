#pragma once

#include <array>

/** Process-wide constant filter prototypes: cascades of second-order sections, each a pair
    (frequency multiplier, Q), that give the named response when every section runs at
    multiplier x cutoff with its Q. The Q values are the stored single-precision values (the
    Butterworth ones of order 4 and 6 are four-digit roundings). Compile-time constants, so
    they need no initialisation and can be read from any thread. */
namespace core::dsp::filter_prototypes
{
struct PrototypeSection
{
    float frequencyMultiplier;
    float q;
};

inline constexpr std::array<PrototypeSection, 1> besselOrder2 { { { 1.0f, 0.57735f } } };
inline constexpr std::array<PrototypeSection, 1> butterworthOrder2 { { { 1.0f, 0.70710677f } } };
inline constexpr std::array<PrototypeSection, 2> besselOrder4 { { { 1.0f, 0.80554f }, { 1.0f, 0.52193f } } };
inline constexpr std::array<PrototypeSection, 2> butterworthOrder4 { { { 1.0f, 0.5412f }, { 1.0f, 1.3065f } } };
inline constexpr std::array<PrototypeSection, 3> butterworthOrder6 { { { 1.0f, 0.5177f }, { 1.0f, 0.7071f }, { 1.0f, 1.932f } } };
/** A fourth-order prototype whose two sections sit at different frequencies. */
inline constexpr std::array<PrototypeSection, 2> unequalFourthOrder { { { 0.539946f, 0.790522f }, { 0.99437f, 3.71921f } } };

/** The first edition's engine keeps its own copies of these tables; its order-2 Butterworth
    holds Q 0.7071 where the rest of the system reads 0.70710677. */
namespace first_edition
{
    inline constexpr std::array<PrototypeSection, 1> besselOrder2 { { { 1.0f, 0.57735f } } };
    inline constexpr std::array<PrototypeSection, 1> butterworthOrder2 { { { 1.0f, 0.7071f } } };
} // namespace first_edition
} // namespace core::dsp::filter_prototypes
