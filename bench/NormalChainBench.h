#pragma once

#include "chain/NormalProcessor.h"
#include "dsp/filters/DspBuffer.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

// Shared by the chain benchmarks: a normal chain built as the product builds it, programme
// material fed block by block, and the release that lets the chain's deferred deletes run.
namespace t2bench
{
/** A normal chain built for stereo at `sampleRate` with host blocks of 512 (no loader thread),
    as the product's chain factory builds it. Message thread, inside a JUCE initialiser. */
inline std::shared_ptr<Tessel2::NormalProcessor> buildNormalChain (const Tessel2::NormalChainParameters& params, int factor,
                                                                   double sampleRate)
{
    Tessel2::ChainPrepareRequest request;
    request.sampleRate = sampleRate;
    request.blockSize = 512;
    request.numChannels = 2;
    request.valid = true;
    Tessel2::NormalProcessor::BuildLinks links;
    links.startLoader = false;
    return Tessel2::NormalProcessor::build (params, factor, request, links);
}

/** Consecutive blocks of a stereo programme, wrapping round before the block that would run
    past its end, so that every iteration meets fresh material. */
struct ProgrammeFeed
{
    const std::vector<std::vector<float>>& programme;
    int offset = 0;

    /** The next `frames` of both channels into `write (channel, source, frames)`. */
    template <typename Write>
    void next (int frames, Write&& write)
    {
        for (std::size_t c = 0; c < 2; ++c)
            write (static_cast<int> (c), programme[c].data() + offset, frames);
        const int length = static_cast<int> (programme[0].size());
        offset = offset + 2 * frames > length ? 0 : offset + frames;
    }

    void next (core::dsp::DspBuffer& block)
    {
        next (block.getNumSamples(), [&] (int c, const float* source, int frames) { std::copy_n (source, frames, block.getWritePointer (c)); });
    }
};

/** One fixed block through the chain with its telemetry and gain-reduction capture running, as
    while the editor is open. Audio thread. */
inline void processWithTelemetry (Tessel2::NormalProcessor& chain, core::dsp::DspBuffer& block, int factor, core::dsp::DspBuffer& side)
{
    chain.fixedBlocks.telemetryWasActive = true;
    chain.fixedBlocks.gainCaptureActive = true;
    chain.fixedBlocks.stereoTelemetryWanted = true;
    chain.processBlock (block, factor, false, side);
}

/** Runs the message thread's deferred deletes that releasing a chain (or a processor) queues. */
inline void flushDeferredDeletes()
{
    for (int pass = 0; pass < 2; ++pass)
        core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
}
} // namespace t2bench
