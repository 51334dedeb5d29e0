// Feeds a normal chain, which processes only fixed blocks of B samples, from sub-blocks of any
// length. Every sample is swapped into the chain's work buffer and comes back once the block it
// belongs to has been processed, so the output (with its traces and metering pair) is exactly
// B samples late, whatever the sub-block lengths. A sub-block the chain cannot run (a channel
// count or a length it was not prepared for) is delayed instead by the latency reported for the
// chain, so that what the host compensates still lines up.

#include "processor/Processor.h"
#include "processor/driver/ChainSlotReader.h"
#include "processor/driver/ParameterReads.h"

#include <algorithm>
#include <cstdint>

namespace Tessel2
{
namespace
{
/** The view's first c channels delayed by `delay` samples through the chain's alignment ring, and
    copied into the metering channels c..2c-1 (the meters show what is heard). A view longer than
    the ring is fine: each sample is written before the one `delay` back is read. */
void delayByReportedLatency (FixedBlockState& s, const core::dsp::DspBuffer& view, int c, int delay) noexcept
{
    const int n = view.getNumSamples();
    if (s.alignmentDelay.getNumSamples() <= 0 || c > s.alignmentDelay.getNumChannels())
        return; // never sized: the input passes as it is
    if (! s.aligning)
    {
        // Whatever the ring held is from another stretch of audio.
        s.alignmentDelay.clear();
        s.alignmentPosition = 0;
        s.aligning = true;
    }
    const std::uint32_t mask = s.alignmentMask;
    const auto d = static_cast<std::uint32_t> (std::clamp<std::int64_t> (delay, 0, mask));
    const std::uint32_t start = s.alignmentPosition;
    for (int ch = 0; ch < c; ++ch)
    {
        float* ring = s.alignmentDelay.getWritePointer (ch);
        float* x = view.getWritePointer (ch);
        std::uint32_t w = start;
        for (int i = 0; i < n; ++i)
        {
            ring[w] = x[i];
            x[i] = ring[(w - d) & mask];
            w = (w + 1) & mask;
        }
        std::copy (x, x + n, view.getWritePointer (c + ch));
    }
    s.alignmentPosition = (start + static_cast<std::uint32_t> (n)) & mask;
}
} // namespace

void Processor::runFixedBlockChain (const core::dsp::DspBuffer& view, int factor, bool bypassed) noexcept
{
    const int n = view.getNumSamples();
    if (n <= 0 || view.getNumChannels() < 2)
        return;
    const int c = std::min (view.getNumChannels() / 2, 2);

    const int f = std::clamp (factor, 0, 2);
    const auto slotIndex = static_cast<std::size_t> (chainSlotIndex (normalEngineKind, f));
    const ChainSlotReader reader (chainSlots[slotIndex], generationStamps[slotIndex], preparationGeneration.load());
    auto* chain = reader.get();
    if (chain == nullptr)
        return;
    auto& s = chain->fixedBlocks;

    // A chain that missed a sub-block holds audio nobody heard: it starts clean.
    auto& lastRun = slotLastRun[slotIndex];
    if (lastRun != subBlockCounter && lastRun != subBlockCounter - 1)
        chain->reset();
    lastRun = subBlockCounter;

    const bool passOn = driver::isOn (parameterRegistry.normalPass);
    PlcTelemetry* wanted = ! bypassed && telemetryActive && ! passOn && f == normalFactorInUse ? &plcTelemetry : nullptr;
    if (s.plcCapture != wanted)
    {
        if (s.plcCapture != nullptr)
            s.plcCapture->captureGeneration.fetch_add (1);
        if (wanted != nullptr)
            wanted->captureGeneration.fetch_add (1);
        s.plcCapture = wanted;
    }

    if (! telemetryActive && s.telemetryWasActive)
        s.gainReductionMaxima.fill (0.0f);
    if (telemetryActive && ! s.telemetryWasActive)
        chain->resetTelemetryMeters();
    s.telemetryWasActive = telemetryActive;
    s.stereoTelemetryWanted = telemetryActive && ioSpectrumEnabled.load();
    // The saturation analyser is wanted from the editor's creation until it goes.
    s.saturationCaptureWanted = ! bypassed && telemetryActive && ! passOn && saturationSpectrumWanted.load (std::memory_order_relaxed)
                                && f == normalFactorInUse;

    const bool feedActive = gainReductionFeed.enabled;
    if (feedActive != s.gainCaptureActive)
        chain->resetTelemetryCapture();
    s.gainCaptureActive = feedActive;

    s.gainReductionMaxima.fill (0.0f);
    s.traceValid = false;
    s.traceLength = 0;

    if (n > s.traceBuffer.getNumSamples() || c != s.channelCount)
    {
        // The chain cannot run this sub-block, but its latency stays reported: the input is
        // heard late by that latency, so the host's delay compensation keeps the track aligned.
        s.traceBuffer.clear();
        delayByReportedLatency (s, view, c, chain->getLatencySamples() + chain->getFixedBlockLength());
        return;
    }
    s.aligning = false;

    s.traceLength = n;
    s.traceValid = feedActive;
    const auto traces = s.traceBuffer.getSubRange (0, n);
    traces.clear();

    constexpr int numTraces = StageTraces::count;
    std::array<float*, 2 * 2 + numTraces> table {};
    const int tableSize = 2 * c + numTraces;
    for (int i = 0; i < c; ++i)
    {
        table[static_cast<std::size_t> (i)] = view.getWritePointer (i);
        table[static_cast<std::size_t> (c + numTraces + i)] = view.getWritePointer (c + i);
    }
    for (int i = 0; i < numTraces; ++i)
        table[static_cast<std::size_t> (c + i)] = traces.getWritePointer (i);

    const int blockLength = s.blockLength;
    if (tableSize == s.workBuffer.getNumChannels() && blockLength > 0 && s.workBuffer.getNumSamples() >= blockLength)
    {
        const auto audio = s.workBuffer.getChannelRange (0, c).getSubRange (0, blockLength);
        const auto metering = s.workBuffer.getChannelRange (c + numTraces, c).getSubRange (0, blockLength);
        for (int pos = 0; pos < n;)
        {
            const auto fill = static_cast<int> (s.fillPosition);
            const int k = std::min (blockLength - fill, n - pos);
            for (int i = 0; i < tableSize; ++i)
            {
                float* hostSide = table[static_cast<std::size_t> (i)] + pos;
                std::swap_ranges (hostSide, hostSide + k, s.workBuffer.getWritePointer (i) + fill);
            }
            s.fillPosition += static_cast<std::uint64_t> (k);
            pos += k;

            if (s.fillPosition == static_cast<std::uint64_t> (blockLength))
            {
                s.fillPosition = 0;
                chain->processBlock (audio, f, bypassed, metering);
                if (s.telemetryWasActive)
                {
                    const auto readouts = chain->getBlockGainReduction();
                    for (std::size_t r = 0; r < readouts.size(); ++r)
                        s.gainReductionMaxima[r] = std::max (s.gainReductionMaxima[r], readouts[r]);
                }
                const auto produced = chain->getStageTraces();
                for (int t = 0; t < numTraces; ++t)
                {
                    float* out = s.workBuffer.getWritePointer (c + t);
                    const float* in = produced.values[static_cast<std::size_t> (t)];
                    const bool has = produced.produced && in != nullptr && (t != 2 || produced.trace2Produced);
                    if (has)
                        std::copy (in, in + blockLength, out);
                    else
                        std::fill (out, out + blockLength, StageTraces::neutral[static_cast<std::size_t> (t)]);
                }
            }
        }
    }

    if (s.traceWarmup > 0)
    {
        const int w = std::min (n, s.traceWarmup);
        for (int t = 0; t < numTraces; ++t)
        {
            float* out = traces.getWritePointer (t);
            std::fill (out, out + w, StageTraces::neutral[static_cast<std::size_t> (t)]);
        }
        s.traceWarmup -= w;
    }
}
} // namespace Tessel2
