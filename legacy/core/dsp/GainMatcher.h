#pragma once

#include "legacy/core/SpecListener.h"
#include "legacy/core/dsp/NewtonRootMean.h"

#include <memory>
#include <vector>

namespace tessel2_legacy_core::dsp
{
/** The per-channel level estimators of the first edition's gain-matching convolver: for every
    channel one of the input and one of the convolved signal. Registered as "GainMatcher". Built
    on the thread that builds the chain. */
template <typename T>
class GainMatcher : public SpecListener
{
public:
    GainMatcher (const std::shared_ptr<SpecWrapper>& specToUse, int channels)
        : SpecListener (specToUse, "GainMatcher"), numChannels (channels)
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            inputEstimators.push_back (std::make_unique<NewtonRootMean<T>> (specToUse));
            outputEstimators.push_back (std::make_unique<NewtonRootMean<T>> (specToUse));
        }
    }

    int numChannels;
    std::vector<std::unique_ptr<NewtonRootMean<T>>> inputEstimators;
    std::vector<std::unique_ptr<NewtonRootMean<T>>> outputEstimators;
};
} // namespace tessel2_legacy_core::dsp
