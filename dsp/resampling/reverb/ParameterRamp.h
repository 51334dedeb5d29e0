#pragma once

#include "runtime/core/SmoothedValue.h"

namespace core::dsp::reverb
{
/** A plate reverb parameter's linear ramp: the value now, the target, the step, the samples left
    and the ramp length (100 ms at the rate it runs at). A new target that equals the stored one
    within float precision starts nothing; with a length below 1 the value jumps. */
using ParameterRamp = soda::SmoothedValue<float>;
} // namespace core::dsp::reverb
