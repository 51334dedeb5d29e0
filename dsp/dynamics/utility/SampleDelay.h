#pragma once

#include "dsp/dynamics/DspRingBuffer.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <cstdint>
#include <memory>

namespace core::dsp
{
/** A two-channel whole-sample delay with a settable delay up to a fixed maximum, for aligning a
    dry path with a processed one. Each block is written into the ring `delay` samples ahead of
    the read position and read back from it, in at most two contiguous runs per channel.

    Registered as "SampleDelay". `setDelay` and `process` run on the audio thread without
    allocating; `specChanged` (which sizes the ring) on prepare paths. */
class SampleDelay : public core::SpecListener
{
public:
    /** Registers, stores the maximum and starts with a delay of the spec's largest block.
        Throws std::bad_alloc when the ring's size overflows. */
    SampleDelay (std::shared_ptr<core::SpecWrapper> spec, std::uint64_t maximumDelay);
    ~SampleDelay() override;

    /** Capacity max(maximum, 4 x maxBlockSize + 1); ring of at least maxBlockSize + capacity
        samples per channel, cleared; position 0. */
    void specChanged() override;

    /** The delay in samples, cut to the capacity (owners clamp it to the maximum first). Takes
        effect with the next block; the history stays. */
    void setDelay (std::uint64_t samples) noexcept;

    /** Delays up to two channels of `block` in place. Blocks longer than the spec's largest
        block are processed in runs of that length. */
    void process (const DspBuffer& block) noexcept;

    /** Zeroes the history. */
    void reset() noexcept;

    [[nodiscard]] std::uint64_t getDelay() const noexcept { return delay; }
    [[nodiscard]] std::uint64_t getMaximumDelay() const noexcept { return maximumDelay; }
    [[nodiscard]] std::uint64_t getCapacity() const noexcept { return capacity; }
    [[nodiscard]] std::size_t getRingLength() const noexcept { return ring.getLength(); }

private:
    void processRun (const DspBuffer& block) noexcept;

    DspRingBuffer ring;
    std::uint64_t maximumDelay = 0;
    std::uint64_t capacity = 0;
    std::uint64_t delay = 0;
    std::uint64_t position = 0;
};
} // namespace core::dsp
