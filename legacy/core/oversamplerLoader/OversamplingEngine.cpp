/*
 * Builds and runs the conversion to the oversampled rate, and reports the delay of both
 * directions. The mode settled in the constructor decides which objects exist, and the later
 * methods branch on it. In mode 2 a block is widened to double, resampled, pushed into a FIFO per
 * channel and popped as exactly n x F floats. A FIFO that comes out of step silences the block,
 * resets the engine and raises a flag that is turned into a log line later, off the audio thread.
 */
#include "legacy/core/oversamplerLoader/OversamplingEngine.h"

#include "dsp/resampling/oversampling/OversamplingEngine.h"

#include <juce_core/juce_core.h>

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
    // This has to come before the test below, so that a request for mode 2 at factor 0 still gets
    // its two half-band oversamplers.
    if (factorLog2 == 0)
        mode = 0;
    if (mode == 0)
    {
        const int exponent = static_cast<int> (factorLog2);
        stereoOversampler = std::make_unique<core::dsp::Oversampler> (2, exponent, 1);
        monoOversampler = std::make_unique<core::dsp::Oversampler> (1, exponent, 1);
    }
    // Runs after the oversamplers are built, because in mode 0 it uses both without a null check.
    OversamplingEngine::specChanged();
    ready = true;
}

OversamplingEngine::~OversamplingEngine()
{
    // The engine is destroyed off the audio thread, where a fault may still be told.
    logFifoFaults();
}

void OversamplingEngine::specChanged()
{
    const auto& s = getSpec();
    if (mode == 2)
    {
        // Everything is built into a local set before the first member is replaced, so an
        // exception here leaves the old resamplers and buffers in place.
        auto set = core::oversamplerLoader::makeResamplerSet (s.sampleRate, s.maxBlockSize, static_cast<std::int64_t> (factorLog2),
                                                              quality);
        for (int c = 0; c < 2; ++c)
        {
            upsamplers[c] = std::move (set.up[c]);
            downsamplers[c] = std::move (set.down[c]);
            upFifo[c] = std::move (set.fifos[c]);
            // The set holds four FIFOs: 0 and 1 serve the up path, 2 and 3 the down path.
            downFifo[c] = std::move (set.fifos[2 + c]);
        }
        doubleBuffer = std::move (set.work);
        oversampledBuffer = std::move (set.oversampledBuffer);
        // The last view handed out referred to the buffer just replaced, so it is dropped.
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
        // Resamplers and FIFOs are cleared together: samples left in a FIFO in front of a
        // restarted resampler would shift the delay away from the reported one.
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
    // Both directions must exist, or the result would be half a round trip. Rounding keeps a sum
    // such as 63.9999 at 64, where a plain cast would give 63.
    if (mode == 2 && upsamplers[0] != nullptr && downsamplers[0] != nullptr)
        return static_cast<int> (std::lround (getUpsamplingLatency() + getDownsamplingLatency()));
    return 0;
}
} // namespace tessel2_legacy_core::oversamplerLoader

namespace tessel2_legacy_core::oversamplerLoader
{
core::dsp::DspBuffer OversamplingEngine::processSamplesUp (const core::dsp::DspBuffer& input) noexcept
{
    if (mode == 0)
    {
        if (stereoOversampler == nullptr || input.getNumChannels() <= 0)
            return input;
        stereoActive = input.getNumChannels() != 1;
        auto& oversampler = stereoActive ? *stereoOversampler : *monoOversampler;
        return oversampler.processSamplesUp (stereoActive ? input.getChannelRange (0, std::min (input.getNumChannels(), 2)) : input);
    }
    if (mode != 2)
        return input;

    const int channels = std::min (input.getNumChannels(), 2);
    // The second resampler is required only for a two-channel block.
    if (upsamplers[0] == nullptr || (channels >= 2 && upsamplers[1] == nullptr))
        return input;

    const int n = input.getNumSamples();
    const int factor = getFactor();
    // The product is formed in 64 bits so that it cannot overflow before the comparison. For
    // example, 512 samples at factor 4 need 2048 samples of buffer.
    if (n < 0 || n > upsamplers[0]->getMaxInLen() || static_cast<std::int64_t> (n) * factor > oversampledBuffer.getNumSamples())
    {
        jassertfalse; // the frame passes blocks of at most the spec's largest block
        return oversampledBuffer.getChannelRange (0, std::max (channels, 0)).getSubRange (0, 0);
    }

    const int m = n * factor;
    // The request is used up here, so it affects one block only; a call that returned earlier
    // leaves it pending.
    const bool overflow = std::exchange (upOverflowRequested, false);
    bool faulty = false;
    for (int c = 0; c < channels; ++c)
    {
        double* wide = doubleBuffer.getWritePointer (c);
        const float* in = input.getReadPointer (c);
        for (int i = 0; i < n; ++i)
            wide[i] = static_cast<double> (in[i]);

        const double* produced = nullptr;
        const int count = upsamplers[c]->process (wide, n, produced);
        auto& fifo = upFifo[c];
        if (overflow)
        {
            // Fill the ring to the brim first, as a FIFO that never drained would be.
            const auto room = fifo.getCapacity() - fifo.getFill();
            // With no room left, the regular push below takes fewer than `count` samples and marks
            // the block faulty.
            for (std::int64_t i = 0; i < room; ++i)
                (void) fifo.push (wide, 1);
        }
        // A fault in either channel marks the whole block, and the loop still finishes the other
        // channel, so both are silenced and restarted together.
        faulty |= fifo.push (produced, count) != count;
        faulty |= fifo.popOrZero (oversampledBuffer.getWritePointer (c), m) != m;
    }
    outputView = oversampledBuffer.getChannelRange (0, channels).getSubRange (0, m);
    if (faulty)
    {
        // What came out of step is not passed on: the block is silent, the next one starts
        // from a clean history at exactly the reported delay.
        outputView.clear();
        fifoFault();
    }
    return outputView;
}

void OversamplingEngine::fifoFault() noexcept
{
    jassertfalse; // the resamplers deliver exactly n x F samples per call, so the FIFOs never fill or run dry
    // The count is raised before the flag is stored with release order, so a logging thread that
    // sees the flag also sees this fault in the count.
    fifoFaults.fetch_add (1, std::memory_order_relaxed);
    fifoFaultsUnlogged.store (true, std::memory_order_release);
    reset();
}

bool OversamplingEngine::logFifoFaults()
{
    // Taking the flag down before reading the count means that a fault arriving meanwhile raises
    // it again for the next call. The count is a running total: three faults before the first call
    // give one line saying 3, and a fourth later gives a line saying 4.
    if (! fifoFaultsUnlogged.exchange (false, std::memory_order_acq_rel))
        return false;
    juce::Logger::writeToLog ("First-edition oversampling engine: " + juce::String (static_cast<juce::int64> (getFifoFaultCount()))
                              + " FIFO faults so far, each recovered from by a reset.");
    return true;
}
} // namespace tessel2_legacy_core::oversamplerLoader
