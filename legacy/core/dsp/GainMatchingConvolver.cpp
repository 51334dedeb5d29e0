#include "legacy/core/dsp/GainMatchingConvolver.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessel2_legacy_core::dsp
{
namespace
{
constexpr double referenceRate = 44100.0;
constexpr double minimumBlockMs = 33.0;
} // namespace

GainMatchingConvolver::GainMatchingConvolver (std::shared_ptr<SpecWrapper> specToUse,
                                              std::unique_ptr<core::dsp::convolution_loading::LoaderThread>* loader, int channels)
    : SpecListener (specToUse, "GainMatchingConvolver"),
      numChannels (std::clamp (channels, 1, 2)),
      matcher (specToUse, numChannels),
      gainSmoother (specToUse, 0.0f)
{
    latencyDelay.setMaximumDelayInSamples (maximumLatencySamples);
    convolution = std::make_unique<core::dsp::Convolution> (loader);
    GainMatchingConvolver::specChanged();
    latencyAt44k = 0.0;
}

GainMatchingConvolver::~GainMatchingConvolver() = default;

int GainMatchingConvolver::convolutionBlockLength() const noexcept
{
    const auto& s = getSpec();
    const double block = std::max (static_cast<double> (s.maxBlockSize), minimumBlockMs * s.samplesPerMs);
    if (! std::isfinite (block))
        return std::max (1, s.maxBlockSize);
    return static_cast<int> (std::min (block, static_cast<double> (std::numeric_limits<int>::max())));
}

void GainMatchingConvolver::specChanged()
{
    const auto& s = getSpec();
    (void) latencyDelay.prepare (std::max (1, s.numChannels));
    double delay = latencyAt44k / referenceRate * s.sampleRate;
    if (! std::isfinite (delay) || delay < 0.0)
        delay = 0.0;
    latencyDelay.setDelay (static_cast<float> (std::min (delay, static_cast<double> (maximumLatencySamples))));
    reprepare();
}

void GainMatchingConvolver::reprepare()
{
    const auto& s = getSpec();
    convolution->prepare (s.sampleRate, convolutionBlockLength(), numChannels);
    reset();
}

void GainMatchingConvolver::reset() noexcept
{
    convolution->reset();
    for (auto& estimator : matcher.inputEstimators)
        estimator->specChanged();
    for (auto& estimator : matcher.outputEstimators)
        estimator->specChanged();
}

bool GainMatchingConvolver::queueImpulseResponse (const void* data, std::size_t size) noexcept
{
    if (! convolution->loadImpulseResponse (data, size))
        return false;
    ++queuedLoads;
    return true;
}
} // namespace tessel2_legacy_core::dsp
