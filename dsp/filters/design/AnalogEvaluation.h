#pragma once

#include "dsp/filters/design/AnalogSection.h"

#include <array>
#include <complex>
#include <cstddef>
#include <span>

namespace core::dsp::modern_filter_detail
{
/** |H(j omega)| of an analog section (order 1 or 2); 1 when the denominator's magnitude is at
    most 1e-20 or the result is not finite. */
[[nodiscard]] float analogSectionMagnitude (const AnalogSection& section, float omega) noexcept;

/** An estimate of a section's peak magnitude: the largest of its magnitudes near DC, at its
    natural frequency, half and twice that, at omega and towards infinity. */
[[nodiscard]] float sectionReferenceGain (const AnalogSection& section, float omega) noexcept;

/** The zeros and poles of a low-order analog prototype (at most two of each). */
struct PrototypeRoots
{
    std::array<std::complex<float>, 2> zeros {};
    std::array<std::complex<float>, 2> poles {};
    std::size_t zeroCount = 0;
    std::size_t poleCount = 0;

    [[nodiscard]] std::span<const std::complex<float>> zeroSpan() const noexcept { return { zeros.data(), zeroCount }; }
    [[nodiscard]] std::span<const std::complex<float>> poleSpan() const noexcept { return { poles.data(), poleCount }; }
};

/** |prod (-p) / prod (-z) * prod (j omega - z) / prod (j omega - p)|: the magnitude of a zero and
    pole set normalised to 1 at DC. */
[[nodiscard]] float prototypeMagnitude (std::span<const std::complex<float>> zeros,
                                        std::span<const std::complex<float>> poles, float omega) noexcept;

/** The frequency in [lo, hi] where prototypeMagnitude() falls through 1 / sqrt 2, by the given
    number of bisection steps with the geometric midpoint. */
[[nodiscard]] float halfPowerFrequency (const PrototypeRoots& roots, float lo, float hi, int steps) noexcept;

/** Divides every zero and pole by a frequency. */
void scaleRoots (PrototypeRoots& roots, float divisor) noexcept;
} // namespace core::dsp::modern_filter_detail
