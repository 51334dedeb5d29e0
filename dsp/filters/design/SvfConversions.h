#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/design/DigitalBiquad.h"
#include "dsp/filters/design/SvfCoefficients.h"

#include <array>

namespace core::dsp::modern_filter_detail
{
/** Kind-0 section from an order-2 analog section; the pass-through set when the section is
    degenerate (a2 near 0, a0 not positive) or a value is not finite. */
[[nodiscard]] SvfCoefficients tptFromSecondOrderSection (const AnalogSection& section) noexcept;

/** Kind-0 section from an order-1 analog section (b1 s + b0) / (a1 s + a0), realised with k = 2
    as the first-order section times (S + 1) / (S + 1). */
[[nodiscard]] SvfCoefficients tptFromFirstOrderSection (const AnalogSection& section) noexcept;

/** Kind-1 section (state-space realisation) from an order-2 analog section. A degenerate section
    gives the kind-1 identity; a non-finite realisation the kind-0 pass-through set. */
[[nodiscard]] SvfCoefficients svfFromAnalogSection (const AnalogSection& section) noexcept;

/** Kind-1 section from an order-1 analog section (through the equivalent order-2 section). */
[[nodiscard]] SvfCoefficients svfFromFirstOrderSection (const AnalogSection& section) noexcept;

/** Kind-0 section with the transfer function of a digital biquad; the pass-through set when the
    biquad is unstable or cannot be written as a state-variable section (k must be positive). */
[[nodiscard]] SvfCoefficients tptFromBiquad (const DigitalBiquad& biquad) noexcept;

/** The same conversion from a double-precision biquad, worked out in double precision: the
    designers hand their biquads over this way so that low-frequency sections stay accurate. */
[[nodiscard]] SvfCoefficients tptFromPreciseBiquad (const PreciseBiquad& biquad) noexcept;

/** The state-space realisation of the section with the given g, k and mixes, as seven rows of
    three values. With the integrator states s1 (band) and s2 (low) of the trapezoidal section,
    the states here are q1 = s1 + (k - 1) s2 and q2 = s2; one sample is
        inc = A q + b x,   outputs r = e x + c q (from the states before the update),   q += 2 inc.

    row 0: b1, b2, a11          row 1: a12, a21, a22
    row 2: e0, c01, c02   the filter output
    row 3: e1, c11, c12   the output row's one-step successor: r1[n] = c0 q[n + 1]
    rows 4 to 6: the observable form in the coordinates z = T q, T = [c0; c0 (I + 2A)]:
    row 4: z input vector (two values), -det (I + 2A); row 5: trace (I + 2A), first row of T^-1;
    row 6: second row of T^-1, det T.
    Rows 3 to 6 are worked out in extended precision. When T is singular (the output does not
    observe both states, as for a flat response) rows 4 to 6 hold (1, 0, 0) each. */
[[nodiscard]] std::array<float, 21> computeSvfStateSpace (const SvfCoefficients& coefficients) noexcept;
} // namespace core::dsp::modern_filter_detail
