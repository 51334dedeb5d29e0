/*
 * Evaluates analog filter sections on the imaginary axis, s = j omega, to get their magnitude. The
 * root-based functions and the reference gain hand their work to section_core, with
 * analogSectionMagnitude passed in as the function that measures a section.
 */
#include "dsp/filters/design/AnalogEvaluation.h"

#include "dsp/filters/design/SectionDesignCore.h"

#include <algorithm>
#include <cmath>

namespace core::dsp::modern_filter_detail
{
namespace
{
    using cf = std::complex<float>;

    struct Evaluation
    {
        cf num, den;
    };

    // Coefficients run from the highest power of s down, and any order other than 1 is read as
    // second order. For 1 / (s^2 + 1.414 s + 1) at omega = 1 the denominator is 0 + 1.414 j, a
    // magnitude of 0.707.
    Evaluation evaluate (const AnalogSection& s, const float omega) noexcept
    {
        if (s.order == 1)
            return { cf (s.num[1], s.num[0] * omega), cf (s.den[1], s.den[0] * omega) };
        const float w2 = omega * omega;
        return { cf (s.num[2] - s.num[0] * w2, s.num[1] * omega), cf (s.den[2] - s.den[0] * w2, s.den[1] * omega) };
    }
} // namespace

float analogSectionMagnitude (const AnalogSection& section, const float omega) noexcept
{
    const auto [num, den] = evaluate (section, omega);
    const float denMagnitude = std::abs (den);
    // The negated comparison also catches a NaN denominator, which then gives a gain of 1 like a
    // vanishing one.
    if (! (denMagnitude > 1.0e-20f))
        return 1.0f;
    const float result = std::abs (num) / denMagnitude;
    return std::isfinite (result) ? result : 1.0f;
}

float sectionReferenceGain (const AnalogSection& section, const float omega) noexcept
{
    return section_core::referenceGain (section, omega, analogSectionMagnitude);
}

float prototypeMagnitude (const std::span<const std::complex<float>> zeros,
                          const std::span<const std::complex<float>> poles, const float omega) noexcept
{
    return section_core::normalisedMagnitude (zeros, poles, omega);
}

float halfPowerFrequency (const PrototypeRoots& roots, const float lo, const float hi, const int steps) noexcept
{
    return section_core::halfPowerBisection (roots.zeroSpan(), roots.poleSpan(), lo, hi, steps);
}

void scaleRoots (PrototypeRoots& roots, const float divisor) noexcept
{
    section_core::scaleRootSet (roots, divisor);
}
} // namespace core::dsp::modern_filter_detail
