/*
 * Removes a constant offset from one channel by feeding back a little less than the whole previous
 * output, with state carried from block to block.
 */
#include "dsp/dynamics/utility/DCFilter.h"

#include "dsp/filters/SpecWrapper.h"

#include <cmath>

namespace core::dsp
{
DCFilter::DCFilter (std::shared_ptr<core::SpecWrapper> specToUse)
    : core::SpecListener (std::move (specToUse), "DC")
{
    DCFilter::specChanged();
}

DCFilter::~DCFilter() = default;

void DCFilter::specChanged()
{
    const double rate = std::isfinite (spec->sampleRate) && spec->sampleRate > 0.0 ? spec->sampleRate : 44100.0;
    // At 44100 Hz this is 1 - 1/3950, about 0.99975; at 88200 Hz it is 1 - 1/7900, so the decay
    // lasts as long in seconds.
    coefficient = static_cast<float> (1.0 - 44100.0 / (timeConstant * rate));
    reset();
}

void DCFilter::reset() noexcept
{
    previousInput = 0.0f;
    previousOutput = 0.0f;
}

void DCFilter::process (std::span<float> samples) noexcept
{
    for (auto& x : samples)
        x = processSample (x);
    // A decaying tail would otherwise end in denormals once the input falls silent.
    if (std::abs (previousOutput) < 1.0e-30f)
        previousOutput = 0.0f;
}
} // namespace core::dsp
