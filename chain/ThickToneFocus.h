#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/crossover/ModernSimpleAllpassThreeWayCrossover.h"

namespace Tessel2
{
/** [audio thread] The Thick stage's band focus: splits `view` (1 or 2 channels, a sub-block of
    at most 32 samples) with the crossover tuned to (lowHz, highHz) and, when blend > 0, moves it
    towards the mid band in place: view = (1 - blend) view + blend mid. With blend <= 0 the view
    is left as it is and the split only keeps the filter states current. The crossover limits and
    designs the frequencies itself, and only when they change. */
void thickToneFocus (core::dsp::ModernSimpleAllpassThreeWayCrossover<2>& crossover, const core::dsp::DspBuffer& view,
                     float lowHz, float highHz, float blend) noexcept;
} // namespace Tessel2
