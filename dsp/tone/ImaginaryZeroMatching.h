#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/design/DigitalBiquad.h"
#include "dsp/tone/ToneBandDesignApi.h"

#include <optional>
#include <span>

/** Magnitude-matched digital sections for analog sections whose zeros sit on the imaginary axis
    (the notches of Chebyshev II and elliptic designs): matched-z poles, and a numerator that has
    its zeros exactly on the unit circle at the mapped notch frequency, or one fitted to the
    analog magnitude at DC, at Nyquist and at one more frequency, or a smooth blend of the two
    when the notch comes close to DC or Nyquist.

    Frequencies are mapped linearly between the digital cutoff wc (radians per sample) and its
    prewarped analog value T = 2 tan (wc / 2): a digital w corresponds to the analog w T / wc.
    Pure functions on fixed-size records; no allocation; any thread (the audio thread included). */
namespace Tessel2::tone_design
{
using core::dsp::modern_filter_detail::AnalogSection;
using core::dsp::modern_filter_detail::DigitalBiquad;
using core::dsp::modern_filter_detail::PreciseBiquad;

/* imaginaryZeroFrequency (ToneBandDesignApi.h) finds the zero pair +-j W of a second-order
   section's numerator when it lies on the imaginary axis (real parts within 1e-5 max (W, 1)). */

/** Stable in-place order: ascending pole frequency, then ascending notch frequency (sections
    without a notch last), then ascending pole Q, each compared with a relative tolerance of 1e-6. */
void sortAnalogSections (std::span<AnalogSection> sections) noexcept;

/** Finite coefficients and a denominator positive at DC and at Nyquist (above 1e-12). */
[[nodiscard]] bool isBiquadUsable (const DigitalBiquad& biquad) noexcept;

/** |H (j W)| of the analog section at W = max (1e-8, w x / y); 1 when the inputs are unusable,
    the denominator vanishes or the result is not finite. */
[[nodiscard]] float analogMagnitudeAt (const AnalogSection& section, float w, float x, float y) noexcept;

/** The biquad with its numerator scaled so that its magnitude at w equals the analog section's
    (mapped with x / y); nothing when the biquad is unusable or a value is degenerate. */
[[nodiscard]] std::optional<DigitalBiquad> matchBiquadGain (const AnalogSection& section, float w, float x, float y,
                                                            const DigitalBiquad& biquad) noexcept;

/** The matched section of an analog second-order section with an imaginary-axis zero pair, for a
    design at frequencyHz and the given rate; nothing (declined) when the section has no such
    pair or cannot be matched. */
[[nodiscard]] std::optional<DigitalBiquad> matchImaginaryZeroSection (const AnalogSection& section, float frequencyHz,
                                                                      double sampleRate) noexcept;

/** The same matching without the final rounding: the section's coefficients in double, which
    keep low-frequency sections accurate on their way to the state-variable form. */
[[nodiscard]] std::optional<PreciseBiquad> matchImaginaryZeroSectionPrecise (const AnalogSection& section, float frequencyHz,
                                                                             double sampleRate) noexcept;

/** The blend weight between the exact notch (1) and the three-point fit (0) for a notch at wz
    radians per sample: smooth steps over the first 5 Hz and the last 0.03 pi below Nyquist. */
[[nodiscard]] double notchBlendWeight (double wz, double sampleRate) noexcept;
} // namespace Tessel2::tone_design
