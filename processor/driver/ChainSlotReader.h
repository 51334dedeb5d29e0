#pragma once

#include "processor/chains/ChainSlot.h"

#include <atomic>
#include <cstdint>

namespace Tessel2
{
/** A reader inside a chain slot for the guard's lifetime: raises the slot's `users`, then reads
    its published chain and generation stamp. `get` is the chain when the stamp is the given
    generation (or when the generation is not checked), else null. The chain stays alive until
    the guard goes; nothing here locks or frees. */
class ChainSlotReader
{
public:
    ChainSlotReader (ChainSlot& slotToRead, const std::atomic<std::uint64_t>& stamp, std::uint64_t generation,
                     bool checkGeneration = true) noexcept
        : slot (slotToRead)
    {
        slot.users.fetch_add (1);
        chain = slot.published.load();
        if (checkGeneration && stamp.load() != generation)
            chain = nullptr;
    }
    ~ChainSlotReader() { slot.users.fetch_sub (1); }

    ChainSlotReader (const ChainSlotReader&) = delete;
    ChainSlotReader& operator= (const ChainSlotReader&) = delete;

    [[nodiscard]] PreparedChain* get() const noexcept { return chain; }

private:
    ChainSlot& slot;
    PreparedChain* chain = nullptr;
};
} // namespace Tessel2
