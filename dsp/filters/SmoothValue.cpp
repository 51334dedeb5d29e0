/*
 * Keeps a ramp as current value, target, step and countdown. A spec change derives the ramp length
 * and clears `initialised`, so the next target is taken at once. Later targets set step and
 * countdown, which `skip` and `applyGain` then use up.
 */
#include "dsp/filters/SmoothValue.h"

#include "dsp/filters/LinearRamp.h"
#include "dsp/filters/SpecWrapper.h"

#include <cmath>
#include <limits>

namespace core
{
int SmoothValue::rampLengthInSamples (double samples) noexcept
{
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (! (samples >= 1.0))
        return 0;
    if (samples >= static_cast<double> (std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int> (std::floor (samples));
}

SmoothValue::SmoothValue (std::shared_ptr<SpecWrapper> listenedSpec, double rampTimeSeconds)
    : SpecListener (std::move (listenedSpec), ""),
      rampSeconds (rampTimeSeconds)
{
    SmoothValue::specChanged();
}

void SmoothValue::specChanged()
{
    initialised = false;
    rampSamples = spec != nullptr ? rampLengthInSamples (spec->sampleRate * rampSeconds) : 0;
    currentValue = targetValue;
    countdown = 0;
}

void SmoothValue::setTargetValue (float newTarget) noexcept
{
    if (! initialised)
    {
        currentValue = targetValue = newTarget;
        countdown = 0;
        initialised = true;
        return;
    }

    if (dsp::isSameRampTarget (targetValue, newTarget))
        return;

    if (rampSamples < 1)
    {
        currentValue = targetValue = newTarget;
        countdown = 0;
        return;
    }

    targetValue = newTarget;
    countdown = rampSamples;
    // Measured from the current value, so a new target mid-ramp causes no jump: 0.5 to 1.0 over
    // 100 samples steps by 0.005.
    step = (newTarget - currentValue) / static_cast<float> (rampSamples);
}

void SmoothValue::skip (int numSamples) noexcept
{
    if (countdown <= numSamples)
    {
        countdown = 0;
        currentValue = targetValue;
        return;
    }
    countdown -= numSamples;
    currentValue += static_cast<float> (numSamples) * step;
}

void SmoothValue::applyGain (const dsp::DspBuffer& view) noexcept
{
    dsp::applyGain (currentValue, targetValue, step, countdown, view);
}
} // namespace core
