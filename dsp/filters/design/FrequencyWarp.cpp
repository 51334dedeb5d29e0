/*
 * Maps frequencies in Hz to the variables of the bilinear transform and compresses them as they
 * near Nyquist. mappedAngle() builds on mapFrequency() and compressAngle() on compressWarp(),
 * while the section corrections work on a copy, so the caller's section stays unchanged.
 */
#include "dsp/filters/design/FrequencyWarp.h"

#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/SectionDesignCore.h"

#include <cmath>

namespace core::dsp::modern_filter_detail
{
namespace
{
    constexpr float fallbackHalfAngle = 0.07123793f; // pi * 1000 / 44100
} // namespace

float guardedSqrt (const float x) noexcept
{
    return section_core::guardedRoot (x);
}

MappedFrequency mapFrequency (const float frequencyHz, const double sampleRate) noexcept
{
    float half = fallbackHalfAngle;
    if (std::isfinite (frequencyHz) && std::isfinite (sampleRate) && sampleRate > 0.0)
    {
        // The cap just below pi keeps the tangent of the half-angle finite; zero and negative
        // frequencies pass on to the 5e-9 floor in the next line.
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
    // With c = 0.15 and w = 2 this gives 2 / sqrt (1.6), about 1.58; for growing w it tends to 1 /
    // sqrt (c), about 2.58.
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
    section_core::warpCorrectSecondOrder (result, c);
    return result;
}

AnalogSection warpCorrectFirstOrder (const AnalogSection& section, const float c) noexcept
{
    AnalogSection result = section;
    section_core::warpCorrectFirstOrder (result, c);
    return result;
}
} // namespace core::dsp::modern_filter_detail
