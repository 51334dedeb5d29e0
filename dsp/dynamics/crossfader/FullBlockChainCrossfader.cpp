/*
 * Carries blocks through a three-state machine: steady runs the current configuration alone,
 * warm-up also runs the requested one on a discarded copy, and crossfade runs both on copies and
 * blends them into the block. The state advances at block boundaries, so a transition that
 * completes spans at least one warm-up block and one crossfade block, even when both lengths are
 * 0. `specChanged` sizes the copy buffers, and the flag it sets makes the next block adopt its
 * request without a transition.
 */
#include "dsp/dynamics/crossfader/FullBlockChainCrossfader.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace core
{
namespace
{
double usableTime (double seconds) noexcept
{
    return std::isfinite (seconds) && seconds > 0.0 ? seconds : 0.0;
}

int clampToInt (double samples) noexcept
{
    // Written as a negation so that NaN lands here too; the cast below is undefined for NaN and
    // for values beyond the range of int.
    if (! (samples > 0.0))
        return 0;
    return samples >= static_cast<double> (std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                              : static_cast<int> (samples);
}

void copyBlock (const dsp::DspBuffer& from, const dsp::DspBuffer& to) noexcept
{
    for (int c = 0; c < from.getNumChannels(); ++c)
        std::memcpy (to.getWritePointer (c), from.getReadPointer (c),
                     static_cast<std::size_t> (from.getNumSamples()) * sizeof (float));
}
} // namespace

FullBlockChainCrossfader::FullBlockChainCrossfader (std::shared_ptr<SpecWrapper> specToUse, double warmUpSeconds,
                                                    double crossfadeSeconds)
    : SpecListener (std::move (specToUse), ""),
      onChange ([] {}),
      warmUpTime (usableTime (warmUpSeconds)),
      crossfadeTime (usableTime (crossfadeSeconds))
{
    FullBlockChainCrossfader::specChanged();
}

FullBlockChainCrossfader::~FullBlockChainCrossfader() = default;

int FullBlockChainCrossfader::computeWarmUpLength() const noexcept
{
    // std::round keeps halves away from zero.
    return clampToInt (std::round (warmUpTime * spec->sampleRate));
}

void FullBlockChainCrossfader::specChanged()
{
    needsReset = true;
    state = State::steady;
    warmUpLength = computeWarmUpLength();
    warmUpRemaining = warmUpLength;
    warmUpDone = 0;
    // Floors where the warm-up rounds: 0.025 s at 44100 Hz is 1102.5 samples, which gives 1102
    // here and would give 1103 there.
    crossfadeLength = clampToInt (std::floor (spec->sampleRate * crossfadeTime));
    mixCurrent = 1.0f;
    mixTarget = 1.0f;
    mixStep = 0.0f;
    mixStepsRemaining = 0;

    const int channels = std::max (1, spec->numChannels);
    const int samples = std::max (1, spec->maxBlockSize);
    bufferA.setSize (channels, samples, false, true, true);
    bufferB.setSize (channels, samples, false, true, true);
    bufferA.clear();
    bufferB.clear();
}

void FullBlockChainCrossfader::setOnChange (std::function<void()> callback)
{
    // Calling an empty std::function throws, which would terminate the program from inside the
    // noexcept `processWith`.
    if (callback)
        onChange = std::move (callback);
    else
        onChange = [] {};
}

void FullBlockChainCrossfader::resetMixGain() noexcept
{
    mixCurrent = 1.0f;
    mixTarget = 1.0f;
    mixStep = 0.0f;
    mixStepsRemaining = 0;
}

// Leaves the copy buffers as they are and does not call `onChange`.
void FullBlockChainCrossfader::hardSwitch (int configuration) noexcept
{
    current = incoming = requested = configuration;
    state = State::steady;
    warmUpRemaining = 0;
    warmUpDone = 0;
    resetMixGain();
    needsReset = false;
}

void FullBlockChainCrossfader::startWarmUp (int request) noexcept
{
    warmUpLength = computeWarmUpLength();
    warmUpRemaining = warmUpLength;
    warmUpDone = 0;
    state = State::warmUp;
    incoming = current;
    requested = request;
}

void FullBlockChainCrossfader::mixInto (const dsp::DspBuffer& block, const dsp::DspBuffer& a,
                                        const dsp::DspBuffer& b) noexcept
{
    const int channels = block.getNumChannels();
    const int n = block.getNumSamples();
    for (int i = 0; i < n; ++i)
    {
        // The ramp's last step lands on the target itself, not on an accumulated sum.
        if (mixStepsRemaining > 0)
        {
            // Counting down before the update puts the first sample one step in: with a crossfade
            // length of 4 the gains are 0.25, 0.5, 0.75 and 1.
            --mixStepsRemaining;
            mixCurrent = mixStepsRemaining == 0 ? mixTarget : mixCurrent + mixStep;
        }
        else
        {
            mixCurrent = mixTarget;
        }
        const float g = mixCurrent;
        for (int c = 0; c < channels; ++c)
            block.getWritePointer (c)[i] = (1.0f - g) * a.getReadPointer (c)[i] + g * b.getReadPointer (c)[i];
    }
}

void FullBlockChainCrossfader::processWith (const dsp::DspBuffer& block, int request, void* context,
                                            StepFunction step) noexcept
{
    const int channels = block.getNumChannels();
    const int n = block.getNumSamples();

    if (channels > bufferA.getNumChannels() || n > bufferA.getNumSamples() || needsReset)
    {
        hardSwitch (request);
        step (context, block, request);
        return;
    }

    // While a transition runs, its own request is the reference, so an owner repeating that
    // request block after block does not restart the warm-up.
    const int pendingTarget = state == State::steady ? current : requested;
    if (request != pendingTarget)
    {
        if (request == current)
        {
            // The current configuration has kept running on every block of the transition, so its
            // state is up to date and it needs no warm-up.
            state = State::steady;
            warmUpRemaining = 0;
            incoming = current;
            requested = request;
        }
        else
        {
            startWarmUp (request);
        }
        resetMixGain();
    }

    switch (state)
    {
        case State::steady:
            step (context, block, current);
            break;

        case State::warmUp:
        {
            const auto b = bufferB.getChannelRange (0, channels).getSubRange (0, n);
            // The copy has to come first, because the step on `block` overwrites the input in
            // place.
            copyBlock (block, b);
            step (context, b, requested);
            step (context, block, current);
            warmUpDone += n;
            // Goes negative when the last block overshoots: a length of 100 with blocks of 64
            // leaves 36, then -28.
            warmUpRemaining = warmUpLength - warmUpDone;
            if (warmUpDone >= warmUpLength)
            {
                incoming = requested;
                state = State::crossfade;
                if (crossfadeLength < 1)
                {
                    // With the gain at 1, the next block comes out wholly from the incoming
                    // configuration and completes the change.
                    resetMixGain();
                }
                else
                {
                    mixCurrent = 0.0f;
                    mixTarget = 1.0f;
                    mixStepsRemaining = crossfadeLength;
                    mixStep = 1.0f / static_cast<float> (crossfadeLength);
                }
            }
            break;
        }

        case State::crossfade:
        {
            const auto a = bufferA.getChannelRange (0, channels).getSubRange (0, n);
            const auto b = bufferB.getChannelRange (0, channels).getSubRange (0, n);
            copyBlock (block, a);
            copyBlock (block, b);
            step (context, a, current);
            step (context, b, incoming);
            mixInto (block, a, b);
            // A ramp that ends inside a block holds the gain at 1 for the rest of it, so the
            // handover can wait for the block's end.
            if (mixStepsRemaining <= 0)
            {
                current = requested = incoming;
                state = State::steady;
                // Called last, so the callback already sees the steady state and the new current
                // configuration.
                onChange();
            }
            break;
        }
    }
}
} // namespace core
