#include "metering/Metering.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Tessel2
{
Metering::Metering (std::shared_ptr<core::SpecWrapper> specToUse)
    : core::SpecListener (std::move (specToUse), "Tessel2Metering")
{
    Metering::specChanged();
}

void Metering::specChanged()
{
    const int channels = std::clamp (spec->numChannels, 1, 2);
    channelPeaks.assign (static_cast<std::size_t> (channels), 0.0f);
    // The loudness meter measures at whole rates between 8 and 768 kHz only.
    try
    {
        loudness.prepareStereo (channels, std::max (1, spec->maxBlockSize), std::round (spec->sampleRate));
        loudnessUnavailable = false;
    }
    catch (const std::invalid_argument&)
    {
        loudnessUnavailable = true;
    }
    resetWindows();
    reset();
}

void Metering::resetWindows()
{
    windowSamples.clear();
    for (const double ms : windowMilliseconds)
    {
        const double samples = std::ceil (ms * 0.001 * spec->sampleRate);
        windowSamples.push_back (std::isfinite (samples)
                                     ? static_cast<std::int32_t> (std::clamp (samples, 1.0, static_cast<double> (maximumWindowSamples)))
                                     : 1);
    }
}

void Metering::reset() noexcept
{
    std::fill (channelPeaks.begin(), channelPeaks.end(), 0.0f);
    peak = 0.0f;
    hasData = false;
    loudness.reset();
}
} // namespace Tessel2
