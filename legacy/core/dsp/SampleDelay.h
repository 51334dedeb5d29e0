#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"

namespace tessel2_legacy_core::dsp
{
/** Integer delay of up to two channels through a ring, for the first edition's alignment delays.
    The owner sets `requestedCapacity` and `delay`, and calls `specChanged` to apply a new
    capacity. Registered as "SampleDelay"; `process` runs on the audio thread. */
class SampleDelay : public SpecListener
{
public:
    /** The ring starts one block long, the delay one block; then `specChanged` sizes the ring. */
    SampleDelay (std::shared_ptr<SpecWrapper> spec, int maximumDelay);

    /** [prepare thread] ringLength = max(requestedCapacity, 4 x block + 1), ring cleared, write
        position 0. */
    void specChanged() override;

    /** [audio thread] Delays min(input, output) samples of the first two channels by `delay`;
        input and output may be the same view. */
    void process (const core::dsp::DspBuffer& input, const core::dsp::DspBuffer& output) noexcept;

    /** [prepare or audio thread] Clears the ring and rewinds the write position. */
    void clear() noexcept;

    core::dsp::DspBuffer ring;
    /** The ring as the stages see it. */
    core::dsp::DspBuffer ringView;
    int requestedCapacity;
    int ringLength;
    int delay;
    int writePos = 0;
};
} // namespace tessel2_legacy_core::dsp
