#include "processor/chains/ChainCrossfader.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
ProvisionalChainCrossfader::ProvisionalChainCrossfader (std::shared_ptr<core::SpecWrapper> specToUse, double preRollSeconds)
    : core::SpecListener (std::move (specToUse), "FullBlockChainCrossfader"),
      preRollTime (preRollSeconds)
{
    ProvisionalChainCrossfader::specChanged();
}

void ProvisionalChainCrossfader::specChanged()
{
    const double rate = spec != nullptr ? spec->sampleRate : 44100.0;
    reinitialise = true;
    state = 0;
    preRoll = std::max<std::int64_t> (0, static_cast<std::int64_t> (std::round (preRollTime * rate)));
    preRollLeft = preRoll;
    fed = 0;
    fadeLength = static_cast<std::int64_t> (std::floor (fadeTime * rate));
    gain = gainTarget = 1.0f;
    gainLeft = 0;
    const int channels = spec != nullptr ? std::max (1, spec->numChannels) : 1;
    const int samples = spec != nullptr ? std::max (1, spec->maxBlockSize) : 1;
    for (auto* buffer : { &scratchA, &scratchB })
    {
        buffer->setSize (channels, samples, false, true, false);
        buffer->clear();
    }
}

void ProvisionalChainCrossfader::notifyChange() const
{
    if (onChange)
        onChange();
}

void putCrossfaderAtRest (ChainCrossfader& crossfader, std::int32_t factor) noexcept
{
    crossfader.current = crossfader.target = crossfader.next = factor;
    crossfader.preRollLeft = 0;
    crossfader.fed = 0;
    crossfader.gainLeft = 0;
    crossfader.gainStep = 0.0f;
    crossfader.gain = crossfader.gainTarget = 1.0f;
    crossfader.state = 0;
}
} // namespace Tessel2
