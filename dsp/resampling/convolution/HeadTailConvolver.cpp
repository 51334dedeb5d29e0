/*
 * Splits a response at `headSpan` between two engines and adds their outputs. The constructor
 * sizes the scratch buffers and prepares the engines; process feeds both the same chunk, sums in
 * `headOutput` and writes to the caller's view last. The engines carry history from call to call,
 * so chunks must arrive in signal order.
 */
#include "dsp/resampling/convolution/HeadTailConvolver.h"

#include <algorithm>

HeadTailConvolver::HeadTailConvolver (const core::dsp::DspBuffer& ir, int numChannels, int maxBlock, int headSpan,
                                      int headBlock)
    : irLength (static_cast<unsigned int> (ir.getNumSamples()))
{
    headOutput.setSize (numChannels, maxBlock);
    tailOutput.setSize (numChannels, maxBlock);

    const int length = ir.getNumSamples();
    head = std::make_unique<PartitionedConvolutionEngine>();
    head->prepare (ir, 0, std::min (headSpan, length), headBlock, numChannels);
    if (headSpan < length)
    {
        tail = std::make_unique<PartitionedConvolutionEngine>();
        // Prepare rounds the block up to a power of two of at least 32, so `headSpan` must be one:
        // 100 would give 128, a tail 28 samples late.
        tail->prepare (ir, headSpan, length - headSpan, headSpan, numChannels);
    }
}

void HeadTailConvolver::process (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output) noexcept
{
    const int n = std::min (input.getNumSamples(), headOutput.getNumSamples());
    const auto headChunk = headOutput.getSubRange (0, n);
    // Goes to scratch because `output` may be the input's memory, which the tail has yet to read.
    head->process (input.getSubRange (0, n), headChunk, false);
    if (tail != nullptr)
    {
        const auto tailChunk = tailOutput.getSubRange (0, n);
        tail->process (input.getSubRange (0, n), tailChunk, true);
        headChunk.setToSum (headChunk, tailChunk);
    }

    const int channels = std::min (headOutput.getNumChannels(), output.getNumChannels());
    const int count = std::min (n, output.getNumSamples());
    for (int ch = 0; ch < channels; ++ch)
        std::copy (headChunk.getReadPointer (ch), headChunk.getReadPointer (ch) + count, output.getWritePointer (ch));
}

void HeadTailConvolver::reset() noexcept
{
    head->reset();
    if (tail != nullptr)
        tail->reset();
}
