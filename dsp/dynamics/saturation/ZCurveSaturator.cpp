#include "dsp/dynamics/saturation/ZCurveSaturator.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::dsp
{
namespace
{
    constexpr float widthTolerance = 1.0e-9f;

    /** max(1, ms x samples per ms rounded half away from zero), for any rate the spec holds. */
    int rampLength (const float ms, const double samplesPerMs) noexcept
    {
        const double samples = static_cast<double> (ms) * samplesPerMs;
        if (! (samples >= 1.0)) // NaN too
            return 1;
        if (samples >= static_cast<double> (std::numeric_limits<int>::max()))
            return std::numeric_limits<int>::max();
        return std::max (1, static_cast<int> (std::lround (samples)));
    }
} // namespace

ZCurveSaturator::ZCurveSaturator (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), "TesselZCurveSaturator")
{
    ZCurveSaturator::specChanged();
}

void ZCurveSaturator::specChanged()
{
    amount.setStepsToTarget (rampLength (rampTime, spec != nullptr ? spec->samplesPerMillisecond : 0.0));
    amount.setCurrentAndTargetValue (amount.getTargetValue());
    refreshConstants (amount.getTargetValue());
}

void ZCurveSaturator::refreshConstants (const float amountValue) noexcept
{
    // A NaN amount compares as no change, so the curve keeps its last good constants.
    const float width = std::clamp (amountValue, 0.0f, 1.0f);
    if (! (std::abs (c - width) > widthTolerance))
        return;
    c = width;
    cPlusOne = width + 1.0f;
    const float open = 1.0f - width;
    normaliser = 1.0f / std::max (1.0e-6f, 1.0f - open * open * open / 3.0f);
    ceiling = (width + 2.0f / 3.0f) * normaliser;
}

void ZCurveSaturator::process (float* const samples, const int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        advance();
        samples[i] = processSample (samples[i]);
    }
}
} // namespace core::dsp
