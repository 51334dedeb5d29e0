/*
 * Derives the DC blocker's coefficient from the rate.
 */
#include "legacy/core/dsp/DCFilter.h"

namespace tessel2_legacy_core::dsp
{
DCFilter::DCFilter (std::shared_ptr<SpecWrapper> specToUse)
    : SpecListener (std::move (specToUse), "DC")
{
    DCFilter::specChanged();
}

void DCFilter::specChanged()
{
    x1 = 0.0f;
    y1 = 0.0f;
    // At 44.1 kHz this is 1 - 1 / 3950, about 0.99975.
    c = static_cast<float> (1.0 + 1.0 / (getSpec().sampleRate * -reference / 44100.0));
}
} // namespace tessel2_legacy_core::dsp
