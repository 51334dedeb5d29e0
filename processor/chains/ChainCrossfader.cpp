/*
 * Turns warm-up and crossfade times into sample counts and sizes two buffers for the current spec.
 * The constructor does this once, and each later spec change repeats it and requests a reset. A
 * hard switch withdraws that request.
 */
#include "processor/chains/ChainCrossfader.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
// NaN, infinite and negative times become 0.
double validTime (double seconds) noexcept { return std::isfinite (seconds) && seconds > 0.0 ? seconds : 0.0; }

int samplesFor (double seconds, double rate) noexcept
{
    const double samples = std::round (seconds * rate);
    return std::isfinite (samples) ? static_cast<int> (std::clamp (samples, 0.0, 1.0e9)) : 0;
}
} // namespace

ProvisionalChainCrossfader::ProvisionalChainCrossfader (std::shared_ptr<core::SpecWrapper> specToUse,
                                                        double warmUpSeconds, double crossfadeSeconds)
    : core::SpecListener (std::move (specToUse), ""),
      warmUpTime (validTime (warmUpSeconds)),
      crossfadeTime (validTime (crossfadeSeconds))
{
    // The qualified name makes it plain that no override in a derived class runs during
    // construction.
    ProvisionalChainCrossfader::specChanged();
}

void ProvisionalChainCrossfader::specChanged()
{
    const double rate = spec->sampleRate;
    warmUpLength = samplesFor (warmUpTime, rate);
    // Rounds down, unlike the warm-up: 0.125 s at 44100 Hz is 5512.5, giving 5512 here but 5513
    // there.
    crossfadeLength = static_cast<int> (std::floor (std::clamp (crossfadeTime * rate, 0.0, 1.0e9)));
    const int channels = std::max (1, spec->numChannels);
    const int samples = std::max (1, spec->maxBlockSize);
    for (auto* buffer : { &bufferA, &bufferB })
    {
        buffer->setSize (channels, samples, false, true, false);
        buffer->clear();
    }
    needsReset = true;
}

void ProvisionalChainCrossfader::hardSwitch (int configuration) noexcept
{
    current = configuration;
    needsReset = false;
}

void ProvisionalChainCrossfader::setOnChange (std::function<void()> callback)
{
    // Calling an empty std::function throws, so an empty callback becomes one that does nothing.
    onChange = callback ? std::move (callback) : std::function<void()> ([] {});
}
} // namespace Tessel2
