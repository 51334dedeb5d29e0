#pragma once

#include "dsp/filters/design/AnalogSection.h"

namespace core::dsp::modern_filter_detail
{
/** A frequency mapped to the designers' variables: the half-angle omega / 2 (radians per
    sample), T = tan (half-angle) and W = 2 T, the analog frequency that the bilinear transform
    with T = 1 maps to omega. */
struct MappedFrequency
{
    float halfAngle = 0.0f;
    float t = 0.0f;
    float w = 0.0f;
};

/** Maps a frequency in Hz at a sample rate. A non-finite frequency or an unusable sample rate
    (not positive, not finite) maps 1000 Hz at 44.1 kHz; the angle stays just below pi, and
    angles below 1e-8 map to the half-angle 5e-9. */
[[nodiscard]] MappedFrequency mapFrequency (float frequencyHz, double sampleRate) noexcept;

/** The angle omega (radians per sample) of mapFrequency(), limited to [1e-8, 3.1415918]. */
[[nodiscard]] float mappedAngle (float frequencyHz, double sampleRate) noexcept;

/** Warp compression W / sqrt (1 + c W^2); W stays when c is not positive or the radicand is
    not a positive finite number. */
[[nodiscard]] float compressWarp (float w, float c) noexcept;

/** The compressed frequency as an angle: omega -> 2 atan (compressWarp (2 tan (omega / 2)) / 2). */
[[nodiscard]] float compressAngle (float omega, float c) noexcept;

/** Square root that tolerates rounding: radicands in [-1e-6, 0) give 0, below that NaN
    (which the designers' finiteness checks turn into a failure). */
[[nodiscard]] float guardedSqrt (float x) noexcept;

/** Corrects both polynomials of a second-order section so that its magnitude at Omega equals
    the uncorrected section's magnitude at Omega / sqrt (1 + c Omega^2):
    |P'(j Omega)|^2 = (1 + c Omega^2)^2 |P(j Omega / sqrt (1 + c Omega^2))|^2.
    The middle coefficient keeps its sign, so an allpass stays an allpass. */
[[nodiscard]] AnalogSection warpCorrectSecondOrder (const AnalogSection& section, float c) noexcept;

/** The first-order twin: p1' = sign (p1) sqrt (p1^2 + c p0^2), p0' = p0. */
[[nodiscard]] AnalogSection warpCorrectFirstOrder (const AnalogSection& section, float c) noexcept;
} // namespace core::dsp::modern_filter_detail
