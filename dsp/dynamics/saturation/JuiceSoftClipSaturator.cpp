/*
 * Applies a soft clip whose drive and knee glide per channel. Setters move ramp targets; advance
 * steps a channel's ramps and turns their values into the cached constants that processSample
 * reads. The stale flag links the paths: whatever changes a ramp without recomputing the constants
 * has to set it, or advance would see settled ramps and keep the old curve.
 */
#include "dsp/dynamics/saturation/JuiceSoftClipSaturator.h"

#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace core::dsp
{
JuiceSoftClipSaturator::JuiceSoftClipSaturator (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), "TesselJuiceSoftClipSaturator")
{
    // The constants are still all 0 after this, so processSample returns 0 until a channel's first
    // advance.
    resetRamps();
}

std::size_t JuiceSoftClipSaturator::index (const int channel) noexcept
{
    jassert (channel == 0 || channel == 1);
    return channel <= 0 ? 0u : 1u;
}

void JuiceSoftClipSaturator::resetRamps() noexcept
{
    const double samplesPerMs = spec != nullptr ? spec->samplesPerMillisecond : 0.0;
    const int length = core::SmoothValue::rampLengthInSamples (static_cast<double> (rampTimeMs) * samplesPerMs);
    for (auto* ramps : { &drives, &knees })
        for (auto& ramp : *ramps)
        {
            ramp.setStepsToTarget (length);
            ramp.setCurrentAndTargetValue (1.0f);
        }
}

void JuiceSoftClipSaturator::specChanged()
{
    // The constants keep their values until each channel's next sample in use refreshes them.
    markStale();
    resetRamps();
}

void JuiceSoftClipSaturator::setDrive (const int channel, const float drive) noexcept
{
    // A NaN target would pass through the ramp into the constants, where processSample's check of
    // its input could not catch it.
    if (std::isfinite (drive))
        drives[index (channel)].setTargetValue (drive);
}

void JuiceSoftClipSaturator::setKnee (const int channel, const float knee) noexcept
{
    if (std::isfinite (knee))
        knees[index (channel)].setTargetValue (knee);
}

void JuiceSoftClipSaturator::setDrive (const float drive) noexcept
{
    for (int channel = 0; channel < numChannels; ++channel)
        setDrive (channel, drive);
}

void JuiceSoftClipSaturator::setKnee (const float knee) noexcept
{
    for (int channel = 0; channel < numChannels; ++channel)
        setKnee (channel, knee);
}

void JuiceSoftClipSaturator::snapTo (const float drive, const float knee) noexcept
{
    for (int channel = 0; channel < numChannels; ++channel)
    {
        // Drive and knee are checked separately, so a NaN drive with a knee of 0.5 still moves the
        // knee.
        if (std::isfinite (drive))
            drives[index (channel)].setCurrentAndTargetValue (drive);
        if (std::isfinite (knee))
            knees[index (channel)].setCurrentAndTargetValue (knee);
    }
    // A snapped ramp is no longer smoothing, so without this flag advance would return early.
    markStale();
}

void JuiceSoftClipSaturator::refresh (const std::size_t channel) noexcept
{
    const float a = drives[channel].getCurrentValue();
    const float t = knees[channel].getCurrentValue();
    // For drive 2 and knee 1 the curve gives 2 - 1/e = 1.632, so the normaliser is 0.613 and an
    // input of 1 comes out as 1. At drive 0 the floor keeps the normaliser finite at 1e6, and the
    // output is 0.
    constants[channel] = { a, t, 1.0f / std::max (curve (a, t), 1.0e-6f) };
    stale[channel] = false;
}

void JuiceSoftClipSaturator::advance (const int channel) noexcept
{
    const std::size_t c = index (channel);
    auto& drive = drives[c];
    auto& knee = knees[c];
    // With settled ramps and fresh constants there is nothing to do, which saves the exponential
    // in refresh on such samples.
    if (! (drive.isSmoothing() || knee.isSmoothing() || stale[c]))
        return;
    drive.getNextValue();
    knee.getNextValue();
    refresh (c);
}

void JuiceSoftClipSaturator::advanceUnused (const int channel) noexcept
{
    const std::size_t c = index (channel);
    drives[c].getNextValue();
    knees[c].getNextValue();
    // The ramps may finish while the clip is unused; the flag makes the next advance compute the
    // constants they ended on.
    stale[c] = true;
}

void JuiceSoftClipSaturator::process (const int channel, float* const samples, const int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        advance (channel);
        samples[i] = processSample (channel, samples[i]);
    }
}
} // namespace core::dsp
