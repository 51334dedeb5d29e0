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
    slope = ratio == 0.0 ? -1.0 : 1.0 / ratio - 1.0;
}

template class Compressor<float>;
} // namespace tessel2_legacy_core::dsp
