#include "legacy/core/SpecWrapper.h"

#include "legacy/core/SpecListener.h"
#include "legacy/core/dsp/BufferPoolCollection.h"

#include <cmath>

namespace tessel2_legacy_core
{
SpecWrapper::SpecWrapper() noexcept
{
    deriveValues();
}

SpecWrapper::~SpecWrapper()
{
    // The pools are listeners of this spec and unregister while it is still whole.
    pools.reset();
}

void SpecWrapper::deriveValues() noexcept
{
    nyquist = sampleRate / 2.0;
    invSampleRate = 1.0 / sampleRate;
    twoOverSampleRate = 2.0 / sampleRate;
    samplesPerMs = sampleRate * 0.001;
}

void SpecWrapper::update (double newSampleRate, int newMaxBlockSize, int newNumChannels)
{
    if (! (std::isfinite (newSampleRate) && newSampleRate > 0.0))
        newSampleRate = 44100.0;

    const bool changed = newSampleRate != sampleRate || newMaxBlockSize != maxBlockSize || newNumChannels != numChannels;
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    numChannels = newNumChannels;
    deriveValues();

    if (! changed)
        return;

    struct ClearOnExit
    {
        std::atomic<bool>& flag;
        ~ClearOnExit() { flag.exchange (false); }
    };

    updating.exchange (true);
    const ClearOnExit clear { updating };
    // By index: a listener may be appended while the list is being walked.
    for (std::size_t i = 0; i < listeners.size(); ++i)
        listeners[i]->specChanged();
}
} // namespace tessel2_legacy_core
