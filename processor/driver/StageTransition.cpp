/*
 * Moves processing from one factor's chain to another's, using a linear gain ramp and two scratch
 * buffers. process() in the header first calls request(), which may start a pre-roll, and then
 * runs the switch step for the present state. When a step's count runs out, it calls the matching
 * finish function here, which picks the next state and arms the ramp. All of them share the one
 * ramp in gain, gainTarget, gainStep and gainLeft, which nextRampValue() advances once per sample.
 * specChanged() must have sized the buffers and lengths before any block is processed.
 */
#include "processor/driver/StageTransition.h"

#include "dsp/filters/SpecWrapper.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace Tessel2
{
namespace
{
double usableTime (double seconds) noexcept
{
    return std::isfinite (seconds) && seconds > 0.0 ? seconds : 0.0;
}

std::int32_t toSamples (double samples) noexcept
{
    // Written as a negated comparison so that NaN also gives 0.
    if (! (samples > 0.0))
        return 0;
    // Casting a double beyond the int32 range is undefined, so large counts stop at the maximum.
    return samples >= static_cast<double> (std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t> (samples);
}
} // namespace

StageTransition::StageTransition (std::shared_ptr<core::SpecWrapper> specToUse, double preRollTime, double fadeTime)
    : core::SpecListener (std::move (specToUse), ""),
      onChange ([] {}),
      preRollSeconds (usableTime (preRollTime)),
      fadeSeconds (usableTime (fadeTime))
{
    StageTransition::specChanged();
}

StageTransition::~StageTransition() = default;

std::int32_t StageTransition::preRollSamples() const noexcept
{
    // std::round keeps halves away from zero.
    return toSamples (std::round (preRollSeconds * spec->sampleRate));
}

void StageTransition::specChanged()
{
    // The factors in current, target and next keep their old values here; putAtRest() sets them
    // and clears this flag.
    reinitialise = true;
    state = idle;
    preRoll = preRollLeft = preRollSamples();
    fed = 0;
    // Rounds down, unlike the pre-roll: 0.025 s at 44100 Hz is 1102.5, giving 1102 samples.
    fadeLength = toSamples (std::floor (fadeSeconds * spec->sampleRate));
    gain = gainTarget = 1.0f;
    gainStep = 0.0f;
    gainLeft = 0;

    // At least one channel and one sample, even when the spec holds zeros.
    const int channels = std::max (1, spec->numChannels);
    const int samples = std::max (1, spec->maxBlockSize);
    scratchA.setSize (channels, samples);
    scratchB.setSize (channels, samples);
    scratchA.clear();
    scratchB.clear();
}

void StageTransition::setOnChange (std::function<void()> callback)
{
    // onChange is called without a test, from noexcept functions, where calling an empty
    // std::function would end the program.
    if (callback)
        onChange = std::move (callback);
    else
        onChange = [] {};
}

void StageTransition::putAtRest (int factor) noexcept
{
    current = target = next = factor;
    preRollLeft = 0;
    fed = 0;
    state = idle;
    gain = gainTarget = 1.0f;
    gainStep = 0.0f;
    gainLeft = 0;
    reinitialise = false;
}

void StageTransition::request (int requested) noexcept
{
    // Once fading has begun the fade runs to its end; the request is looked at when idle again.
    if (state == crossfading || state == fadingOut || state == fadingIn)
        return;
    if ((state == idle && requested == current) || (state == preRolling && requested == next))
        return;

    // Reached only from idle or pre-roll, where the old chain is heard at full level, so resetting
    // the ramp makes no jump.
    gain = gainTarget = 1.0f;
    gainLeft = 0;
    if (requested == current)
    {
        // A pending pre-roll called back: the old chain simply goes on.
        state = idle;
        target = next = requested;
        preRollLeft = 0;
        return;
    }

    preRoll = preRollLeft = preRollSamples();
    fed = 0;
    state = preRolling;
    target = current;
    next = requested;
}

float StageTransition::nextRampValue() noexcept
{
    if (gainLeft > 0)
    {
        // With a fade length of 4, a ramp from 0 gives 0.25, 0.5, 0.75 and then exactly 1.
        --gainLeft;
        // The last step lands on the target itself, not on an accumulated sum.
        gain = gainLeft == 0 ? gainTarget : gain + gainStep;
        return gain;
    }
    return gainTarget;
}

void StageTransition::rampToward (float value) noexcept
{
    if (fadeLength <= 0)
    {
        gain = gainTarget = value;
        gainLeft = 0;
        return;
    }
    gainTarget = value;
    gainLeft = fadeLength;
    // The step starts from the present gain, so callers set gain first when the ramp needs a given
    // start.
    gainStep = (value - gain) / static_cast<float> (fadeLength);
}

core::dsp::DspBuffer StageTransition::copyInto (const core::dsp::DspBuffer& scratch, const core::dsp::DspBuffer& view) const noexcept
{
    // Clipped to the smaller size, so the copy cannot run past the scratch buffer.
    const int channels = std::min (view.getNumChannels(), scratch.getNumChannels());
    const int n = std::min (view.getNumSamples(), scratch.getNumSamples());
    const auto copy = scratch.getChannelRange (0, channels).getSubRange (0, n);
    for (int c = 0; c < channels; ++c)
        std::memcpy (copy.getWritePointer (c), view.getReadPointer (c), static_cast<std::size_t> (n) * sizeof (float));
    return copy;
}

void StageTransition::finishPreRoll (std::int32_t newLatency, std::int32_t currentLatency) noexcept
{
    target = next;
    // Equal latencies, say 64 and 64, crossfade; 64 against 0 fades out first.
    if (newLatency == currentLatency)
    {
        state = crossfading;
        gain = 0.0f;
        rampToward (1.0f);
    }
    else
    {
        state = fadingOut;
        gain = 1.0f;
        rampToward (0.0f);
    }
}

void StageTransition::finishCrossfade() noexcept
{
    current = next = target;
    state = idle;
    // Called last, so the callback already sees the new factor as current.
    onChange();
}

void StageTransition::finishFadeOut() noexcept
{
    current = next = target;
    // The fade-out left gain at 0, so the ramp below rises from silence.
    state = fadingIn;
    if (fadeLength < 1)
        gain = gainTarget = 1.0f;
    else
        rampToward (1.0f);
    onChange();
}

void StageTransition::mix (const core::dsp::DspBuffer& view, const core::dsp::DspBuffer& a, const core::dsp::DspBuffer& b) noexcept
{
    const int channels = std::min (view.getNumChannels(), a.getNumChannels());
    const int n = std::min (view.getNumSamples(), a.getNumSamples());
    for (int i = 0; i < n; ++i)
    {
        // One value for all channels of a sample; the two weights add up to 1.
        const float g = nextRampValue();
        for (int c = 0; c < channels; ++c)
            view.getWritePointer (c)[i] = a.getReadPointer (c)[i] * (1.0f - g) + b.getReadPointer (c)[i] * g;
    }
}

void StageTransition::applyRamp (const core::dsp::DspBuffer& view) noexcept
{
    const int channels = view.getNumChannels();
    const int n = view.getNumSamples();
    // At rest at full level there is nothing to multiply. A finished fade-out has target 0 and
    // does not return here, so the rest of its block stays silent.
    if (gainLeft <= 0 && gainTarget == 1.0f)
        return;
    for (int i = 0; i < n; ++i)
    {
        const float g = nextRampValue();
        for (int c = 0; c < channels; ++c)
            view.getWritePointer (c)[i] *= g;
    }
}
} // namespace Tessel2
