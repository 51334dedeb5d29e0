#pragma once

#include <atomic>

namespace Tessel2
{
/** A field one thread writes and others read whole, with no order among it and other memory:
    reads and writes are relaxed atomic loads and stores, so the writer's code keeps the look of
    a plain field (the block driver's resting fields, which the editor's publisher reads). Any
    thread; never waits. */
template <typename T>
class RelaxedAtomic
{
public:
    static_assert (std::atomic<T>::is_always_lock_free);

    constexpr RelaxedAtomic() noexcept = default;
    constexpr explicit RelaxedAtomic (T initial) noexcept : value (initial) {}

    RelaxedAtomic (const RelaxedAtomic&) = delete;
    RelaxedAtomic& operator= (const RelaxedAtomic&) = delete;

    T operator= (T next) noexcept
    {
        value.store (next, std::memory_order_relaxed);
        return next;
    }
    operator T() const noexcept { return value.load (std::memory_order_relaxed); }
    [[nodiscard]] T load() const noexcept { return value.load (std::memory_order_relaxed); }

private:
    std::atomic<T> value {};
};
} // namespace Tessel2
