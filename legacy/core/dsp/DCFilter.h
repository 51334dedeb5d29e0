#pragma once

#include "legacy/core/SpecListener.h"

namespace tessel2_legacy_core::dsp
{
/** First-order DC blocker of the first edition, (1 - z^-1) / (1 - c z^-1), with a time constant of
    3950 samples at 44.1 kHz and the same time at other rates. It computes what the normal chain's
    DC filter computes, sample for sample. Registered as "DC"; ticks on the audio thread. */
class DCFilter : public SpecListener
{
public:
    explicit DCFilter (std::shared_ptr<SpecWrapper> spec);

    /** Clears the state and recomputes c. */
    void specChanged() override;

    [[nodiscard]] float tick (float x) noexcept
    {
        const float y = c * y1 + (x - x1);
        x1 = x;
        y1 = y;
        return y;
    }

    double reference = 3950.0;
    float c = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
};
} // namespace tessel2_legacy_core::dsp
