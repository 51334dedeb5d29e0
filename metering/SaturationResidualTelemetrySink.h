#pragma once

#include "dsp/filters/DspBuffer.h"

#include <cstdint>

namespace Tessel2
{
/** Where a saturation stage hands the input and output of a block to the saturation response
    analyser: the input takes a slot, the output completes it (or the slot is given up). All four
    operations are [audio thread] and never allocate, lock or wait. */
class SaturationResidualTelemetrySink
{
public:
    virtual ~SaturationResidualTelemetrySink() = default;

    /** Copies the stage's input (at 2^oversamplingExponent times the host rate) into a free slot;
        the slot's index, or -1 when none was taken. */
    virtual std::int32_t acquireSlot (const core::dsp::DspBuffer& input, int oversamplingExponent, const void* sourceTag,
                                      bool legacy, bool stageActive) noexcept = 0;
    /** Completes a slot with the stage's output, aligned with its input, and queues it. */
    virtual void commitSlot (std::int32_t slot, const core::dsp::DspBuffer& output) noexcept = 0;
    /** The same for an input that leads its output by 2 samples. */
    virtual void commitDelayedSlot (std::int32_t slot, const core::dsp::DspBuffer& output) noexcept = 0;
    /** Gives a slot up; -1 is ignored. */
    virtual void abandonSlot (std::int32_t slot) noexcept = 0;
};
} // namespace Tessel2
