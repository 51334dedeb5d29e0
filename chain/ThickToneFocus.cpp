/*
 * Hands the band focus to the crossover, widening its floats to double and discarding the result
 * of split.
 */
#include "chain/ThickToneFocus.h"

namespace Tessel2
{
void thickToneFocus (core::dsp::ModernSimpleAllpassThreeWayCrossover<2>& crossover, const core::dsp::DspBuffer& view,
                     float lowHz, float highHz, float blend) noexcept
{
    static_cast<void> (crossover.split (view, static_cast<double> (lowHz), static_cast<double> (highHz), static_cast<double> (blend)));
}
} // namespace Tessel2
