#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessel2_legacy_core::dsp
{
/** A named pool of preallocated two-channel scratch buffers in one arena, from which the legacy
    engine borrows during one process call without allocating. The buffer length follows the rate
    (`lengthMs` > 0) or the spec's maximum block size (`lengthMs` <= 0).

    Acquire and release run on the audio thread, in constant time, and never allocate; resizing
    (`specChanged`) runs on the prepare thread while nothing is borrowed. A pool is owned by its
    spec's pool collection. */
class BufferPool : public SpecListener
{
public:
    /** A borrowed buffer: {pool, index}. An empty handle (no pool) is what a refused acquire
        gives; callers skip their work and pass the audio through. */
    struct Handle
    {
        BufferPool* pool = nullptr;
        int index = -1;

        [[nodiscard]] bool isValid() const noexcept { return pool != nullptr; }
        [[nodiscard]] core::dsp::DspBuffer& buffer() const noexcept { return pool->buffers[static_cast<std::size_t> (index)]; }
    };

    /** [prepare thread] `count` buffers, sized for the spec's current values. */
    BufferPool (SpecWrapper& ownerSpec, std::string name, int count, double lengthMs);
    ~BufferPool() override;

    /** [prepare thread] New length = lengthMs x samples per ms (truncated) when lengthMs > 0, else
        the maximum block size; then a resize. */
    void specChanged() override;

    /** [prepare thread] Reallocates the arena for every buffer at the new length, re-points the
        views into it and clears them. Indices and in-use bits stay. A length the arena cannot hold
        throws std::bad_alloc and leaves the old buffers in place. */
    void resize (int newLengthSamples);

    /** [audio thread] Lends the free buffer on top of the stack (index 0 first). On an exhausted
        pool (a usage error) debug builds assert and release builds return an empty handle. */
    [[nodiscard]] Handle acquire() noexcept;

    /** [audio thread] Returns a borrowed buffer and empties the handle, so that it returns once. An
        empty handle does nothing; a handle of another pool, an index out of range or one not in
        use is a usage error: debug builds assert, release builds ignore it. */
    void release (Handle& handle) noexcept;

    [[nodiscard]] int getCount() const noexcept { return static_cast<int> (buffers.size()); }
    [[nodiscard]] int getFreeCount() const noexcept { return freeCount; }
    [[nodiscard]] int getHighWater() const noexcept { return highWater; }
    [[nodiscard]] int getLengthSamples() const noexcept { return lengthSamples; }
    [[nodiscard]] double getLengthMs() const noexcept { return lengthMs; }
    [[nodiscard]] bool isInUse (int index) const noexcept;
    [[nodiscard]] core::dsp::DspBuffer& getBuffer (int index) noexcept { return buffers[static_cast<std::size_t> (index)]; }

private:
    void setInUse (int index, bool used) noexcept;

    double lengthMs;
    core::dsp::DspBuffer arena;
    std::vector<core::dsp::DspBuffer> buffers;
    std::vector<int> freeIndices;
    std::vector<std::uint64_t> inUse;
    int freeCount;
    int lengthSamples = 0;
    int highWater = 0;
};
} // namespace tessel2_legacy_core::dsp
