#pragma once

#include "dsp/filters/SpecListener.h"
#include "dsp/filters/SpecWrapper.h"

#include <cmath>
#include <memory>

namespace core::dsp
{
/** Follows the square root of a signal's mean absolute value: each sample takes one Newton step
    toward sqrt(|x|), e += c (|x| / e - e), with c = (1 - e^(-1 / (tau fs))) / 2 (the half is
    Newton's), so e^2 tracks the mean absolute value with the time constant tau (50 ms). The
    estimate stays within [0.001, 1], so e^2 stays within [1e-6, 1] and ratios of two estimates
    stay bounded. Audio thread for the steps; `specChanged` on prepare paths. */
template <typename T>
class NewtonRootMean : public core::SpecListener
{
public:
    explicit NewtonRootMean (std::shared_ptr<core::SpecWrapper> spec)
        : core::SpecListener (std::move (spec), "GainMatcher")
    {
        NewtonRootMean::specChanged();
    }

    /** Restarts at 1 and re-derives the coefficient (a rate of 0 or less counts as 44.1 kHz). */
    void specChanged() override
    {
        double rate = spec != nullptr ? spec->sampleRate : 0.0;
        if (! (rate > 0.0) || ! std::isfinite (rate))
            rate = 44100.0;
        estimate = T (1);
        coefficient = coefficientFor (timeConstant, rate);
    }

    /** One sample; returns the new estimate. A non-finite sample cannot stick: the clamp maps a
        NaN estimate to the floor. */
    T step (T x) noexcept
    {
        estimate = nextEstimate (estimate, coefficient, x);
        return estimate;
    }

    /** The step's coefficient, (1 - e^(-1 / (tau fs))) / 2, for a positive finite rate. */
    [[nodiscard]] static T coefficientFor (T tau, double rate) noexcept
    {
        return static_cast<T> (0.5 * (1.0 - std::exp (-1.0 / (static_cast<double> (tau) * rate))));
    }

    /** One Newton step from `current` toward sqrt(|x|), clamped to [0.001, 1]. */
    [[nodiscard]] static T nextEstimate (T current, T c, T x) noexcept
    {
        const T next = current + c * (std::abs (x) / current - current);
        return std::fmin (std::fmax (next, T (0.001)), T (1));
    }

    T estimate = T (1);
    T coefficient = T (0);
    T timeConstant = T (0.05);
};
} // namespace core::dsp
