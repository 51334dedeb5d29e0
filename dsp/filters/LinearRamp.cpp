/*
 * Adapts the ramp declarations to the runtime library, handing it channel pointers through a
 * callback and packing the outcome as a position.
 */
#include "dsp/filters/LinearRamp.h"

#include "runtime/core/LinearRampGain.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::dsp
{
bool isSameRampTarget (float target, float value) noexcept
{
    return soda::isSameRampTarget (target, value);
}

LinearRampPosition applyGain (float& currentValue, float target, float step, int& countdown,
                              const DspBuffer& view) noexcept
{
    if (! view.isEmpty())
        soda::applyLinearRampGain ([&] (int c) { return view.getWritePointer (c); }, view.getNumChannels(),
                                   static_cast<std::size_t> (view.getNumSamples()), currentValue, target, step, countdown);
    // Reads both references after the call has advanced them; with no steps left, the last factor
    // applied is the target.
    return { countdown, countdown < 1 ? target : currentValue };
}
} // namespace core::dsp
