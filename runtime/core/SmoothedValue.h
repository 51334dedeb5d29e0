#pragma once

#include "runtime/core/LinearRampGain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>

namespace soda
{
namespace ValueSmoothingTypes
{
/** Moves to a new target in equal steps. */
struct Linear
{
};
} // namespace ValueSmoothingTypes

template <typename T, typename SmoothingType = ValueSmoothingTypes::Linear>
class SmoothedValue;

/** A value that ramps linearly to each new target over `stepsToTarget` steps (for gain ramps,
    usually a number of samples). It belongs to one thread, usually the audio thread: nothing here
    allocates, locks or synchronises. A new target during a ramp restarts the ramp from the current
    value with the full length; a target equal to the current one (within the type's precision)
    starts nothing; with fewer than one step the value jumps. */
template <typename T>
class SmoothedValue<T, ValueSmoothingTypes::Linear>
{
    static_assert (std::is_floating_point_v<T>);

public:
    constexpr SmoothedValue() noexcept = default;
    constexpr explicit SmoothedValue (T initialValue) noexcept
        : currentValue (initialValue), target (initialValue)
    {
    }

    void setTargetValue (T newValue) noexcept
    {
        if (sameValue (newValue, target))
            return;

        if (stepsToTarget < 1)
        {
            currentValue = newValue;
            target = newValue;
            countdown = 0;
            return;
        }

        target = newValue;
        countdown = stepsToTarget;
        step = (target - currentValue) / static_cast<T> (stepsToTarget);
    }

    /** Jumps to the value at once, ending any ramp. */
    void setCurrentAndTargetValue (T newValue) noexcept
    {
        currentValue = newValue;
        target = newValue;
        step = 0;
        countdown = 0;
    }

    /** Takes one step and returns the value reached; the last step lands exactly on the target. */
    T getNextValue() noexcept
    {
        if (countdown <= 0)
            return target;
        --countdown;
        currentValue = countdown == 0 ? target : currentValue + step;
        return currentValue;
    }

    /** Multiplies every channel by the ramp, one step per sample position (the same value for
        every channel at one position); when not ramping, every sample by the target. */
    void applyGain (std::span<T* const> channels, std::size_t numSamples) noexcept
    {
        applyLinearRampGain ([&] (int c) { return channels[static_cast<std::size_t> (c)]; },
                             static_cast<int> (channels.size()), numSamples, currentValue, target, step, countdown);
    }

    [[nodiscard]] bool isSmoothing() const noexcept { return countdown > 0; }
    void setStepsToTarget (int steps) noexcept { stepsToTarget = steps; }
    [[nodiscard]] int getStepsToTarget() const noexcept { return stepsToTarget; }

    [[nodiscard]] T getCurrentValue() const noexcept { return currentValue; }
    [[nodiscard]] T getTargetValue() const noexcept { return target; }
    [[nodiscard]] T getStep() const noexcept { return step; }
    [[nodiscard]] int getCountdown() const noexcept { return countdown; }

    /** The equality that decides whether a new target starts a ramp (see isSameRampTarget). */
    [[nodiscard]] static bool sameValue (T a, T b) noexcept { return isSameRampTarget (a, b); }

private:
    T currentValue {};
    T target {};
    T step {};
    int countdown = 0;
    int stepsToTarget = 0;
};
} // namespace soda
