#include "dsp/filters/design/FrequencyWarp.h"

#include "dsp/filters/design/DesignMath.h"

#include <cmath>

namespace core::dsp::modern_filter_detail
{
namespace
{
    constexpr float fallbackHalfAngle = 0.07123793f; // pi * 1000 / 44100

    void correctPolynomial (float& p2, float& p1, const float p0, const float c) noexcept
    {
        const float cp0MinusP2 = c * p0 - p2;
        const float newP2 = guardedSqrt (c * p1 * p1 + cp0MinusP2 * cp0MinusP2);
        const float newP1 = guardedSqrt (p1 * p1 + 2.0f * p0 * (cp0MinusP2 + newP2));
        p2 = newP2;
        // The magnitude only fixes |p1'|; keeping the sign keeps non-minimum-phase numerators
        // (the allpass above all) what they were.
        p1 = std::copysign (newP1, p1);
    }
} // namespace

float guardedSqrt (const float x) noexcept
{
    if (x < -1.0e-6f)
        return std::nanf ("");
    if (x < 0.0f)
        return 0.0f;
    return std::sqrt (x);
}

MappedFrequency mapFrequency (const float frequencyHz, const double sampleRate) noexcept
{
    float half = fallbackHalfAngle;
    if (std::isfinite (frequencyHz) && std::isfinite (sampleRate) && sampleRate > 0.0)
    {
        const float omega = std::fmin (twoPi * frequencyHz / static_cast<float> (sampleRate), maximumAngle);
        half = omega < 1.0e-8f ? 5.0e-9f : 0.5f * omega;
    }
    const float t = std::tan (half);
    return { half, t, 2.0f * t };
}

float mappedAngle (const float frequencyHz, const double sampleRate) noexcept
{
    return 2.0f * mapFrequency (frequencyHz, sampleRate).halfAngle;
}

float compressWarp (const float w, const float c) noexcept
{
    if (! (std::isfinite (c) && c > 0.0f))
        return w;
    const float radicand = 1.0f + c * w * w;
    if (! (std::isfinite (radicand) && radicand > 0.0f))
        return w;
    return w / std::sqrt (radicand);
}

float compressAngle (const float omega, const float c) noexcept
{
    const float w = compressWarp (2.0f * std::tan (0.5f * omega), c);
    return 2.0f * std::atan (0.5f * w);
}

AnalogSection warpCorrectSecondOrder (const AnalogSection& section, const float c) noexcept
{
    AnalogSection result = section;
    correctPolynomial (result.num[0], result.num[1], result.num[2], c);
    correctPolynomial (result.den[0], result.den[1], result.den[2], c);
    return result;
}

AnalogSection warpCorrectFirstOrder (const AnalogSection& section, const float c) noexcept
{
    AnalogSection result = section;
    for (auto* poly : { &result.num, &result.den })
    {
        const float p1 = (*poly)[0];
        const float p0 = (*poly)[1];
        (*poly)[0] = std::copysign (guardedSqrt (p1 * p1 + c * p0 * p0), p1);
    }
    return result;
}
} // namespace core::dsp::modern_filter_detail
