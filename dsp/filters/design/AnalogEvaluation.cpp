#include "dsp/filters/design/AnalogEvaluation.h"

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
    if (! (denMagnitude > 1.0e-20f))
        return 1.0f;
    const float result = std::abs (num) / denMagnitude;
    return std::isfinite (result) ? result : 1.0f;
}

float sectionReferenceGain (const AnalogSection& section, const float omega) noexcept
{
    const bool firstOrder = section.order == 1;
    float natural = 1.0f;
    if (firstOrder)
    {
        if (std::fabs (section.den[0]) > 1.0e-12f)
            natural = std::fabs (section.den[1] / section.den[0]);
    }
    else if (section.den[2] > 0.0f && section.den[0] > 0.0f)
    {
        natural = std::sqrt (section.den[2] / section.den[0]);
    }
    if (! (natural >= 1.0e-8f))
        natural = std::isfinite (natural) ? 1.0e-8f : 1.0f;

    float best = -1.0f;
    const auto consider = [&best] (const float value) {
        if (std::isfinite (value))
            best = std::max (best, value);
    };
    consider (analogSectionMagnitude (section, 1.0e-8f));
    consider (analogSectionMagnitude (section, natural));
    consider (analogSectionMagnitude (section, std::max (1.0e-8f, 0.5f * natural)));
    consider (analogSectionMagnitude (section, std::max (1.0e-8f, 2.0f * natural)));
    // The leading coefficients sit first for both orders: the high-frequency ratio.
    if (std::fabs (section.den[0]) > 1.0e-20f)
        consider (std::fabs (section.num[0] / section.den[0]));
    if (omega > 0.0f)
        consider (analogSectionMagnitude (section, std::max (omega, 1.0e-8f)));
    return best >= 0.0f ? best : 1.0f;
}

float prototypeMagnitude (const std::span<const std::complex<float>> zeros,
                          const std::span<const std::complex<float>> poles, const float omega) noexcept
{
    const cf jw (0.0f, omega);
    cf h (1.0f, 0.0f);
    for (const cf& z : zeros)
        h *= (jw - z) / (-z);
    for (const cf& p : poles)
        h *= (-p) / (jw - p);
    return std::abs (h);
}

float halfPowerFrequency (const PrototypeRoots& roots, float lo, float hi, const int steps) noexcept
{
    constexpr float halfPower = 0.70710677f;
    for (int i = 0; i < steps; ++i)
    {
        const float mid = std::sqrt (lo * hi);
        if (prototypeMagnitude (roots.zeroSpan(), roots.poleSpan(), mid) > halfPower)
            lo = mid;
        else
            hi = mid;
    }
    return std::sqrt (lo * hi);
}

void scaleRoots (PrototypeRoots& roots, const float divisor) noexcept
{
    for (std::size_t i = 0; i < roots.zeroCount; ++i)
        roots.zeros[i] /= divisor;
    for (std::size_t i = 0; i < roots.poleCount; ++i)
        roots.poles[i] /= divisor;
}
} // namespace core::dsp::modern_filter_detail
