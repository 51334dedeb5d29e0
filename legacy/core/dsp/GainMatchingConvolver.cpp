/*
 * Convolves a block in place and crossfades it with a copy of the input. Preparation runs from
 * specChanged through reprepare to reset, so a new spec sets the delay, then the convolution, and
 * ends with restarted level estimators. Processing borrows scratch buffers and works through the
 * block in chunks: mix curve, dry copy, convolution, optional level match, blend. The smoother,
 * delay line, convolution and estimators carry state from one chunk to the next, so chunks must
 * run in order.
 */
#include "legacy/core/dsp/GainMatchingConvolver.h"

#include "dsp/resampling/convolution/WetDryBlend.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/BufferPoolCollection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tessel2_legacy_core::dsp
{
namespace
{
constexpr double referenceRate = 44100.0;
constexpr double minimumBlockMs = 33.0;

// Short enough for the string's own storage: looking the pool up allocates nothing.
const std::string blockPoolName { "block" };

/** Buffers borrowed from a pool for one call, given back when it ends. */
class Borrowed
{
public:
    // With a null pool or wanted false the handle stays invalid, and the destructor then has
    // nothing to give back.
    Borrowed (BufferPool* pool, bool wanted) noexcept : owner (pool)
    {
        if (owner != nullptr && wanted)
            handle = owner->acquire();
    }
    ~Borrowed()
    {
        if (handle.isValid())
            owner->release (handle);
    }
    // A copy would release the same handle a second time.
    Borrowed (const Borrowed&) = delete;
    Borrowed& operator= (const Borrowed&) = delete;

    [[nodiscard]] bool isValid() const noexcept { return handle.isValid(); }
    [[nodiscard]] core::dsp::DspBuffer& buffer() const noexcept { return handle.buffer(); }

private:
    BufferPool* owner;
    BufferPool::Handle handle;
};
} // namespace

GainMatchingConvolver::GainMatchingConvolver (std::shared_ptr<SpecWrapper> specToUse,
                                              std::unique_ptr<core::dsp::convolution_loading::LoaderThread>* loader, int channels)
    : SpecListener (specToUse, "GainMatchingConvolver"),
      numChannels (std::clamp (channels, 1, 2)),
      matcher (specToUse, numChannels),
      gainSmoother (specToUse, 0.0f)
{
    latencyDelay.setMaximumDelayInSamples (maximumLatencySamples);
    // Must exist before specChanged runs below, because reprepare dereferences it.
    convolution = std::make_unique<core::dsp::Convolution> (loader);
    GainMatchingConvolver::specChanged();
    latencyAt44k = 0.0;
}

GainMatchingConvolver::~GainMatchingConvolver() = default;

int GainMatchingConvolver::convolutionBlockLength() const noexcept
{
    const auto& s = getSpec();
    // At 48 kHz 33 ms is 1584 samples, so a spec block of 512 prepares 1584 and one of 2048 keeps
    // 2048.
    const double block = std::max (static_cast<double> (s.maxBlockSize), minimumBlockMs * s.samplesPerMs);
    if (! std::isfinite (block))
        return std::max (1, s.maxBlockSize);
    // Limited before the cast, as converting a double beyond the int range is undefined.
    return static_cast<int> (std::min (block, static_cast<double> (std::numeric_limits<int>::max())));
}

void GainMatchingConvolver::specChanged()
{
    const auto& s = getSpec();
    (void) latencyDelay.prepare (std::max (1, s.numChannels));
    // A latency of 100 samples at 44.1 kHz becomes about 217.7 at 96 kHz; the fraction is kept for
    // the fractional delay.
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
    // The estimators' specChanged serves as their restart: it sets the estimate back to 1 and
    // recomputes the coefficient, with no allocation.
    for (auto& estimator : matcher.inputEstimators)
        estimator->specChanged();
    for (auto& estimator : matcher.outputEstimators)
        estimator->specChanged();
}

void GainMatchingConvolver::process (const core::dsp::DspBuffer& block) noexcept
{
    // 1.
    if (busy || block.isEmpty())
        return;

    // 2. A dry and a mix buffer, and a third for the levels while matching.
    const auto& s = getSpec();
    BufferPool* pool = s.pools != nullptr ? s.pools->lookup (blockPoolName) : nullptr;
    const Borrowed mixBuffer (pool, true);
    const Borrowed dryBuffer (pool, true);
    // Leaving here gives back whichever buffer was obtained, through the destructors, and does not
    // advance the gain ramp.
    if (! mixBuffer.isValid() || ! dryBuffer.isValid())
        return;
    // Borrowed only while matching; otherwise the handle is invalid, so its buffer may be touched
    // only under the same flag.
    const Borrowed levelBuffer (pool, levelMatching);
    if (levelMatching && ! levelBuffer.isValid())
        return;

    // A block longer than the scratch buffers is split: 1000 samples with 512 of scratch run as
    // 512 and 488. Two scratch channels are required even for a mono block, since the mix curve is
    // written to both.
    const int chunk = std::min (mixBuffer.buffer().getNumSamples(), dryBuffer.buffer().getNumSamples());
    if (chunk < 1 || mixBuffer.buffer().getNumChannels() < 2 || dryBuffer.buffer().getNumChannels() < 2)
        return;
    const int channels = std::min (block.getNumChannels(), 2);
    const int n = block.getNumSamples();

    double delay = 0.0;
    // Worked out again for each block, so a changed latencyAt44k takes effect without specChanged.
    // At 0 the delay line is bypassed.
    if (latencyAt44k > 0.0)
    {
        delay = latencyAt44k / referenceRate * s.sampleRate;
        if (! std::isfinite (delay) || delay < 0.0)
            delay = 0.0;
        delay = std::min (delay, static_cast<double> (maximumLatencySamples));
        latencyDelay.setDelay (static_cast<float> (delay));
    }

    for (int offset = 0; offset < n; offset += chunk)
    {
        const int c = std::min (chunk, n - offset);
        const auto part = block.getSubRange (offset, c).getChannelRange (0, channels);
        const auto mix = mixBuffer.buffer().getSubRange (0, c);
        const auto dry = dryBuffer.buffer().getSubRange (0, c).getChannelRange (0, channels);

        // 3. The mix curve, the same for every channel.
        float* m0 = mix.getWritePointer (0);
        // The smoother advances once per sample, ahead of the channel loops; drawing from it per
        // channel would run the ramp twice as fast in stereo and give the sides different gains.
        for (int i = 0; i < c; ++i)
            m0[i] = std::clamp (gainSmoother.getNextValue(), 0.0f, 1.0f);
        std::copy_n (m0, c, mix.getWritePointer (1));

        // 4., 5. The dry signal, delayed when asked.
        for (int ch = 0; ch < channels; ++ch)
            std::copy_n (part.getReadPointer (ch), c, dry.getWritePointer (ch));
        // The dry copy has to be complete by this point, because the convolution overwrites the
        // same samples of the block.
        if (delay > 0.0)
            latencyDelay.process (dry, dry);

        // 6.
        convolution->process (part, part);

        // 7. The convolved signal at the dry signal's level.
        if (levelMatching)
        {
            const auto levels = levelBuffer.buffer().getSubRange (0, c);
            const int matched = std::min (channels, matcher.numChannels);
            for (int u = 0; u < matched; ++u)
            {
                auto& input = *matcher.inputEstimators[static_cast<std::size_t> (u)];
                auto& output = *matcher.outputEstimators[static_cast<std::size_t> (u)];
                // The two level rows are reused for each channel, so a channel's matching has to
                // finish before the next one fills them.
                float* dryLevel = levels.getWritePointer (0);
                float* wetLevel = levels.getWritePointer (1);
                const float* drySamples = dry.getReadPointer (u);
                float* wet = part.getWritePointer (u);
                for (int i = 0; i < c; ++i)
                {
                    // Dry and convolved samples step separate estimators in lockstep, so both
                    // levels at index i describe the same moment.
                    dryLevel[i] = input.tick (drySamples[i]);
                    wetLevel[i] = output.tick (wet[i]);
                }
                core::dsp::gain_matching::matchWetLevel (wet, dryLevel, wetLevel, static_cast<std::size_t> (c));
            }
        }

        // 8., 9.
        for (int ch = 0; ch < channels; ++ch)
            core::dsp::gain_matching::blendWetAndDry (part.getWritePointer (ch), mix.getReadPointer (ch), dry.getReadPointer (ch),
                                                      static_cast<std::size_t> (c));
    }
    // 10. The buffers go back as the borrowers end.
}

bool GainMatchingConvolver::queueImpulseResponse (const void* data, std::size_t size) noexcept
{
    if (! convolution->loadImpulseResponse (data, size))
        return false;
    // Counts accepted requests, not finished loads; a refused one leaves the count as it was.
    ++queuedLoads;
    return true;
}
} // namespace tessel2_legacy_core::dsp
