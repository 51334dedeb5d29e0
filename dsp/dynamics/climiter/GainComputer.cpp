/*
 * Derives the breakpoints and coefficients of the level curve from threshold, knee widths, span
 * and ratio. The setters here share one path: reject an unusable or unchanged value, store it,
 * then rebuild everything through recomputeCurve. The inline evaluation reads only derived values
 * and the slope, so it needs no divisions.
 */
#include "dsp/dynamics/climiter/GainComputer.h"

#include <cmath>

namespace core::dsp
{
template <typename SampleType, int NumChannels>
GainComputer<SampleType, NumChannels>::GainComputer (std::shared_ptr<core::SpecWrapper> specToUse)
    : core::SpecListener (std::move (specToUse), "GainComputer")
{
    // The member initialisers leave the breakpoints at 0, so the curve has to be derived once
    // before its first use.
    recomputeCurve();
}

template <typename SampleType, int NumChannels>
void GainComputer<SampleType, NumChannels>::recomputeCurve() noexcept
{
    inverseKneeWidth1 = kneeWidth1 > 0.0 ? 1.0 / kneeWidth1 : 0.0;
    halfKneeWidth1 = 0.5 * kneeWidth1;
    inverseKneeWidth2 = kneeWidth2 > 0.0 ? 1.0 / kneeWidth2 : 0.0;
    halfKneeWidth2 = 0.5 * kneeWidth2;

    // With the defaults (threshold 0, widths 0.5 and 24, span 3) the centre is 0.25 + 3 + 12 =
    // 15.25, so the knees cover -0.25 to 0.25 and 3.25 to 27.25.
    secondKneeCentre = threshold + halfKneeWidth1 + linearSpan + halfKneeWidth2;
    knee1Start = threshold - halfKneeWidth1;
    knee1End = threshold + halfKneeWidth1;
    knee2Start = secondKneeCentre - halfKneeWidth2;
    knee2End = secondKneeCentre + halfKneeWidth2;

    // A zero-width knee is never entered (its interval is empty), so its coefficient is moot.
    knee1Coefficient = 0.5 * slope * inverseKneeWidth1;
    // The opposite sign bends the line back to flat. With the defaults, at 27.25 the knee adds 24
    // * 24 / 48 = 12 to -27.25, which meets maximumChange at -15.25 without a jump.
    knee2Coefficient = -0.5 * slope * inverseKneeWidth2;

    maximumChange = slope * (secondKneeCentre - threshold);
    // A ratio of 1 gives slope 0 and no change at all; the reciprocal is then 0 instead of
    // infinite.
    inverseMaximumChange = maximumChange != 0.0 ? 1.0 / maximumChange : 0.0;
}

template <typename SampleType, int NumChannels>
void GainComputer<SampleType, NumChannels>::setThreshold (double thresholdDb) noexcept
{
    if (! std::isfinite (thresholdDb) || thresholdDb == threshold)
        return;
    threshold = thresholdDb;
    recomputeCurve();
}

template <typename SampleType, int NumChannels>
void GainComputer<SampleType, NumChannels>::setKneeWidth1 (double widthDb) noexcept
{
    if (! std::isfinite (widthDb) || widthDb < 0.0 || widthDb == kneeWidth1)
        return;
    kneeWidth1 = widthDb;
    recomputeCurve();
}

template <typename SampleType, int NumChannels>
void GainComputer<SampleType, NumChannels>::setKneeWidth2 (double widthDb) noexcept
{
    if (! std::isfinite (widthDb) || widthDb < 0.0 || widthDb == kneeWidth2)
        return;
    kneeWidth2 = widthDb;
    recomputeCurve();
}

template <typename SampleType, int NumChannels>
void GainComputer<SampleType, NumChannels>::setLinearSpan (double spanDb) noexcept
{
    if (! std::isfinite (spanDb) || spanDb < 0.0 || spanDb == linearSpan)
        return;
    linearSpan = spanDb;
    recomputeCurve();
}

template <typename SampleType, int NumChannels>
void GainComputer<SampleType, NumChannels>::setRatio (double newRatio) noexcept
{
    // 1/R - 1 is unusable for R <= 0 or NaN; an infinite R is the limiter's slope of -1.
    if (! (newRatio > 0.0) || newRatio == ratio)
        return;
    ratio = newRatio;
    // A ratio of 4 gives -0.75: each dB over the threshold is cut by 0.75 dB.
    slope = 1.0 / newRatio - 1.0;
    recomputeCurve();
}

template class GainComputer<float, 2>;
} // namespace core::dsp
