#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Tessel2
{
/** Hands the newest of a stream of records from one writer thread to one reader thread without
    either side waiting: three records and one shared state word. Bits 0-1 of the word name the
    middle record, bit 2 is set once anything was published, bit 3 while a record published since
    the reader's last take waits.

    The writer fills `writeSlot()` and calls `publish()`, which swaps its record into the middle.
    The reader calls `read()`, which swaps the middle record out only when a new one waits and
    otherwise returns the record it took last. Records are copied by value; `T` should be
    trivially copyable so that nothing allocates. */
template <typename T>
class TripleBuffer
{
public:
    static constexpr std::int32_t everPublishedBit = 4;
    static constexpr std::int32_t newRecordBit = 8;

    /** Writer: the record it owns and may fill. */
    [[nodiscard]] T& writeSlot() noexcept { return records[static_cast<std::size_t> (writeIndex)]; }

    /** Writer: makes the filled record the newest one and takes another to fill. */
    void publish() noexcept
    {
        const auto old = state.exchange (writeIndex | everPublishedBit | newRecordBit, std::memory_order_acq_rel);
        writeIndex = old & 3;
    }

    /** Writer: fills and publishes in one step. */
    void publish (const T& record) noexcept
    {
        writeSlot() = record;
        publish();
    }

    /** Reader: true once any record was published. */
    [[nodiscard]] bool hasEverPublished() const noexcept { return (state.load (std::memory_order_acquire) & everPublishedBit) != 0; }

    /** Reader: true while a record published after the last `read` waits. */
    [[nodiscard]] bool hasNewRecord() const noexcept { return (state.load (std::memory_order_acquire) & newRecordBit) != 0; }

    /** Reader: the newest record, or null when nothing was ever published. The record stays
        valid and unchanged until the reader's next `read`. */
    [[nodiscard]] const T* read() noexcept
    {
        const auto current = state.load (std::memory_order_acquire);
        if ((current & everPublishedBit) == 0)
            return nullptr;
        if ((current & newRecordBit) != 0)
        {
            const auto old = state.exchange (readIndex | everPublishedBit, std::memory_order_acq_rel);
            readIndex = old & 3;
        }
        return &records[static_cast<std::size_t> (readIndex)];
    }

    /** Reader: like `read`, but null unless a new record waits. */
    [[nodiscard]] const T* readNew() noexcept { return hasNewRecord() ? read() : nullptr; }

    /** Either side, while the other is idle: back to the state after construction. */
    void clear() noexcept
    {
        records = {};
        state.store (1, std::memory_order_release);
        readIndex = 0;
        writeIndex = 2;
    }

private:
    std::array<T, 3> records {};
    std::atomic<std::int32_t> state { 1 };
    std::int32_t readIndex = 0;
    std::int32_t writeIndex = 2;
};
} // namespace Tessel2
