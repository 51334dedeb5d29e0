#pragma once

#include "dsp/filters/SpecListener.h"
#include "dsp/resampling/convolution/NewtonRootMean.h"

#include <memory>
#include <vector>

namespace core::dsp
{
/** The per-channel level estimators of the gain-matched convolver: one for the dry signal and
    one for the convolved signal of every channel. Built on prepare paths; stepped on the audio
    thread. */
template <typename T>
class GainMatcher : public core::SpecListener
{
public:
    GainMatcher (std::shared_ptr<core::SpecWrapper> spec, int channels)
        : core::SpecListener (spec, "GainMatcher"), numChannels (channels)
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            inputEstimators.push_back (std::make_unique<NewtonRootMean<T>> (spec));
            outputEstimators.push_back (std::make_unique<NewtonRootMean<T>> (spec));
        }
    }

    ~GainMatcher() override
    {
        // Each vector last first.
        while (! inputEstimators.empty())
            inputEstimators.pop_back();
        while (! outputEstimators.empty())
            outputEstimators.pop_back();
    }

    int numChannels;
    std::vector<std::unique_ptr<NewtonRootMean<T>>> inputEstimators;
    std::vector<std::unique_ptr<NewtonRootMean<T>>> outputEstimators;
};
} // namespace core::dsp
