#pragma once

#include "dsp/resampling/convolution/NewtonRootMean.h"
#include "legacy/core/SpecListener.h"

#include <cmath>
#include <memory>

namespace tessel2_legacy_core::dsp
{
/** The first edition's level estimator: follows the square root of a signal's mean magnitude with
    one Newton step per sample (the arithmetic of core::dsp::NewtonRootMean), so that its square
    tracks the mean magnitude with the time constant `tau` (50 ms). The estimate stays in
    [0.001, 1], which keeps the division safe on silence.

    Registered as "GainMatcher". `specChanged` on the thread that builds the chain and from the
    engine's reset; steps on the audio thread. */
template <typename T>
class NewtonRootMean : public SpecListener
{
    using Shared = core::dsp::NewtonRootMean<T>;

public:
    explicit NewtonRootMean (std::shared_ptr<SpecWrapper> specToUse) : SpecListener (std::move (specToUse), "GainMatcher")
    {
        NewtonRootMean::specChanged();
    }

    /** Restarts at 1 and derives the coefficient for the spec's rate (a rate that is not a
        positive finite number counts as 44.1 kHz). */
    void specChanged() override
    {
        double rate = getSpec().sampleRate;
        if (! (rate > 0.0) || ! std::isfinite (rate))
            rate = 44100.0;
        estimate = T (1);
        coefficient = Shared::coefficientFor (tau, rate);
    }

    /** [audio thread] One sample; returns the new estimate. */
    T tick (T x) noexcept
    {
        estimate = Shared::nextEstimate (estimate, coefficient, x);
        return estimate;
    }

    T estimate = T (1);
    T coefficient = T (0);
    T tau = T (0.05);
};

} // namespace tessel2_legacy_core::dsp
