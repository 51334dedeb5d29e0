#pragma once

#include "processor/chains/PreparedChain.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Tessel2
{
/** One of the processor's six prepared chains (engine x oversampling factor).

    The chain is published without locks on the reader's side: one writer (ChainSlotPublication)
    and one reader (ChainSlotReader, processor/driver/ChainSlotReader.h) implement the protocol,
    and every caller goes through them. Writers (a build publishing a chain, a release pass) hold
    the processor's chain mutex. A reader raises `users`, checks the slot's generation stamp
    around its read of `published` and lowers `users`; it never locks and never frees. A chain
    that a publication replaces waits in `retired` until a release pass finds no reader inside. */
struct ChainSlot
{
    /** Owns the chain `published` names; empty until the first publication. */
    std::shared_ptr<PreparedChain> current;
    /** Chains replaced while a reader may still hold them. */
    std::vector<std::shared_ptr<PreparedChain>> retired;
    std::atomic<PreparedChain*> published { nullptr };
    /** Readers currently inside the slot. */
    std::atomic<std::int32_t> users { 0 };
};

/** Releases the slot's retired chains when no reader is inside. Chain mutex held; never on the
    audio thread (it frees). */
inline void releaseRetiredChains (ChainSlot& slot) noexcept
{
    if (slot.users.load() == 0)
        slot.retired.clear();
}

/** The publication of a built chain into a slot, in its steps: the stamp to 0, the pointer
    exchanged (the replaced chain kept in `retired`), the retired chains released when no reader
    is inside, the stamp to the new generation. `run` takes them all; a test takes them one at a
    time between a reader's loads. Chain mutex held; never on the audio thread. The constructor
    reserves room for the replaced chain (it may throw std::bad_alloc, before anything changed);
    the steps themselves do not throw. */
class ChainSlotPublication
{
public:
    ChainSlotPublication (ChainSlot& slotToWrite, std::atomic<std::uint64_t>& stampToWrite,
                          std::shared_ptr<PreparedChain> chainToPublish, std::uint64_t generationOfChain)
        : slot (slotToWrite),
          stamp (stampToWrite),
          chain (std::move (chainToPublish)),
          generation (generationOfChain)
    {
        slot.retired.reserve (slot.retired.size() + 1);
    }

    static constexpr int numSteps = 4;

    /** Takes the next step; false once every step was taken. */
    bool step() noexcept
    {
        switch (stepsTaken)
        {
            case 0: stamp.store (0); break;
            case 1:
                if (slot.current != nullptr)
                    slot.retired.push_back (std::move (slot.current)); // room reserved
                slot.published.exchange (chain.get());
                slot.current = std::move (chain);
                break;
            case 2: releaseRetiredChains (slot); break;
            case 3: stamp.store (generation); break;
            default: return false;
        }
        ++stepsTaken;
        return true;
    }

    void run() noexcept
    {
        while (step())
        {
        }
    }

private:
    ChainSlot& slot;
    std::atomic<std::uint64_t>& stamp;
    std::shared_ptr<PreparedChain> chain;
    std::uint64_t generation;
    int stepsTaken = 0;
};

/** The slots in order: first-edition engine at factors 0, 1, 2, then the normal engine. */
inline constexpr int numChainSlots = 6;
inline constexpr int legacyEngineKind = 0;
inline constexpr int normalEngineKind = 1;

[[nodiscard]] constexpr int chainSlotIndex (int engineKind, int factor) noexcept
{
    return (engineKind == legacyEngineKind ? 0 : 3) + (factor < 0 ? 0 : (factor > 2 ? 2 : factor));
}
} // namespace Tessel2
