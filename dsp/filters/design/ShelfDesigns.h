#pragma once

#include "dsp/filters/design/DigitalBiquad.h"

#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** The request of designShelf(). */
struct ShelfDesignInput
{
    std::int32_t isHigh = 0;     ///< 1 high shelf, else low shelf
    float frequencyHz = 1000.0f;
    float gainDb = 0.0f;
    float slope = 0.9f;          ///< first-order shape, used within [1e-4, 0.999999]
    std::int32_t order = 1;      ///< below 2 first order, else second order
};

/** A shelf biquad as designShelf() hands it over: its five values in the order
    b0, b1, a1, b2, a2 of H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). */
struct ShelfCoefficients
{
    float b0 = 1.0f;
    float b1 = 0.0f;
    float a1 = 0.0f;
    float b2 = 0.0f;
    float a2 = 0.0f;

    [[nodiscard]] constexpr DigitalBiquad toBiquad() const noexcept { return { b0, b1, b2, a1, a2 }; }
    [[nodiscard]] static constexpr ShelfCoefficients fromBiquad (const DigitalBiquad& q) noexcept { return { q.b0, q.b1, q.a1, q.b2, q.a2 }; }
    [[nodiscard]] static constexpr ShelfCoefficients fromBiquad (const PreciseBiquad& q) noexcept { return fromBiquad (q.rounded()); }
    [[nodiscard]] constexpr bool operator== (const ShelfCoefficients&) const noexcept = default;
};

/** First-order shelves (a one-pole, one-zero section with DC gain 1 for the high shelf and
    10^(gainDb / 20) for the low shelf, shaped by the slope) and second-order shelves
    (designSecondOrderHighShelf()). The identity on invalid input (frequency or gain not finite,
    |gain| <= 1e-6 dB, sample rate not positive, slope not finite) or a failed step. */
[[nodiscard]] ShelfCoefficients designShelf (const ShelfDesignInput& input, double sampleRate) noexcept;

/** designShelf() without the final rounding to single precision (the identity on failure). */
[[nodiscard]] PreciseBiquad designShelfPrecise (const ShelfDesignInput& input, double sampleRate) noexcept;

/** A second-order high shelf fitted in the magnitude-squared domain to the analog target
    T(x) = (G x^4 + nu^4) / (x^4 / G + nu^4) (x the frequency over Nyquist, nu the corner):
    DC gain 1, Nyquist and two probe frequencies met exactly. */
[[nodiscard]] ShelfCoefficients designSecondOrderHighShelf (float frequencyHz, float gainDb, double sampleRate) noexcept;
} // namespace core::dsp::modern_filter_detail
