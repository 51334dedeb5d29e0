/*
 * Turns the detector's level into a smoothed gain and multiplies it into the target. The setters
 * and `specChanged` prepare coefficients, knee and slope, so `process` derives none of them per
 * sample. Within `process`, `work` holds in turn the detector samples, the envelope in dB and the
 * linear gains; only `envelope` carries over between blocks.
 */
#include "legacy/core/dsp/Compressor.h"

#include "dsp/dynamics/compressor/DecibelKernels.h"

#include <algorithm>
#include <cmath>

namespace tessel2_legacy_core::dsp
{
template <typename T>
Compressor<T>::Compressor (std::shared_ptr<SpecWrapper> specToUse)
    : SpecListener (std::move (specToUse), "Compressor")
{
    Compressor::specChanged();
}

template <typename T>
double Compressor<T>::coefficientFor (double ms, double samplesPerMs) noexcept
{
    return core::dsp::decibels::timeToCoefficient (ms, samplesPerMs);
}

template <typename T>
void Compressor<T>::specChanged()
{
    const auto& s = getSpec();
    work.setSize (2, s.maxBlockSize);
    work.clear();

    if (std::isnan (releaseMs))
    {
        releaseCoef = coefficientFor (releaseMs, s.samplesPerMs);
        releaseCoefInv = 1.0 - releaseCoef;
    }
    if (std::isnan (attackMs))
    {
        attackCoef = coefficientFor (attackMs, s.samplesPerMs);
        attackCoefInv = 1.0 - attackCoef;
    }

    deriveSlope();
    envelope.fill (T (0));
}

template <typename T>
void Compressor<T>::setReleaseMs (double ms) noexcept
{
    if (ms == releaseMs)
        return;
    // NaN never equals the stored time, so it gets past the check above and ends with a
    // coefficient of 0, which makes the envelope follow the gain at once.
    releaseMs = ms;
    releaseCoef = coefficientFor (ms, getSpec().samplesPerMs);
    releaseCoefInv = 1.0 - releaseCoef;
}

template <typename T>
void Compressor<T>::setAttackMs (double ms) noexcept
{
    if (ms == attackMs)
        return;
    attackMs = ms;
    attackCoef = coefficientFor (ms, getSpec().samplesPerMs);
    attackCoefInv = 1.0 - attackCoef;
}

template <typename T>
void Compressor<T>::setKnee (double dB) noexcept
{
    kneeDb = dB;
    // A width of 0 makes this infinite, but for any level that is a number `process` then takes
    // one of its two straight branches and never uses it.
    invKnee = 1.0 / dB;
    halfKnee = dB / 2.0;
}

template <typename T>
void Compressor<T>::setRatio (double r) noexcept
{
    ratio = r;
    deriveSlope();
}

template <typename T>
void Compressor<T>::deriveSlope() noexcept
{
    ratio = std::max (ratio, 0.0);
    // A ratio of 4 gives -0.75, so a level 8 dB over the threshold asks for -6 dB.
    slope = ratio == 0.0 ? -1.0 : 1.0 / ratio - 1.0;
}

template <typename T>
void Compressor<T>::process (const core::dsp::DspBuffer& target, const core::dsp::DspBuffer& detector) noexcept
{
    const int channels = std::min ({ target.getNumChannels(), detector.getNumChannels(), work.getNumChannels(), 2 });
    // `work` bounds the length too, so target samples beyond its size stay as they are.
    const int n = std::min ({ target.getNumSamples(), detector.getNumSamples(), work.getNumSamples() });
    if (channels <= 0 || n <= 0)
        return;

    const auto floor = static_cast<float> (floorDb);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* in = detector.getReadPointer (ch);
        float* w = work.getWritePointer (ch);
        std::copy_n (in, n, w);

        auto envelopeDb = envelope[static_cast<std::size_t> (ch)];
        for (int i = 0; i < n; ++i)
        {
            const float level = 20.0f * std::log10 (std::max (std::abs (w[i]), 1.0e-6f));
            const double over = static_cast<double> (level) - threshold;
            double gain = 0.0;
            // The quadratic meets both straight parts: with slope -1 and a 0.5 dB knee it gives 0
            // at -0.25 dB, -0.0625 at 0 dB and -0.25 at 0.25 dB, which is slope times `over`.
            if (over <= -halfKnee)
                gain = 0.0;
            else if (over > halfKnee)
                gain = slope * over;
            else
                gain = slope * 0.5 * (over + halfKnee) * (over + halfKnee) * invKnee;

            // Gains are in dB, so a larger value means less reduction: going from -6 towards -2
            // uses the release time, from -2 towards -6 the attack.
            if (gain > static_cast<double> (envelopeDb))
                envelopeDb = static_cast<T> (gain * releaseCoefInv + static_cast<double> (envelopeDb) * releaseCoef);
            else
                envelopeDb = static_cast<T> (gain * attackCoefInv + static_cast<double> (envelopeDb) * attackCoef);
            w[i] = static_cast<float> (envelopeDb);
        }
        envelope[static_cast<std::size_t> (ch)] = envelopeDb;

        for (int i = 0; i < n; ++i)
            w[i] = std::pow (10.0f, 0.05f * std::min (std::max (w[i], floor), 0.0f));
    }

    const auto gains = work.getChannelRange (0, channels).getSubRange (0, n);
    target.getChannelRange (0, channels).getSubRange (0, n).setToProduct (target.getChannelRange (0, channels).getSubRange (0, n), gains);
}

// The header declares this instantiation extern, so it has to be emitted here; another sample type
// would need its own line.
template class Compressor<float>;
} // namespace tessel2_legacy_core::dsp
