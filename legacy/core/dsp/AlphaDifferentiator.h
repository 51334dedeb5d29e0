#pragma once

#include "legacy/core/SpecListener.h"

namespace tessel2_legacy_core::dsp
{
/** The alpha-transform differentiator of the first edition's tape model: d[n] = (1 + alpha) / T
    (x[n] - x[n-1]) - alpha d[n-1] (alpha 1 is the bilinear transform, 0 backward Euler).
    Registered as "AlphaDiff"; ticks on the audio thread. */
template <typename T>
class AlphaDifferentiator : public SpecListener
{
public:
    AlphaDifferentiator (std::shared_ptr<SpecWrapper> specToUse, T alphaToUse)
        : SpecListener (std::move (specToUse), "AlphaDiff"), alpha (alphaToUse)
    {
        AlphaDifferentiator::specChanged();
    }

    void specChanged() override
    {
        period = T (1) / static_cast<T> (getSpec().sampleRate);
        gain = (alpha + T (1)) / period;
        xPrev = T (0);
        dPrev = T (0);
    }

    [[nodiscard]] T tick (T x) noexcept
    {
        const T d = gain * (x - xPrev) - alpha * dPrev;
        xPrev = x;
        dPrev = d;
        return d;
    }

    T alpha;
    T period {};
    T gain {};
    T xPrev {};
    T dPrev {};
};
} // namespace tessel2_legacy_core::dsp
