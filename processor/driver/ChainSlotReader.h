#pragma once

#include "processor/chains/ChainSlot.h"

#include <atomic>
#include <cstdint>

namespace Tessel2
{
/** The points between the reader's loads, named for a test probe that acts there. */
enum class ChainSlotReadStep
{
    entered,       ///< `users` raised, nothing read yet
    stampRead,     ///< the stamp read the first time
    pointerRead,   ///< `published` read
    stampReadAgain ///< the stamp read the second time; the decision follows
};

/** The probe of an ordinary reader: does nothing, and compiles away. */
struct NoChainSlotProbe
{
    constexpr void operator() (ChainSlotReadStep) const noexcept {}
};

/** The one reader of a chain slot, for the guard's lifetime (any thread; the audio thread is the
    main one). It raises the slot's `users`, reads the generation stamp, then `published`, then the
    stamp again, and accepts the chain only when it is non-null and both stamps equal the expected
    generation. The publication (ChainSlotPublication) writes the stamp 0, then the pointer, then
    the new generation, so a pointer read between two equal non-zero stamps is the one that
    generation published: a reader that reads the pointer before a publication and the stamp after
    it is refused, never handed another preparation's chain. Generation 0 never matches (it marks a
    publication in progress).

    The accepted chain stays alive until the guard goes: a publication keeps a chain it replaces
    in `retired` while `users` is raised. Nothing here locks, waits or frees.

    The `anyGeneration` form accepts whatever chain is published, whatever it was built for (the
    resets, which clear every published chain). */
template <typename Probe = NoChainSlotProbe>
class BasicChainSlotReader
{
public:
    struct AnyGeneration
    {
    };
    static constexpr AnyGeneration anyGeneration {};

    BasicChainSlotReader (ChainSlot& slotToRead, const std::atomic<std::uint64_t>& stamp, std::uint64_t generation,
                          Probe probeToCall = {}) noexcept
        : slot (slotToRead),
          probe (probeToCall)
    {
        slot.users.fetch_add (1);
        probe (ChainSlotReadStep::entered);
        const auto before = stamp.load();
        probe (ChainSlotReadStep::stampRead);
        auto* candidate = slot.published.load();
        probe (ChainSlotReadStep::pointerRead);
        const auto after = stamp.load();
        probe (ChainSlotReadStep::stampReadAgain);
        if (generation != 0 && before == generation && after == generation)
            chain = candidate;
    }

    BasicChainSlotReader (ChainSlot& slotToRead, AnyGeneration, Probe probeToCall = {}) noexcept
        : slot (slotToRead),
          probe (probeToCall)
    {
        slot.users.fetch_add (1);
        probe (ChainSlotReadStep::entered);
        chain = slot.published.load();
        probe (ChainSlotReadStep::pointerRead);
    }

    ~BasicChainSlotReader() { slot.users.fetch_sub (1); }

    BasicChainSlotReader (const BasicChainSlotReader&) = delete;
    BasicChainSlotReader& operator= (const BasicChainSlotReader&) = delete;

    /** The accepted chain, or null. */
    [[nodiscard]] PreparedChain* get() const noexcept { return chain; }

private:
    ChainSlot& slot;
    Probe probe;
    PreparedChain* chain = nullptr;
};

using ChainSlotReader = BasicChainSlotReader<>;
} // namespace Tessel2
