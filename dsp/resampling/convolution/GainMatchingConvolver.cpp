/*
 * Blends a block in place with its convolved version, optionally matching the convolved level to
 * the dry one. specChanged sets up the delay line and the convolution and decides, through
 * preparationFailed, whether process does any work. process borrows scratch buffers and cuts the
 * block into chunks that fit them; processChunk keeps a dry copy, delays it, convolves the block,
 * matches levels and blends, in that order. The mix ramp, delay line and estimators carry state
 * from one chunk to the next, so chunks must run in time order.
 */
#include "dsp/resampling/convolution/GainMatchingConvolver.h"

#include "dsp/resampling/convolution/WetDryBlend.h"

#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/SpecWrapper.h"
#include "runtime/core/UncaughtExceptions.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace core::dsp
{
namespace
{
constexpr double referenceRate = 44100.0;
constexpr unsigned int maximumDryDelay = 2048;
constexpr double minimumConvolutionBlockMs = 33.0;

// Debug builds assert, while release builds only clamp: 0 becomes 1 and 6 becomes 2, which fits
// the two channels of a pooled buffer.
int clampChannels (int channels) noexcept
{
    jassert (channels == 1 || channels == 2);
    return std::clamp (channels, 1, 2);
}

// The pool hands out two-channel buffers; a borrowed one goes back when this goes.
class Borrowed
{
public:
    // An unwanted buffer gets a default handle, which reads as invalid, so the destructor has
    // nothing to release.
    Borrowed (BufferPoolCollection& pools, bool wanted) noexcept
        : handle (wanted ? pools.acquire (BufferPoolCollection::blockPoolName) : BufferPool::Handle {})
    {
    }
    ~Borrowed()
    {
        if (handle.isValid())
            handle.pool->release (handle);
    }
    Borrowed (const Borrowed&) = delete;
    Borrowed& operator= (const Borrowed&) = delete;

    [[nodiscard]] bool isValid() const noexcept { return handle.isValid(); }
    [[nodiscard]] DspBuffer& buffer() const noexcept { return handle.pool->getBuffer (handle); }
    [[nodiscard]] int length() const noexcept { return handle.pool->getLengthSamples(); }

private:
    BufferPool::Handle handle;
};
} // namespace

GainMatchingConvolver::GainMatchingConvolver (std::shared_ptr<core::SpecWrapper> listenedSpec,
                                              std::unique_ptr<convolution_loading::LoaderThread>* loader, int channels)
    : core::SpecListener (listenedSpec, "GainMatchingConvolver"),
      numChannels (clampChannels (channels)),
      gainMatcher (listenedSpec, numChannels),
      mix (listenedSpec, 0.0f),
      convolution (loader)
{
    dryDelayLine.setMaximumDelayInSamples (maximumDryDelay);
    // The maximum delay is set first because this call sets the delay itself. The qualified name
    // shows that no derived override runs from a constructor.
    GainMatchingConvolver::specChanged();
}

float GainMatchingConvolver::dryDelayAtRate() const noexcept
{
    const double rate = spec != nullptr ? spec->sampleRate : 0.0;
    // dryDelay counts samples at 44.1 kHz, so 100 becomes 200 at 88.2 kHz; without a spec the
    // rate, and so the delay, is 0.
    const double samples = dryDelay / referenceRate * rate;
    if (! std::isfinite (samples))
    {
        jassertfalse; // owners pass finite delays
        return 0.0f;
    }
    return static_cast<float> (samples);
}

void GainMatchingConvolver::specChanged()
{
    if (spec == nullptr)
        return;

    if (spec->numChannels >= 1)
        (void) dryDelayLine.prepare (spec->numChannels);
    dryDelayLine.reset();
    dryDelayLine.setDelay (dryDelayAtRate());

    // At 48 samples per millisecond a block size of 512 is raised to 33 x 48 = 1584.
    double block = std::max (static_cast<double> (spec->maxBlockSize), minimumConvolutionBlockMs * spec->samplesPerMillisecond);
    if (! std::isfinite (block))
        block = spec->maxBlockSize;
    // Keeps the value in a range where the cast to int below is defined.
    block = std::clamp (block, 0.0, static_cast<double> (1 << 30));

    try
    {
        convolution.prepare (spec->sampleRate, static_cast<int> (block), numChannels);
        preparationFailed = false;
        preparationError.clear();
    }
    catch (const std::exception& e)
    {
        // The host's prepare must not see this: the stage passes audio through instead.
        preparationFailed = true;
        preparationError = e.what();
        core::logUncaughtException ("the convolution's preparation");
    }
    catch (...)
    {
        preparationFailed = true;
        preparationError = "Unknown error";
        core::logUncaughtException ("the convolution's preparation");
    }

    // Runs after a failed preparation too, so the estimators start afresh either way.
    reset();
}

void GainMatchingConvolver::reset() noexcept
{
    convolution.reset();
    for (auto& estimator : gainMatcher.inputEstimators)
        estimator->specChanged();
    for (auto& estimator : gainMatcher.outputEstimators)
        estimator->specChanged();
}

void GainMatchingConvolver::process (const DspBuffer& block) noexcept
{
    // On these early returns the mix ramp, delay line and estimators stand still; they do not
    // follow the audio that passes by.
    if (bypassed || preparationFailed || spec == nullptr || block.isEmpty())
        return;

    auto& pools = *spec->bufferPools;
    // The destructors give the buffers back on every way out, including the early returns below.
    const Borrowed ramp (pools, true);
    const Borrowed dry (pools, true);
    if (! ramp.isValid() || ! dry.isValid())
        return; // no scratch: the block passes unchanged
    // Without this buffer only the level matching is skipped; convolution and blending still run.
    const Borrowed levels (pools, matchGain);

    const int chunk = std::min (ramp.length(), dry.length());
    if (chunk < 1)
        return;
    const int n = block.getNumSamples();
    // With scratch buffers of 512 samples, a block of 1200 runs as 512, 512 and 176.
    for (int offset = 0; offset < n; offset += chunk)
    {
        const int c = std::min (chunk, n - offset);
        const auto levelsView = levels.isValid() ? levels.buffer().getSubRange (0, c) : DspBuffer();
        processChunk (block.getSubRange (offset, c), ramp.buffer().getSubRange (0, c), dry.buffer().getSubRange (0, c),
                      levels.isValid() ? &levelsView : nullptr);
    }
}

void GainMatchingConvolver::processChunk (const DspBuffer& block, const DspBuffer& ramp, const DspBuffer& dry,
                                          const DspBuffer* levels) noexcept
{
    const int n = block.getNumSamples();
    const int channels = std::min (block.getNumChannels(), 2);

    float* r0 = ramp.getWritePointer (0);
    float* r1 = ramp.getWritePointer (1);
    // Both channels share one mix value per sample; drawing one for each channel would advance the
    // ramp twice as fast.
    for (int i = 0; i < n; ++i)
    {
        r0[i] = std::clamp (mix.getNextValue(), 0.0f, 1.0f);
        r1[i] = r0[i];
    }

    // The dry signal has to be saved before the convolution overwrites the block. Mono input fills
    // both channels, so the delay line never reads stale scratch data.
    std::copy_n (block.getReadPointer (0), n, dry.getWritePointer (0));
    std::copy_n (block.getReadPointer (channels > 1 ? 1 : 0), n, dry.getWritePointer (1));

    if (dryDelay > 0.0)
    {
        // Set again for each chunk because the owner may change dryDelay between blocks.
        dryDelayLine.setDelay (dryDelayAtRate());
        dryDelayLine.process (dry, dry);
    }

    convolution.process (block, block);

    if (matchGain && levels != nullptr)
    {
        const int matched = std::min (channels, gainMatcher.numChannels);
        for (int u = 0; u < matched; ++u)
        {
            auto& input = *gainMatcher.inputEstimators[static_cast<std::size_t> (u)];
            auto& output = *gainMatcher.outputEstimators[static_cast<std::size_t> (u)];
            // Channel 0 of the scratch holds dry levels and channel 1 wet levels; both are reused
            // for the next audio channel once this one is finished.
            float* dryLevel = levels->getWritePointer (0);
            float* wetLevel = levels->getWritePointer (1);
            const float* drySamples = dry.getReadPointer (u);
            float* wet = block.getWritePointer (u);
            for (int i = 0; i < n; ++i)
                dryLevel[i] = input.step (drySamples[i]);
            for (int i = 0; i < n; ++i)
                wetLevel[i] = output.step (wet[i]);
            // Both levels are measured beforehand because this call works on the wet samples
            // themselves.
            gain_matching::matchWetLevel (wet, dryLevel, wetLevel, static_cast<std::size_t> (n));
        }
    }

    // Blending comes last, since the block must hold the wet signal alone while its level is
    // measured.
    for (int ch = 0; ch < channels; ++ch)
        gain_matching::blendWetAndDry (block.getWritePointer (ch), ramp.getReadPointer (ch), dry.getReadPointer (ch),
                                       static_cast<std::size_t> (n));
}
} // namespace core::dsp
