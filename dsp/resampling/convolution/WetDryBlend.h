#pragma once

#include <cstddef>

namespace core::dsp::gain_matching
{
/** The convolved signal's share in the monitor convolvers' output: block = 1.2 x mix x wet +
    (1 - mix) x dry. The 1.2 is single precision (1.2000000477). */
inline constexpr float wetGain = 1.2f;

/** One channel of the monitor convolvers' level matching: the convolved samples scaled by the
    square of the dry level over the convolved level, per sample (levels are the estimators'
    outputs, never below 0.001). [any thread] No allocation. */
inline void matchWetLevel (float* wet, const float* dryLevel, const float* wetLevel, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        wet[i] = wet[i] * (dryLevel[i] * dryLevel[i]) / (wetLevel[i] * wetLevel[i]);
}

/** One channel of the monitor convolvers' blend: wet := wet x mix x 1.2 + dry x (1 - mix), per
    sample. [any thread] No allocation. */
inline void blendWetAndDry (float* wet, const float* mix, const float* dry, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
    {
        const float amount = mix[i];
        wet[i] = wet[i] * amount * wetGain + dry[i] * (1.0f - amount);
    }
}
} // namespace core::dsp::gain_matching
