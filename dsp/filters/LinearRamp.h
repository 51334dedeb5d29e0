#pragma once

#include "dsp/filters/DspBuffer.h"

#include <concepts>

namespace core::dsp
{
/** Where a linear gain ramp stands after it was applied to a block. */
struct LinearRampPosition
{
    int countdown = 0;
    float value = 0.0f;
};

/** A linear ramp record: the value now, the value the ramp ends on, the increment per sample
    and the samples left (0: not ramping). The runtime library's linear smoothed value and the
    smoothers of this folder have this shape. */
template <typename Ramp>
concept LinearRampRecord = requires (Ramp& ramp) {
    { ramp.currentValue } -> std::convertible_to<float>;
    { ramp.target } -> std::convertible_to<float>;
    { ramp.step } -> std::convertible_to<float>;
    { ramp.countdown } -> std::convertible_to<int>;
};

/** True when a new ramp target `value` counts as the stored `target`: within the smallest normal
    float, or within float epsilon of the larger magnitude; non-finite values only when identical.
    A target that compares equal starts no ramp. */
[[nodiscard]] bool isSameRampTarget (float target, float value) noexcept;

/** Multiplies a view in place by a linear ramp, advancing the ramp one step per sample index.
    Not ramping (countdown below 1): every sample is multiplied by the target. Ramping: for each
    sample index in order the countdown drops by one and the value becomes the target on the last
    step, else value + step; every channel's sample at that index is multiplied by the new value,
    and once the ramp has ended the rest of the block is multiplied by the target. An empty view
    changes nothing. Returns the countdown and the last value applied.

    Audio thread; no allocation. */
LinearRampPosition applyGain (float& currentValue, float target, float step, int& countdown,
                              const DspBuffer& view) noexcept;

/** `applyGain` on a ramp record such as the runtime library's linear smoothed value. */
template <LinearRampRecord Ramp>
LinearRampPosition applyGain (Ramp& ramp, const DspBuffer& view) noexcept
{
    return applyGain (ramp.currentValue, ramp.target, ramp.step, ramp.countdown, view);
}
} // namespace core::dsp
