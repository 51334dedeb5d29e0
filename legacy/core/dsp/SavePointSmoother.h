#pragma once

#include "dsp/filters/SmoothValue.h"
#include "legacy/core/SpecListener.h"
#include "runtime/core/SmoothedValue.h"

namespace tessel2_legacy_core::dsp
{
/** A linear parameter ramp of `rampMs` whose length follows the spec's rate, with a save point to
    which a stage can rewind the ramp (a stage that processes one block twice takes the same
    values both times). Registered as "savepointsmoother". Steps, save and restore run on the audio
    thread; `specChanged` on the prepare thread. */
template <typename T>
class SavePointSmoother : public soda::SmoothedValue<T, soda::ValueSmoothingTypes::Linear>, public SpecListener
{
    using Ramp = soda::SmoothedValue<T, soda::ValueSmoothingTypes::Linear>;

public:
    /** The value where the ramp starts (current = target). */
    explicit SavePointSmoother (std::shared_ptr<SpecWrapper> specToUse, T initialValue = T (0))
        : Ramp (initialValue), SpecListener (std::move (specToUse), "savepointsmoother")
    {
        SavePointSmoother::specChanged();
    }

    /** Ramp length = rampMs x samples per ms (truncated); a running ramp ends at its target. */
    void specChanged() override
    {
        this->setStepsToTarget (core::SmoothValue::rampLengthInSamples (rampMs * getSpec().samplesPerMs));
        this->setCurrentAndTargetValue (this->getTargetValue());
    }

    /** Copies the whole ramp (current, target, step, countdown, length) into the save point. */
    void save() noexcept { savePoint = static_cast<const Ramp&> (*this); }
    /** Puts the saved ramp back. */
    void restore() noexcept { static_cast<Ramp&> (*this) = savePoint; }

    /** Keeps {current, target} as they are at the start of a block, for a stage that reads them
        after it has stepped. */
    void takeBlockStart() noexcept { blockStart = { this->getCurrentValue(), this->getTargetValue() }; }

    struct Values
    {
        T current {}, target {};
    };

    Ramp savePoint;
    Values blockStart;
    double rampMs = 10.0;
};
} // namespace tessel2_legacy_core::dsp
