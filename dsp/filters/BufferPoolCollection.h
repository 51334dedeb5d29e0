#pragma once

#include "dsp/filters/BufferPool.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace core
{
class SpecWrapper;
}

namespace core::dsp
{
/** The named scratch-buffer pools of one processing spec. The spec resizes every pool before it
    notifies its listeners; audio-thread code borrows from a pool by name for one block.

    Pools are added by owners on prepare paths and live as long as the spec. Lookups by name
    neither allocate nor lock, so `acquire` is safe on the audio thread. */
class BufferPoolCollection
{
public:
    /** The name of the pool that processing code borrows its per-block scratch buffers from. */
    static constexpr std::string_view blockPoolName = "block";

    /** The shortest buffer the "block" pool hands out, in samples. */
    static constexpr int minimumBlockPoolLength = 256;

    explicit BufferPoolCollection (core::SpecWrapper& owner);

    BufferPoolCollection (const BufferPoolCollection&) = delete;
    BufferPoolCollection& operator= (const BufferPoolCollection&) = delete;

    [[nodiscard]] BufferPool* find (std::string_view name) const noexcept;

    /** Creates a pool of 12 buffers under `name`, `lengthMs` long at the owner's rate (0 or less:
        the owner's block size), unless one exists already, which then keeps its length. A length
        that is not finite, negative or beyond int is a usage error: it asserts in debug builds
        and adds no pool. Returns the pool under that name, or null. */
    BufferPool* addPool (const std::string& name, double lengthMs);

    /** Adds the "block" pool as owners do: buffers of max(256, block size) samples, the 256-sample
        minimum held in milliseconds so that a later rate change scales it. Whatever the rate, the
        pool is never shorter than the block size its spec was last prepared with. */
    BufferPool* addBlockPool();

    /** Borrows a buffer from the named pool. A missing or exhausted pool is a usage error: it
        asserts in debug builds and returns an invalid handle; callers then pass audio through. */
    [[nodiscard]] BufferPool::Handle acquire (std::string_view name) noexcept;

    /** Re-derives every pool's length from the owner's rate and block size and resizes it. A pool
        whose length comes out unusable asserts in debug builds and keeps its buffers. Every pool is
        visited even when one fails; the first std::bad_alloc is rethrown afterwards. */
    void resizeToOwner();

    /** The length rule: lengthMs x samplesPerMillisecond when lengthMs > 0, else maxBlockSize;
        empty when that is not finite, negative or above 2147483647. */
    [[nodiscard]] static std::optional<int> lengthInSamples (double lengthMs, double samplesPerMillisecond,
                                                             int maxBlockSize) noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return pools.size(); }

private:
    /** The length rule for the named pool at the owner's numbers; the "block" pool holds at least
        the owner's block size. */
    [[nodiscard]] std::optional<int> lengthFor (std::string_view name, double lengthMs) const noexcept;

    struct NameHash
    {
        using is_transparent = void;
        std::size_t operator() (std::string_view name) const noexcept { return std::hash<std::string_view>() (name); }
    };

    core::SpecWrapper* owner;
    std::unordered_map<std::string, std::unique_ptr<BufferPool>, NameHash, std::equal_to<>> pools;
};
} // namespace core::dsp
