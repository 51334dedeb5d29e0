#pragma once

#include "dsp/filters/design/DigitalBiquad.h"
#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SvfCoefficients.h"

#include <cstdint>

/** Magnitude-matched second-order designs after M. Vicanek, "Matched Second Order Digital
    Filters" (2016): the poles are the analog poles mapped exactly (z = exp (s T)), and the zeros
    are chosen so that the digital magnitude meets the analog one at DC, at the centre frequency
    and (in the Nyquist-matched forms) at the Nyquist frequency. Angles are in radians per sample.
    Every designer returns the identity biquad when it cannot design. The arithmetic is double
    precision (the matching terms cancel badly at low frequencies); the single-precision biquads
    returned here are the rounded designs, while designMatchedSections() converts the unrounded
    ones. Nothing allocates; any thread. */
namespace core::dsp::modern_filter_detail
{
[[nodiscard]] DigitalBiquad designMatchedLowpass (std::int32_t variant, float omega, float q) noexcept;
[[nodiscard]] DigitalBiquad designMatchedHighpass (std::int32_t variant, float omega, float q) noexcept;
[[nodiscard]] DigitalBiquad designMatchedBandpass (std::int32_t variant, float omega, float q) noexcept;

[[nodiscard]] DigitalBiquad designMatchedLowpassNyquist (float omega, float q) noexcept;
[[nodiscard]] DigitalBiquad designMatchedHighpassNyquist (float omega, float q) noexcept;
[[nodiscard]] DigitalBiquad designMatchedBandpassNyquist (float omega, float q) noexcept;

/** Peaking section with gain 10^(gainDb / 20) at omega; identity for |gainDb| <= 1e-6. */
[[nodiscard]] DigitalBiquad designMatchedBell (float omega, float q, float gainDb) noexcept;

/** The allpass with the matched poles of damping 0.5 / q. */
[[nodiscard]] DigitalBiquad designMatchedAllpass (float omega, float q) noexcept;

/** The magnitude-matched method of designSections(): one kind-0 section for the response type
    (the notch has no matched design and gives the pass-through set). */
[[nodiscard]] SvfCoefficients designMatchedSections (const FilterDesignSpec& spec, double sampleRate) noexcept;
} // namespace core::dsp::modern_filter_detail
