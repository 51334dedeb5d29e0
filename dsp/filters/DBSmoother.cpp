/*
 * Converts a decibel target to linear gain and passes the ramp record to dsp::applyGain. The ramp
 * length that process divides by comes from specChanged.
 */
#include "dsp/filters/DBSmoother.h"

#include "dsp/filters/LinearRamp.h"
#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecWrapper.h"

#include <cmath>

namespace core
{
DBSmoother::DBSmoother (std::shared_ptr<SpecWrapper> listenedSpec)
    : SpecListener (std::move (listenedSpec), "")
{
    // Virtual dispatch in a constructor stops at this class, as the qualified name spells out.
    DBSmoother::specChanged();
}

void DBSmoother::specChanged()
{
    rampSamples = spec != nullptr
                      ? SmoothValue::rampLengthInSamples (std::trunc (static_cast<double> (rampMs) * spec->samplesPerMillisecond))
                      : 0;
    currentGain = targetGain;
    countdown = 0;
}

float DBSmoother::decibelsToGain (float decibels) noexcept
{
    return decibels > -100.0f ? static_cast<float> (std::pow (10.0, static_cast<double> (decibels) * 0.05)) : 0.0f;
}

void DBSmoother::process (const dsp::DspBuffer& view, float targetDb) noexcept
{
    // A NaN target is unequal to everything, so it recomputes and decibelsToGain returns 0 for it.
    if (! (targetDb == lastDb))
    {
        lastDb = targetDb;
        lastDbGain = decibelsToGain (targetDb);
    }
    const float gain = lastDbGain;
    if (! dsp::isSameRampTarget (targetGain, gain))
    {
        if (rampSamples < 1)
        {
            currentGain = targetGain = gain;
            countdown = 0;
        }
        else
        {
            targetGain = gain;
            countdown = rampSamples;
            // Starting from currentGain avoids a jump: 1 to 0 over 480 samples steps by -1/480.
            step = (gain - currentGain) / static_cast<float> (rampSamples);
        }
    }

    dsp::applyGain (currentGain, targetGain, step, countdown, view);
}
} // namespace core
