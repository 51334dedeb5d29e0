#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/convolution/PartitionedConvolutionEngine.h"

#include <memory>

/** Zero-latency convolution with one whole impulse response from two partitioned engines: the
    head engine runs in immediate mode over the first `headSpan` samples of the response; when the
    response is longer, the tail engine runs in delayed mode over the rest with a block of exactly
    `headSpan` samples, so its one-block latency equals the offset it starts at and the sum is the
    exact convolution without latency (Gardner, "Efficient convolution without input-output
    delay", JAES 1995, in its two-segment form).

    Built off the audio thread by CrossfadingConvolver, processed on the audio thread in chunks of
    at most `maxBlock` samples, freed off the audio thread. */
class HeadTailConvolver
{
public:
    /** Builds both engines for `ir` (all its samples). Throws what engine preparation throws. */
    HeadTailConvolver (const core::dsp::DspBuffer& ir, int numChannels, int maxBlock, int headSpan, int headBlock);

    /** One chunk of at most `maxBlock` samples; `output` may alias `input`. */
    void process (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output) noexcept;

    /** Clears both engines' history. */
    void reset() noexcept;

    [[nodiscard]] unsigned int getIrLength() const noexcept { return irLength; }
    [[nodiscard]] const PartitionedConvolutionEngine& getHead() const noexcept { return *head; }
    [[nodiscard]] const PartitionedConvolutionEngine* getTail() const noexcept { return tail.get(); }

private:
    unsigned int irLength;
    core::dsp::DspBuffer headOutput;
    core::dsp::DspBuffer tailOutput;
    std::unique_ptr<PartitionedConvolutionEngine> head;
    std::unique_ptr<PartitionedConvolutionEngine> tail;
};
