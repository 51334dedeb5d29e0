#pragma once

#include "dsp/filters/design/FilterDesignSpec.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** The description of one EQ band as the state-space EQ kernel realises it: a response type and
    a filter family with their parameters, plus the discretisation settings (the half-width of the
    band-limited input interpolation and the number of quadrature intervals).

    Single-precision fields; the designers widen them to double. A plain value record, copied
    between the owner's audio thread and the coefficient worker through the kernel's slots. */
struct SarkkaEqDesign
{
    std::int32_t responseType = ResponseType::bellVariant; ///< ResponseType; other values lowpass
    std::int32_t family = PrototypeFamily::classicSecondOrder; ///< PrototypeFamily; other values Butterworth
    std::int32_t order = 2;                 ///< clamped to 1 .. 8
    float passbandRippleDb = 0.1f;          ///< Chebyshev I and elliptic, at least 0.001 dB
    float stopbandAttenuationDb = 80.0f;    ///< Chebyshev II, at least 12 dB
    float selectivity = 2.0f;               ///< elliptic: stop-band edge / pass-band edge, [1.05, 32]
    std::int32_t besselDelayNormalised = 0; ///< 0: -3 dB at the cutoff; otherwise unit delay
    float reserved = 0.15f;                 ///< read by no designer and not part of equality
    float frequencyHz = 1000.0f;
    float q = 0.70710677f;
    float gainDb = 0.0f;
    std::int32_t halfTaps = 12;             ///< half-width b of the input interpolation, 1 .. 20
    std::int32_t quadratureIntervals = 10;  ///< Simpson intervals per sample, even, at least 2
    std::int32_t warpMode = 0;              ///< 0 none; else pre-warp; 2 also warp-corrects every section
    float warpConstant = 0.15f;
    std::int32_t reservedInt = 0;
    std::uint8_t reservedFlag = 0;

    /** Every field but `reserved`, bit for bit (so a NaN equals the same NaN, and -0 is not +0). */
    [[nodiscard]] friend bool operator== (const SarkkaEqDesign& a, const SarkkaEqDesign& b) noexcept
    {
        const auto same = [] (const float x, const float y) { return std::bit_cast<std::uint32_t> (x) == std::bit_cast<std::uint32_t> (y); };
        return a.responseType == b.responseType && a.family == b.family && a.order == b.order
               && same (a.passbandRippleDb, b.passbandRippleDb) && same (a.stopbandAttenuationDb, b.stopbandAttenuationDb)
               && same (a.selectivity, b.selectivity) && a.besselDelayNormalised == b.besselDelayNormalised
               && same (a.frequencyHz, b.frequencyHz) && same (a.q, b.q) && same (a.gainDb, b.gainDb)
               && a.halfTaps == b.halfTaps && a.quadratureIntervals == b.quadratureIntervals && a.warpMode == b.warpMode
               && same (a.warpConstant, b.warpConstant) && a.reservedInt == b.reservedInt && a.reservedFlag == b.reservedFlag;
    }
};

/** Sample rates of designs match within half a hertz. */
[[nodiscard]] inline bool sameDesignRate (const double a, const double b) noexcept
{
    return std::fabs (a - b) <= 0.5;
}
} // namespace core::dsp::modern_filter_detail
