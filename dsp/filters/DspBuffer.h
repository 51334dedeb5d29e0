#pragma once

#include "dsp/filters/ZeroedArray.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::dsp
{
/** The planar multichannel float buffer of all DSP code: at once an owner of 32-byte aligned
    storage and a view (channel table, counts, offsets) onto samples that live in its own storage
    or in somebody else's. It also serves as an arena from which other views are carved.

    Layout of one allocation of C channels by N samples, from a 32-byte boundary: the channel
    table (C pointers) padded to 32 bytes, then C rows of N floats, each padded to 32 bytes, so
    every row starts aligned.

    Copying gives a second view onto the same samples and never copies or allocates storage, so
    views can be passed by value on the audio thread. Moving carries the storage along, so the
    views into it stay valid. A view stays valid while the memory it points into is unchanged.

    Used by one thread at a time; owners size their buffers on prepare paths, never while the
    audio thread uses them. */
class DspBuffer
{
public:
    DspBuffer() noexcept = default;

    /** A view onto foreign memory: `channelTable` must hold `numChannels` row pointers, each with
        at least `numSamples` samples, and outlive the view. */
    DspBuffer (float* const* channelTable, int numChannels, int numSamples) noexcept;

    DspBuffer (const DspBuffer& other) noexcept;
    DspBuffer& operator= (const DspBuffer& other) noexcept;
    DspBuffer (DspBuffer&& other) noexcept;
    DspBuffer& operator= (DspBuffer&& other) noexcept;
    ~DspBuffer() = default;

    /** Makes the buffer an owner of storage for numChannels x numSamples. Equal sizes change
        nothing. With avoidReallocating, an owner laid out for at least this size only changes
        its counts. Throws std::bad_alloc for negative sizes. */
    void setSize (int numChannels, int numSamples, bool keepExistingContent = false,
                  bool clearExtraSpace = false, bool avoidReallocating = false);

    /** Writes 0 into every visible sample. Like the other sample operations it is const: a view
        does not own the samples it shows, so a const view still writes through (as a span does). */
    void clear() const noexcept;

    /** Bytes one allocation of numChannels x numSamples takes (table and padded rows). Throws
        std::bad_alloc for negative arguments or when the size overflows. */
    [[nodiscard]] static std::size_t bytesNeeded (int numChannels, int numSamples);

    /** Prepares this buffer as an arena of at least `bytes` usable bytes from a 32-byte boundary
        and forgets what was carved from it before (views into it may become invalid). The view
        fields are emptied. Throws std::bad_alloc for impossible sizes. */
    void reserveStorage (std::size_t bytes);

    /** Carves a numChannels x numSamples view out of the arena's unused bytes, zeroed only as far
        as the arena's memory is. Carving beyond the arena is a usage error: it asserts in debug
        builds and returns an empty view (no channels, no samples) while leaving the arena as it
        was. The view owns nothing. */
    [[nodiscard]] static DspBuffer allocateFrom (DspBuffer& arena, int numChannels, int numSamples);

    /** Element-wise operations over this view's channels and samples; the sources must have at
        least as many channels and samples, and this view may be one of them. */
    void setToSum (const DspBuffer& a, const DspBuffer& b) const noexcept;
    void setToSumWithGain (const DspBuffer& a, const DspBuffer& b, float gain) const noexcept;
    void setToProduct (const DspBuffer& a, const DspBuffer& b) const noexcept;

    /** A view of `length` samples from sample `start` of every channel of this view. */
    [[nodiscard]] DspBuffer getSubRange (int start, int length) const noexcept;

    /** A view of `count` channels from channel `first` of this view, over all its samples. */
    [[nodiscard]] DspBuffer getChannelRange (int first, int count) const noexcept;

    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }
    [[nodiscard]] int getNumSamples() const noexcept { return numSamples; }
    [[nodiscard]] bool isEmpty() const noexcept { return numChannels <= 0 || numSamples <= 0; }

    /** The first visible sample of a channel of the view. */
    [[nodiscard]] float* getWritePointer (int channel) const noexcept
    {
        return channels[channelOffset + channel] + sampleOffset;
    }
    [[nodiscard]] const float* getReadPointer (int channel) const noexcept { return getWritePointer (channel); }

    [[nodiscard]] std::int64_t getSampleOffset() const noexcept { return sampleOffset; }
    [[nodiscard]] std::int64_t getChannelOffset() const noexcept { return channelOffset; }
    [[nodiscard]] std::size_t getCapacityBytes() const noexcept { return capacityBytes; }
    [[nodiscard]] std::size_t getUsedBytes() const noexcept { return usedBytes; }
    [[nodiscard]] int getAllocatedChannels() const noexcept { return allocatedChannels; }
    [[nodiscard]] int getAllocatedSamples() const noexcept { return allocatedSamples; }
    [[nodiscard]] bool ownsStorage() const noexcept { return capacityBytes != 0; }

private:
    void takeViewFields (const DspBuffer& other) noexcept;
    void adoptStorage (DspBuffer&& arena) noexcept;
    void makeEmpty() noexcept;
    void clearViewFields() noexcept;
    [[nodiscard]] bool pointsInto (const DspBuffer& other) const noexcept;

    ZeroedArray<std::byte> storage;
    std::byte* alignedBase = nullptr;
    std::size_t capacityBytes = 0;
    std::size_t usedBytes = 0;
    float* const* channels = nullptr;
    int numChannels = 0;
    int numSamples = 0;
    std::int64_t sampleOffset = 0;
    std::int64_t channelOffset = 0;
    int allocatedChannels = 0;
    int allocatedSamples = 0;
};
} // namespace core::dsp
