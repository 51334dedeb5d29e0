#pragma once

#include "dsp/filters/DspBuffer.h"

#include <array>
#include <cstddef>

namespace core::dsp
{
/** One named pool of two-channel scratch buffers that audio-thread code borrows for the
    duration of one block and returns before the block ends. All buffers share one 32-byte
    aligned arena, so borrowing and returning are a stack pop or push and one flag, without
    allocating.

    Borrowing and returning happen on the processing thread only; resizing happens between
    blocks (from prepare paths), because it replaces the storage every lent buffer points into. */
class BufferPool
{
public:
    static constexpr std::size_t numBuffers = 12;
    static constexpr int numChannels = 2;

    /** What a borrow hands out: buffer `index` of `pool`. A refused borrow has no pool. */
    struct Handle
    {
        BufferPool* pool = nullptr;
        std::size_t index = 0;

        [[nodiscard]] bool isValid() const noexcept { return pool != nullptr; }
    };

    /** Builds the pool's buffers at lengthSamples; lengthMs is remembered so that the owning
        collection can re-derive the length when the rate changes (0 or less: the block size). */
    BufferPool (int lengthSamples, double lengthMs);

    BufferPool (const BufferPool&) = delete;
    BufferPool& operator= (const BufferPool&) = delete;

    /** Lends the buffer on top of the free stack (buffer 0 first on a fresh pool). An exhausted
        pool is a usage error: it asserts in debug builds and returns an invalid handle. */
    [[nodiscard]] Handle acquire() noexcept;

    /** Returns a borrowed buffer; returning one that is not lent out changes nothing. */
    void release (const Handle& handle) noexcept;

    /** Re-carves every buffer at the new length, zeroed. Lent buffers keep their indices but
        their old storage is gone. Throws std::bad_alloc for a negative or overflowing size and
        then leaves the pool as it was. */
    void resize (int newLengthSamples);

    /** The buffer a valid handle of this pool refers to. */
    [[nodiscard]] DspBuffer& getBuffer (const Handle& handle) noexcept { return buffers[handle.index]; }
    [[nodiscard]] DspBuffer& getBuffer (std::size_t index) noexcept { return buffers[index]; }

    [[nodiscard]] bool isInUse (std::size_t index) const noexcept { return index < numBuffers && inUse[index]; }
    [[nodiscard]] int getLengthSamples() const noexcept { return lengthSamples; }
    [[nodiscard]] double getLengthMs() const noexcept { return lengthMs; }
    [[nodiscard]] std::size_t getFreeCount() const noexcept { return freeCount; }
    [[nodiscard]] std::size_t getHighWaterMark() const noexcept { return highWaterMark; }

private:
    DspBuffer arena;
    std::array<DspBuffer, numBuffers> buffers {};
    std::array<std::size_t, numBuffers> freeStack {};
    std::array<bool, numBuffers> inUse {};
    std::size_t freeCount = numBuffers;
    double lengthMs = 0.0;
    int lengthSamples = 0;
    std::size_t highWaterMark = 0;
};
} // namespace core::dsp
