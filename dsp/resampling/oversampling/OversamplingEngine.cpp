/*
 * Takes a mono or stereo block up to 2^factorLog2 times the host rate and back, through
 * Oversampler objects in modes 0 and 1 or through per-channel resamplers and FIFOs in mode 2.
 * Construction and spec changes prepare the buffers. After that processSamplesUp has to run before
 * processSamplesDown, because the up call records what the down call relies on: which Oversampler
 * served the block, or the view the caller edits in place. In mode 2 samples pass from float into
 * a shared double work buffer, through a resampler into a FIFO, and out again as exactly one
 * block. A FIFO miscount is tallied and clears the history in both directions. Any other mode
 * yields empty views, untouched output and zero latency.
 */
#include "dsp/resampling/oversampling/OversamplingEngine.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace core::oversamplerLoader
{
namespace
{
// Bounds the shifts below: the largest factor is 1 << 4 = 16.
constexpr std::int64_t largestFactorLog2 = 4;
constexpr double fallbackSampleRate = 44100.0;

void toDouble (const float* in, double* out, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = in[i];
}
} // namespace

OversamplingEngine::QualitySetting OversamplingEngine::qualitySetting (int q) noexcept
{
    switch (q)
    {
        case 0: return { 0.5, 200.0 };
        case 1: return { 2.0, 200.0 };
        case 2: return { 8.0, 200.0 };
        case 3: return { 16.0, 200.0 };
        case 4: return { 16.0, 96.0 };
        // Out-of-range values get the same setting as quality 1, so callers need not check the
        // index.
        default: return { 2.0, 200.0 };
    }
}

OversamplingEngine::OversamplingEngine (const Options& options)
    : core::SpecListener (options.spec, "oversampler"),
      factorLog2 (options.factorLog2),
      mode (options.mode),
      quality (options.quality)
{
    // Debug builds stop here; release builds carry on with the clamped value, so later shifts by
    // factorLog2 stay within 0 to 4.
    jassert (factorLog2 >= 0 && factorLog2 <= largestFactorLog2);
    factorLog2 = std::clamp<std::int64_t> (factorLog2, 0, largestFactorLog2);

    if (factorLog2 == 0)
    {
        // Forcing mode 0 sends a factor of 1 through the Oversampler's plain copy, whatever mode
        // was asked for, so no resamplers or FIFOs are built.
        mode = 0;
        stereoOversampler = std::make_unique<core::dsp::Oversampler> (2, 0, 1);
        monoOversampler = std::make_unique<core::dsp::Oversampler> (1, 0, 1);
    }
    else if (mode == 0 || mode == 1)
    {
        // Mode 0 gives 1 (FIR) and mode 1 gives 0 (IIR). Both a stereo and a mono object are
        // built, because the channel count is only known once a block arrives and nothing may be
        // allocated then.
        const int fir = mode != 1 ? 1 : 0;
        stereoOversampler = std::make_unique<core::dsp::Oversampler> (2, static_cast<int> (factorLog2), fir);
        monoOversampler = std::make_unique<core::dsp::Oversampler> (1, static_cast<int> (factorLog2), fir);
    }

    // Virtual dispatch in a constructor stops at this class anyway; the qualified name makes that
    // plain. The Oversamplers must exist before this call, since it prepares them.
    OversamplingEngine::specChanged();
    ready = true;
}

OversamplingEngine::~OversamplingEngine()
{
    // Always on the message thread: the place to tell about faults the audio thread recovered from.
    if (const auto faults = fifoFaults.load(); faults != 0)
        juce::Logger::writeToLog ("Oversampling engine: " + juce::String (static_cast<juce::int64> (faults))
                                  + " FIFO faults were recovered from by a reset.");
}

void OversamplingEngine::fifoFault() noexcept
{
    jassertfalse; // fixed-latency resamplers fill and drain the FIFOs exactly on every call
    // Relaxed order is enough: the counter is a tally and publishes no other data.
    fifoFaults.fetch_add (1, std::memory_order_relaxed);
    reset();
}

void OversamplingEngine::specChanged()
{
    if (spec == nullptr)
        return;

    // The unsigned cast turns negative modes into huge values, so one comparison accepts exactly 0
    // and 1.
    if (static_cast<std::uint32_t> (mode) < 2)
    {
        const int block = std::max (1, spec->maxBlockSize);
        for (auto* oversampler : { stereoOversampler.get(), monoOversampler.get() })
            if (oversampler != nullptr)
            {
                oversampler->reset();
                oversampler->prepare (block);
            }
        return;
    }
    if (mode == 2)
        prepareResamplers();
}

ResamplerSet makeResamplerSet (double sampleRate, int maxBlockSize, std::int64_t factorLog2, int quality)
{
    // NaN fails the first test and infinity the second, so both end at the fallback rate.
    const double fs = sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : fallbackSampleRate;
    const int factor = 1 << factorLog2;
    // Keeps blockSize * factor inside int. With factorLog2 2 the limit is 2147483647 >> 2 =
    // 536870911, and four times that is 2147483644.
    const int largestBlock = std::numeric_limits<int>::max() >> factorLog2;
    jassert (maxBlockSize <= largestBlock); // the oversampled block must stay countable
    const int blockSize = std::clamp (maxBlockSize, 1, largestBlock);
    const double high = fs * factor;
    const auto setting = OversamplingEngine::qualitySetting (quality);

    auto make = [&] (int maxIn, double from, double to) {
        auto resampler = std::make_unique<r8brain::Resampler> (maxIn, from, to, setting.transitionBandPercent, setting.attenuationDb);
        resampler->clear();
        return resampler;
    };
    ResamplerSet set;
    set.up[0] = make (blockSize, fs, high);
    set.up[1] = make (blockSize, fs, high);
    // The down resamplers and the FIFOs are sized from the most the up resampler can return, which
    // may differ from blockSize * factor.
    const int upOutput = set.up[0]->getMaxOutLen (blockSize);
    set.down[0] = make (upOutput, high, fs);
    set.down[1] = make (upOutput, high, fs);
    const int downOutput = set.down[0]->getMaxOutLen (upOutput);
    const int oversampledLength = blockSize * factor;

    // Both directions share this buffer: it holds a host-rate block on the way up and an
    // oversampled one on the way down, so the longer of the two sets its size.
    set.work.setSize (2, std::max (blockSize, oversampledLength), true);
    set.oversampledBuffer.setSize (2, oversampledLength, false, true);
    // Leaves room for the largest push on top of a block still waiting. With a block of 512,
    // factor 4 and an upOutput of 2100, the candidates are 4096 and 2100 + 2048 = 4148, so 4148
    // wins. The 64-bit operands keep the doubling from overflowing int.
    const std::int64_t upCapacity = std::max<std::int64_t> ({ 2LL * oversampledLength, static_cast<std::int64_t> (upOutput) + oversampledLength, 1 });
    const std::int64_t downCapacity = std::max<std::int64_t> ({ 2LL * blockSize, static_cast<std::int64_t> (downOutput) + blockSize, 1 });
    set.fifos[0].prepare (upCapacity);
    set.fifos[1].prepare (upCapacity);
    set.fifos[2].prepare (downCapacity);
    set.fifos[3].prepare (downCapacity);
    return set;
}

void OversamplingEngine::prepareResamplers()
{
    // Built aside first, so that a failure leaves the engine as it was.
    auto set = makeResamplerSet (spec->sampleRate, spec->maxBlockSize, factorLog2, quality);
    upResampler0 = std::move (set.up[0]);
    upResampler1 = std::move (set.up[1]);
    downResampler0 = std::move (set.down[0]);
    downResampler1 = std::move (set.down[1]);
    work = std::move (set.work);
    oversampledBuffer = std::move (set.oversampledBuffer);
    // The old view pointed into the buffer just replaced, so it is dropped until the next up call
    // sets a new one.
    oversampledView = core::dsp::DspBuffer();
    for (int i = 0; i < 4; ++i)
        fifos[i] = std::move (set.fifos[i]);
}

core::dsp::DspBuffer OversamplingEngine::processSamplesUp (const core::dsp::DspBuffer& block) noexcept
{
    const int channels = block.getNumChannels();
    const int n = block.getNumSamples();

    if (mode == 0 || mode == 1)
    {
        // Remembered for processSamplesDown, which must go back through the same object that holds
        // this block's oversampled samples.
        stereoUsed = channels != 1;
        auto* oversampler = stereoUsed ? stereoOversampler.get() : monoOversampler.get();
        if (oversampler == nullptr)
            return {};
        return oversampler->processSamplesUp (block);
    }
    if (mode != 2)
        return {};

    if (upResampler0 == nullptr || (channels >= 2 && upResampler1 == nullptr))
        return {};
    // Checked before anything is written, since work has two channels and is sized for the
    // prepared block.
    if (n < 0 || channels < 1 || channels > 2 || n > upResampler0->getMaxInLen())
    {
        jassertfalse; // the chain passes mono or stereo blocks of at most the spec's largest block
        oversampledView = core::dsp::DspBuffer();
        return {};
    }

    // Samples owed per channel: 512 at factorLog2 2 gives 2048.
    const std::int64_t oversampled = static_cast<std::int64_t> (n) << factorLog2;
    r8brain::Resampler* const resamplers[] = { upResampler0.get(), upResampler1.get() };
    bool faulty = false;
    // Reads and clears the request in one step, so it affects a single call.
    const bool shortfall = std::exchange (shortfallRequested, false);
    for (int c = 0; c < channels; ++c)
    {
        double* samples = work.getWritePointer (c);
        toDouble (block.getReadPointer (c), samples, n);
        const double* converted = nullptr;
        int count = resamplers[c]->process (samples, n, converted);
        if (shortfall)
            count = std::max<int> (0, count - static_cast<int> (oversampled));
        // The compound |= always evaluates its right side, so the push and the pop still run after
        // an earlier fault and the channels stay in step.
        faulty |= fifos[c].push (converted, count) != count;
        faulty |= fifos[c].popOrZero (oversampledBuffer.getWritePointer (c), oversampled) != oversampled;
    }
    // Waits until the loop is done, so that a fault in one channel clears both together and they
    // stay aligned.
    if (faulty)
        fifoFault();

    oversampledView = oversampledBuffer.getChannelRange (0, channels).getSubRange (0, static_cast<int> (oversampled));
    return oversampledView;
}

void OversamplingEngine::processSamplesDown (const core::dsp::DspBuffer& output) noexcept
{
    if (mode == 0 || mode == 1)
    {
        auto* oversampler = stereoUsed ? stereoOversampler.get() : monoOversampler.get();
        if (oversampler != nullptr)
            oversampler->processSamplesDown (output);
        return;
    }
    if (mode != 2)
        return;

    const int m = output.getNumChannels();
    const int n = output.getNumSamples();
    if (downResampler0 == nullptr || (m >= 2 && downResampler1 == nullptr))
        return;
    if (n < 0)
    {
        jassertfalse;
        return;
    }

    // Silence first: an output channel without a counterpart in the view, such as the second one
    // after a mono up call, stays at zero.
    for (int c = 0; c < m; ++c)
        std::fill_n (output.getWritePointer (c), n, 0.0f);

    const int viewChannels = std::min (2, oversampledView.getNumChannels());
    const int e = oversampledView.getNumSamples();
    const int served = std::min ({ m, viewChannels, 2 });
    r8brain::Resampler* const resamplers[] = { downResampler0.get(), downResampler1.get() };
    bool faulty = false;
    for (int c = 0; c < served; ++c)
    {
        // The up call's contents are no longer needed here, so the buffer is reused for the
        // oversampled samples.
        double* samples = work.getWritePointer (c);
        toDouble (oversampledView.getReadPointer (c), samples, e);
        const double* converted = nullptr;
        const int count = resamplers[c]->process (samples, e, converted);
        // FIFOs 2 and 3 belong to the down path. A block length n that differs from the up call's
        // shows up here as a shortfall or as samples left over.
        faulty |= fifos[2 + c].push (converted, count) != count;
        faulty |= fifos[2 + c].popOrZero (output.getWritePointer (c), n) != n;
    }
    if (faulty)
        fifoFault();
}

void OversamplingEngine::reset() noexcept
{
    if (static_cast<std::uint32_t> (mode) < 2)
    {
        for (auto* oversampler : { stereoOversampler.get(), monoOversampler.get() })
            if (oversampler != nullptr)
                oversampler->reset();
        return;
    }
    if (mode != 2)
        return;
    // Resamplers and FIFOs are cleared together, since queued samples belong to the resamplers'
    // past input. The sample buffers are left alone, so a block already popped can still go down.
    for (auto* resampler : { upResampler0.get(), upResampler1.get(), downResampler0.get(), downResampler1.get() })
        if (resampler != nullptr)
            resampler->clear();
    for (auto& fifo : fifos)
        fifo.clear();
}

int OversamplingEngine::getLatencyInSamples() const noexcept
{
    // The stereo object answers for both: the mono one is built with the same factor and filter
    // family.
    if (static_cast<std::uint32_t> (mode) < 2)
        return stereoOversampler != nullptr ? stereoOversampler->getLatencyInSamples() : 0;
    if (mode != 2 || upResampler0 == nullptr || downResampler0 == nullptr)
        return 0;
    // Rounds the sum, not the shares, which may be fractional: 10.5 + 5.5 gives 16, while rounding
    // each first would give 11 + 6 = 17.
    return static_cast<int> (std::lround (getUpsamplingLatency() + getDownsamplingLatency()));
}

double OversamplingEngine::getUpsamplingLatency() const noexcept
{
    if (static_cast<std::uint32_t> (mode) < 2)
        return stereoOversampler != nullptr ? stereoOversampler->getUpsamplingLatency() : 0.0;
    if (mode != 2 || upResampler0 == nullptr)
        return 0.0;
    // With fixed latency the delay is in the output; otherwise the converter holds back what it
    // needs before its first output, and the FIFO's zeros stand in for it.
    return upResampler0->getLatencyInInputSamples() + upResampler0->getInLenBeforeOutStart();
}

double OversamplingEngine::getDownsamplingLatency() const noexcept
{
    if (static_cast<std::uint32_t> (mode) < 2)
        return stereoOversampler != nullptr ? stereoOversampler->getDownsamplingLatency() : 0.0;
    if (mode != 2 || downResampler0 == nullptr)
        return 0.0;
    const double factor = std::ldexp (1.0, static_cast<int> (factorLog2));
    // The first term is already in host-rate samples, but the held-back input is counted at the
    // high rate, so it is divided by the factor. Rounding up reflects output being taken in whole
    // samples: 10 held back at factor 4 is 2.5, which counts as 3.
    return downResampler0->getLatencyInOutputSamples() + std::ceil (downResampler0->getInLenBeforeOutStart() / factor);
}

const r8brain::Resampler* OversamplingEngine::getUpResampler (int channel) const noexcept
{
    return channel == 0 ? upResampler0.get() : channel == 1 ? upResampler1.get() : nullptr;
}

const r8brain::Resampler* OversamplingEngine::getDownResampler (int channel) const noexcept
{
    return channel == 0 ? downResampler0.get() : channel == 1 ? downResampler1.get() : nullptr;
}
} // namespace core::oversamplerLoader
