#pragma once

#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/SpecWrapper.h"
#include "runtime/core/SmoothedValue.h"

#include <memory>

namespace core::dsp
{
/** A linear ramp of `rampMilliseconds` whose length follows the spec's rate: a spec change
    re-derives the length and ends a running ramp at its target. The gain-matched convolver's mix
    amount. Audio thread for the steps; `specChanged` on prepare paths. */
template <typename T>
class SavePointSmoother : public soda::SmoothedValue<T, soda::ValueSmoothingTypes::Linear>, public core::SpecListener
{
public:
    explicit SavePointSmoother (std::shared_ptr<core::SpecWrapper> spec, T initialValue = T (0))
        : soda::SmoothedValue<T, soda::ValueSmoothingTypes::Linear> (initialValue),
          core::SpecListener (std::move (spec), "savepointsmoother")
    {
        SavePointSmoother::specChanged();
    }

    void specChanged() override
    {
        const double samplesPerMillisecond = spec != nullptr ? spec->samplesPerMillisecond : 0.0;
        this->setStepsToTarget (core::SmoothValue::rampLengthInSamples (rampMilliseconds * samplesPerMillisecond));
        this->setCurrentAndTargetValue (this->getTargetValue());
    }

    float rampMilliseconds = 10.0f;
};
} // namespace core::dsp
