#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace core::dsp
{
/** A ring of doubles between a producer that delivers uneven amounts and a consumer that takes
    fixed blocks: the oversampling engine joins its resamplers to the host's block sizes with
    four of them. Sized on a preparation path; pushing, popping and clearing never allocate.
    One thread at a time. */
class SampleFifo
{
public:
    /** Makes room for `capacity` samples (at least 1), zeroed, and empties the ring. */
    void prepare (std::int64_t capacity)
    {
        storage.assign (static_cast<std::size_t> (std::max<std::int64_t> (1, capacity)), 0.0);
        clear();
    }

    /** Empties the ring (the samples stay; they are never read again). */
    void clear() noexcept
    {
        readIndex = 0;
        writeIndex = 0;
        fill = 0;
    }

    /** Appends what fits of `count` samples; the rest is dropped. Returns how many were taken. */
    std::int64_t push (const double* data, std::int64_t count) noexcept
    {
        const auto capacity = getCapacity();
        const std::int64_t taken = std::clamp<std::int64_t> (count, 0, capacity - fill);
        for (std::int64_t i = 0; i < taken; ++i)
        {
            storage[static_cast<std::size_t> (writeIndex)] = data[i];
            writeIndex = writeIndex + 1 == capacity ? 0 : writeIndex + 1;
        }
        fill += taken;
        return taken;
    }

    /** Writes `count` samples into `destination`: what the ring holds, then zeros for any
        shortage. Returns how many came from the ring. */
    template <typename Sample>
    std::int64_t popOrZero (Sample* destination, std::int64_t count) noexcept
    {
        const auto capacity = getCapacity();
        const std::int64_t taken = std::clamp<std::int64_t> (count, 0, fill);
        for (std::int64_t i = 0; i < taken; ++i)
        {
            destination[i] = static_cast<Sample> (storage[static_cast<std::size_t> (readIndex)]);
            readIndex = readIndex + 1 == capacity ? 0 : readIndex + 1;
        }
        for (std::int64_t i = taken; i < count; ++i)
            destination[i] = Sample {};
        fill -= taken;
        return taken;
    }

    [[nodiscard]] std::int64_t getCapacity() const noexcept { return static_cast<std::int64_t> (storage.size()); }
    [[nodiscard]] std::int64_t getReadIndex() const noexcept { return readIndex; }
    [[nodiscard]] std::int64_t getWriteIndex() const noexcept { return writeIndex; }
    [[nodiscard]] std::int64_t getFill() const noexcept { return fill; }

private:
    std::vector<double> storage;
    std::int64_t readIndex = 0;
    std::int64_t writeIndex = 0;
    std::int64_t fill = 0;
};
} // namespace core::dsp
