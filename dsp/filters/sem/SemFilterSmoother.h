#pragma once

#include <cmath>
#include <cstdint>

namespace core
{
/** One linear parameter ramp of the SemFilter. The first value after construction or after a
    spec change is taken at once; later ones ramp from the current value over `steps` samples
    (the ramp time times the sample rate). A value that is not finite is ignored, so a ramp never
    heads for a NaN. Plain record, audio thread only. */
struct SemFilterSmoother
{
    bool initialised = false;
    double seconds = 0.0;
    float current = 0.0f;
    float target = 0.0f;
    float delta = 0.0f;
    std::int32_t counter = 0; ///< samples left in the running ramp
    std::int32_t steps = 0;   ///< ramp length in samples

    [[nodiscard]] bool isRamping() const noexcept { return initialised && counter >= 1; }

    /** Equal within single-precision rounding (exactly equal when either is not finite). */
    [[nodiscard]] static bool approximatelyEqual (const float a, const float b) noexcept
    {
        if (! std::isfinite (a) || ! std::isfinite (b))
            return a == b;
        const float d = std::fabs (a - b);
        return d <= 1.1754944e-38f || d <= std::fmax (std::fabs (a), std::fabs (b)) * 1.1920929e-7f;
    }

    /** Takes the value at once, running ramp or not, and marks the ramp as set. */
    void jumpTo (const float value) noexcept
    {
        current = target = value;
        counter = 0;
        initialised = true;
    }

    void setValue (const float value) noexcept
    {
        if (! std::isfinite (value))
            return;
        if (! initialised || steps <= 0)
        {
            current = target = value;
            counter = 0;
            initialised = true;
            return;
        }
        if (approximatelyEqual (value, target))
            return;
        target = value;
        counter = steps;
        delta = (value - current) / static_cast<float> (steps);
    }

    /** One sample of the running ramp; its last step lands on the target exactly. */
    void advance() noexcept
    {
        if (counter < 1)
            return;
        --counter;
        current = counter == 0 ? target : current + delta;
    }

    /** What a spec change does: forget the first-value rule, re-derive the length, end the ramp. */
    void restart (const std::int64_t rate) noexcept
    {
        initialised = false;
        const double length = std::floor (seconds * static_cast<double> (rate < 2 ? 1 : rate));
        steps = length >= 1.0 && length < 2147483647.0 ? static_cast<std::int32_t> (length) : (length >= 1.0 ? 2147483647 : 0);
        current = target;
        counter = 0;
    }
};
} // namespace core
