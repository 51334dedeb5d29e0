/*
 * Computes the coefficients g, c1 and c2 that processSample reads, from cutoff, Q, gain and type.
 * g and k come first, and updateC1C2 must follow any change to either, since all three belong to
 * one solution of the filter equations.
 */
#include "dsp/filters/svf/SVFilter.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp
{
namespace
{
    // Just below pi / 2: tan stays positive and finite, so the section stays stable up to Nyquist.
    constexpr double maximumHalfAngle = 1.5707959;

    double guardedQ (const double q) noexcept
    {
        return q > 1.0e-6 ? q : 1.0e-6; // NaN too
    }

    // gainFactor is 0 until setGain first runs, and counts as unity here.
    double usableGainFactor (const double a) noexcept
    {
        return std::isfinite (a) && a > 0.0 ? a : 1.0;
    }
} // namespace

SVFilter::SVFilter (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), "SVFilter")
{
    g = cutoffGain (cutoffHz);
    c1 = 1.0 / (g * (g + 1.0) + 1.0);
    c2 = (g + 1.0) * c1;
}

double SVFilter::rate() const noexcept
{
    const double r = spec != nullptr ? spec->sampleRate : 0.0;
    return std::isfinite (r) && r > 0.0 ? r : 44100.0;
}

double SVFilter::cutoffGain (double hz) const noexcept
{
    if (! std::isfinite (hz))
        hz = 1000.0;
    // At 44.1 kHz, 1000 Hz gives an angle of 0.0712 and g of about 0.0714; a negative cutoff gives
    // g = 0.
    const double halfAngle = std::clamp (std::numbers::pi * hz / rate(), 0.0, maximumHalfAngle);
    return std::tan (halfAngle);
}

void SVFilter::updateC1C2() noexcept
{
    // With g = 1 and k = 1 this gives c1 = 1/3 and c2 = 2/3.
    c1 = 1.0 / (g * (k + g) + 1.0);
    c2 = (k + g) * c1;
}

void SVFilter::specChanged()
{
    s1 = s2 = 0.0;
    g = cutoffGain (cutoffHz);
    const double a = usableGainFactor (gainFactor);
    if (type == 2)
        g *= std::sqrt (a);
    else if (type == 1)
        g /= std::sqrt (a);
    k = 1.0 / guardedQ (q);
    if (type == 4)
        k /= a;
    updateC1C2();
}

void SVFilter::setGain (const double gainDb) noexcept
{
    // gainSet lets a first call with 0 dB through, although lastGainDb already holds 0.
    if (gainSet && gainDb == lastGainDb)
        return;
    const double a = std::pow (10.0, gainDb * 0.025);
    lastGainDb = gainDb;
    gainSet = true;
    if (a != gainFactor)
        gainFactor = a;
}

void SVFilter::setQuality (const double newQ) noexcept
{
    q = newQ;
    k = 1.0 / guardedQ (newQ);
    updateC1C2();
}

void SVFilter::setCutoff (const double hz) noexcept
{
    if (hz == cutoffHz)
        return;
    cutoffHz = hz;
    g = cutoffGain (hz);
    updateC1C2();
}
} // namespace core::dsp
