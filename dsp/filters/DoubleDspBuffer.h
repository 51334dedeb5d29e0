#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::dsp
{
/** The double-precision counterpart of DspBuffer: planar double rows for the filters and
    resamplers whose state or work data need more than float precision (loudness filter states,
    oversampling work rows).

    As an owner it holds all its rows in one arena: each row's stride is its sample count times
    8 bytes rounded up to 32, rows follow each other, and every row starts on a 32-byte boundary.
    The channel table lives beside the arena. It is also a view (channel table, channel count,
    sample count, sample offset, channel offset, capacity), and the view fields may point into
    foreign memory.

    Copying gives a second view onto the same samples and never copies or allocates storage;
    moving carries the storage along, so views into it stay valid. A view stays valid while the
    memory it points into is unchanged: setSize on the owner may re-lay or replace its rows.

    Used by one thread at a time; owners size their buffers on prepare paths, never while the
    audio thread uses them. */
class DoubleDspBuffer
{
public:
    DoubleDspBuffer() noexcept = default;

    /** A view onto foreign memory: `channelTable` must hold `numChannels` row pointers, each with
        at least `numSamples` samples, and outlive the view. */
    DoubleDspBuffer (double* const* channelTable, int numChannels, int numSamples) noexcept;

    DoubleDspBuffer (const DoubleDspBuffer& other) noexcept;
    DoubleDspBuffer& operator= (const DoubleDspBuffer& other) noexcept;
    DoubleDspBuffer (DoubleDspBuffer&& other) noexcept;
    DoubleDspBuffer& operator= (DoubleDspBuffer&& other) noexcept;
    ~DoubleDspBuffer() = default;

    /** Makes the buffer an owner of numChannels rows of numSamples doubles, starting at offset 0.
        When both counts equal the current ones nothing happens, and `clear` is ignored then.
        An owner whose arena and channel table are large enough re-lays its rows in place without
        allocating; otherwise one new arena replaces the old one (the old storage is freed only
        after the new one exists, so a failure leaves the buffer as it was). With `clear` every
        row is zeroed; without it the samples are unspecified. Throws std::bad_alloc for
        negative counts or a size that cannot be allocated. */
    void setSize (int numChannels, int numSamples, bool clear = false);

    /** Writes 0 into every visible sample; const as a view does not own what it shows. */
    void clear() const noexcept;

    /** Bytes the rows of numChannels x numSamples take in an arena (without its alignment slack).
        Throws std::bad_alloc for negative counts or an overflowing size. */
    [[nodiscard]] static std::size_t rowBytesNeeded (int numChannels, int numSamples);

    /** A view of `length` samples from sample `start` of every channel of this view. */
    [[nodiscard]] DoubleDspBuffer getSubRange (int start, int length) const noexcept;

    /** A view of `count` channels from channel `first` of this view, over all its samples. */
    [[nodiscard]] DoubleDspBuffer getChannelRange (int first, int count) const noexcept;

    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }
    [[nodiscard]] int getNumSamples() const noexcept { return numSamples; }
    [[nodiscard]] bool isEmpty() const noexcept { return numChannels <= 0 || numSamples <= 0; }

    /** The first visible sample of a channel of the view. */
    [[nodiscard]] double* getWritePointer (int channel) const noexcept
    {
        return channels[channelOffset + channel] + sampleOffset;
    }
    [[nodiscard]] const double* getReadPointer (int channel) const noexcept { return getWritePointer (channel); }

    [[nodiscard]] std::int64_t getSampleOffset() const noexcept { return sampleOffset; }
    [[nodiscard]] std::int64_t getChannelOffset() const noexcept { return channelOffset; }

    /** Samples the last setSize laid out (channels x samples); 0 for a foreign view. */
    [[nodiscard]] std::size_t getCapacity() const noexcept { return capacity; }

    /** Usable bytes of the owned arena from its 32-byte aligned start; 0 when nothing is owned. */
    [[nodiscard]] std::size_t getArenaBytes() const noexcept { return arenaBytes; }
    [[nodiscard]] bool ownsStorage() const noexcept { return ! arena.empty(); }

private:
    void takeViewFields (const DoubleDspBuffer& other) noexcept;
    void releaseStorage() noexcept;
    void clearViewFields() noexcept;
    void layRows (int numChannels, int numSamples) noexcept;
    [[nodiscard]] bool pointsInto (const DoubleDspBuffer& other) const noexcept;

    std::vector<std::byte> arena;
    std::vector<double*> table;
    std::byte* alignedBase = nullptr;
    std::size_t arenaBytes = 0;

    double* const* channels = nullptr;
    int numChannels = 0;
    int numSamples = 0;
    std::int64_t sampleOffset = 0;
    std::int64_t channelOffset = 0;
    std::size_t capacity = 0;
};
} // namespace core::dsp
