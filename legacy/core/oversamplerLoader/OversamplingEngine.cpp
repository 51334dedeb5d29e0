#include "legacy/core/oversamplerLoader/OversamplingEngine.h"

#include "dsp/resampling/oversampling/OversamplingEngine.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessel2_legacy_core::oversamplerLoader
{
OversamplingEngine::OversamplingEngine (const Options& options)
    : SpecListener (options.spec, "oversampler"),
      factorLog2 (std::min (options.factorLog2, largestFactorLog2)),
      mode (options.mode),
      quality (options.quality)
{
    if (factorLog2 == 0)
        mode = 0;
    if (mode == 0)
    {
        const int exponent = static_cast<int> (factorLog2);
        stereoOversampler = std::make_unique<core::dsp::Oversampler> (2, exponent, 1);
        monoOversampler = std::make_unique<core::dsp::Oversampler> (1, exponent, 1);
    }
    OversamplingEngine::specChanged();
    ready = true;
}

OversamplingEngine::~OversamplingEngine() = default;

void OversamplingEngine::specChanged()
{
    const auto& s = getSpec();
    if (mode == 2)
    {
        auto set = core::oversamplerLoader::makeResamplerSet (s.sampleRate, s.maxBlockSize, static_cast<std::int64_t> (factorLog2),
                                                              quality);
        for (int c = 0; c < 2; ++c)
        {
            upsamplers[c] = std::move (set.up[c]);
            downsamplers[c] = std::move (set.down[c]);
            upFifo[c] = std::move (set.fifos[c]);
            downFifo[c] = std::move (set.fifos[2 + c]);
        }
        doubleBuffer = std::move (set.work);
        oversampledBuffer = std::move (set.oversampledBuffer);
        outputView = core::dsp::DspBuffer();
        return;
    }
    if (mode == 0)
    {
        const int block = std::max (1, s.maxBlockSize);
        for (auto* oversampler : { stereoOversampler.get(), monoOversampler.get() })
        {
            oversampler->reset();
            oversampler->prepare (block);
        }
    }
}

void OversamplingEngine::reset() noexcept
{
    if (mode == 2)
    {
        for (int c = 0; c < 2; ++c)
        {
            if (upsamplers[c] != nullptr)
                upsamplers[c]->clear();
            if (downsamplers[c] != nullptr)
                downsamplers[c]->clear();
            upFifo[c].clear();
            downFifo[c].clear();
        }
        return;
    }
    if (mode == 0)
        for (auto* oversampler : { stereoOversampler.get(), monoOversampler.get() })
            oversampler->reset();
}

double OversamplingEngine::getUpsamplingLatency() const noexcept
{
    if (mode == 0)
        return stereoOversampler->getUpsamplingLatency();
    if (mode == 2 && upsamplers[0] != nullptr)
        return upsamplers[0]->getLatencyInInputSamples();
    return 0.0;
}

double OversamplingEngine::getDownsamplingLatency() const noexcept
{
    if (mode == 0)
        return stereoOversampler->getDownsamplingLatency();
    if (mode == 2 && downsamplers[0] != nullptr)
        return downsamplers[0]->getLatencyInOutputSamples();
    return 0.0;
}

int OversamplingEngine::getLatencyInSamples() const noexcept
{
    if (mode == 0)
        return stereoOversampler->getLatencyInSamples();
    if (mode == 2 && upsamplers[0] != nullptr && downsamplers[0] != nullptr)
        return static_cast<int> (std::lround (getUpsamplingLatency() + getDownsamplingLatency()));
    return 0;
}
} // namespace tessel2_legacy_core::oversamplerLoader
