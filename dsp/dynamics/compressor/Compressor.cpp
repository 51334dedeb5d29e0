/*
 * Turns a block of detector samples into linear gain factors. `computeGains` copies the input into
 * the object's own buffer and works there in place: magnitude to dB, curve to target gain,
 * one-pole smoothing, clamp, then back to linear. `gainState` carries the smoothed gain in dB from
 * one block to the next, so blocks must be passed in order. `specChanged` sizes the buffer and
 * derives the coefficients from the sample rate; the constructor runs it once so that both exist
 * before the first block.
 */
#include "dsp/dynamics/compressor/Compressor.h"

#include "dsp/dynamics/compressor/DecibelKernels.h"
#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace core::dsp
{
template <typename SampleType>
Compressor<SampleType>::Compressor (std::shared_ptr<core::SpecWrapper> specToUse)
    : core::SpecListener (std::move (specToUse), "Compressor")
{
    Compressor::specChanged();
}

template <typename SampleType>
Compressor<SampleType>::~Compressor() = default;

template <typename SampleType>
void Compressor<SampleType>::specChanged()
{
    gainBuffer.setSize (2, std::max (0, spec->maxBlockSize), false, true);
    // The time setters return early on an unchanged value, so after a rate change the coefficients
    // have to be derived again here.
    releaseCoefficient = decibels::timeToCoefficient (releaseTime, spec->samplesPerMillisecond);
    releaseComplement = 1.0 - releaseCoefficient;
    attackCoefficient = decibels::timeToCoefficient (attackTime, spec->samplesPerMillisecond);
    attackComplement = 1.0 - attackCoefficient;
    ratio = std::max (0.0, ratio);
    updateSlope();
    gainState = {};
    gainBuffer.clear();
}

template <typename SampleType>
void Compressor<SampleType>::reset() noexcept
{
    gainState = {};
    gainBuffer.clear();
}

template <typename SampleType>
void Compressor<SampleType>::updateSlope() noexcept
{
    // The slope is the gain in dB per dB above the threshold: ratio 4 gives -0.75, so a level 10
    // dB over is turned down by 7.5 dB.
    slope = ratio > 0.0 ? 1.0 / ratio - 1.0 : -1.0;
}

template <typename SampleType>
void Compressor<SampleType>::setThreshold (double dB) noexcept
{
    threshold = dB;
}

template <typename SampleType>
void Compressor<SampleType>::setAttackTime (double ms) noexcept
{
    if (ms == attackTime)
        return;
    attackTime = ms;
    attackCoefficient = decibels::timeToCoefficient (ms, spec->samplesPerMillisecond);
    attackComplement = 1.0 - attackCoefficient;
}

template <typename SampleType>
void Compressor<SampleType>::setReleaseTime (double ms) noexcept
{
    if (ms == releaseTime)
        return;
    releaseTime = ms;
    releaseCoefficient = decibels::timeToCoefficient (ms, spec->samplesPerMillisecond);
    releaseComplement = 1.0 - releaseCoefficient;
}

template <typename SampleType>
void Compressor<SampleType>::setKneeWidth (double dB) noexcept
{
    dB = std::max (0.0, dB);
    if (dB == kneeWidth)
        return;
    kneeWidth = dB;
    // A width of 0 makes this infinite, but `computeGains` then cannot enter the knee branch,
    // because both of its tests ask for an overshoot above 0.
    inverseKneeWidth = 1.0 / dB;
    halfKneeWidth = 0.5 * dB;
}

template <typename SampleType>
void Compressor<SampleType>::setRatio (double newRatio) noexcept
{
    if (newRatio == ratio)
        return;
    ratio = newRatio;
    updateSlope();
}

template <typename SampleType>
void Compressor<SampleType>::setGainFloor (double dB) noexcept
{
    gainFloor = dB;
}

template <typename SampleType>
DspBuffer Compressor<SampleType>::computeGains (const DspBuffer& input, int channelCount, int numSamples) noexcept
{
    jassert (numSamples >= 0 && numSamples <= gainBuffer.getNumSamples());
    numSamples = std::clamp (numSamples, 0, gainBuffer.getNumSamples());

    const DspBuffer view = channelCount == 1
                               ? gainBuffer.getChannelRange (0, 1).getSubRange (0, std::min (numSamples, input.getNumSamples()))
                               : gainBuffer.getSubRange (0, numSamples);
    const int n = view.getNumSamples();
    const int channels = view.getNumChannels();
    const int computed = std::clamp (channelCount, 0, channels);

    const int copied = std::min (input.getNumChannels(), channels);
    for (int c = 0; c < copied; ++c)
        std::memcpy (view.getWritePointer (c), input.getReadPointer (c), static_cast<std::size_t> (n) * sizeof (float));

    for (int c = 0; c < channels; ++c)
        decibels::levelsInPlace (view.getWritePointer (c), n);

    const double h = halfKneeWidth;
    const auto lowest = static_cast<float> (gainFloor);
    for (int c = 0; c < computed; ++c)
    {
        float* x = view.getWritePointer (c);
        auto& state = gainState[static_cast<std::size_t> (c)];

        // A non-finite detector value would leave the state NaN or at -infinity for good.
        if (! std::all_of (x, x + n, [] (float v) { return std::isfinite (v); }))
        {
            state = 0.0f;
            // 0 dB here becomes a factor of 1 in the conversion loop at the end.
            std::fill_n (x, n, 0.0f);
            continue;
        }

        for (int i = 0; i < n; ++i)
        {
            // The knee parabola starts at 0 and meets the straight line at o = h. With slope -0.75
            // and a 6 dB knee (h = 3), an overshoot of 0 gives -0.75 x 0.5 x 9 / 6 = -0.5625 dB,
            // and one of 3 gives -2.25 dB, the same as slope x 3.
            const double o = static_cast<double> (x[i]) - threshold;
            double target = 0.0;
            if (o > h)
                target = slope * o;
            else if (o > -h)
                target = slope * 0.5 * (o + h) * (o + h) * inverseKneeWidth;

            const double s = state;
            const bool rising = target > s;
            const double coefficient = rising ? releaseCoefficient : attackCoefficient;
            const double complement = rising ? releaseComplement : attackComplement;
            // With a coefficient of 0.9, a state of 0 and a steady target of -6 dB, the gain goes
            // to -0.6 and then to -1.14 dB.
            state = static_cast<float> (coefficient * s + complement * target);
            x[i] = state;
        }
        // The clamp acts on the returned block and not on the state, which may sink below the
        // floor and must climb past it before the output gain rises. The top of 0 dB rules out a
        // boost from ratios below 1.
        decibels::clampInPlace (x, n, lowest, 0.0f);
    }

    for (int c = 0; c < channels; ++c)
        decibels::gainsInPlace (view.getWritePointer (c), n);

    return view;
}

template class Compressor<float>;
} // namespace core::dsp
