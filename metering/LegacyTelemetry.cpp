#include "metering/LegacyTelemetry.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
int lookBackSamples (double rate)
{
    const double samples = std::ceil (2.0 * rate);
    return std::isfinite (samples) ? static_cast<int> (std::clamp (samples, 2.0, static_cast<double> (1 << 24))) : 2;
}
} // namespace

LegacyTelemetry::LegacyTelemetry (std::shared_ptr<core::SpecWrapper> specToKeep)
    : spec (std::move (specToKeep))
{
    lookBack.setMaximumDelayInSamples (static_cast<int> (std::lround (2.0 * spec->sampleRate)));
    (void) lookBack.prepare (std::max (1, spec->numChannels));
    capture.setSize (std::max (1, spec->numChannels), std::max (1, spec->maxBlockSize));
    reset();
}

void LegacyTelemetry::prepare()
{
    capture.setSize (std::max (1, spec->numChannels), std::max (1, spec->maxBlockSize));
    lookBack.setMaximumDelayInSamples (lookBackSamples (spec->sampleRate));
    (void) lookBack.prepare (std::max (1, spec->numChannels));
}

void LegacyTelemetry::reset() noexcept
{
    capture.clear();
    publishedInputLevelDb = publishedOutputLevelDb = levelFloorDb;
    publishedLoudness = loudnessFloorDb;
    chainFields = {};
}
} // namespace Tessel2
