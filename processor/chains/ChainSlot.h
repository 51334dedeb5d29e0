#pragma once

#include "processor/chains/PreparedChain.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tessel2
{
/** One of the processor's six prepared chains (engine x oversampling factor).

    The chain is published without locks on the reader's side. Writers (a build publishing a
    chain, a release pass) hold the processor's chain mutex. A reader (the audio thread, or a
    thread that touches a chain's readouts) raises `users`, reads `published` and the slot's
    generation stamp, uses the chain only when the stamp is the current preparation generation,
    and lowers `users`; it never locks and never frees. A chain that a publication replaces waits
    in `retired` until a release pass finds no reader inside. */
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

/** The slots in order: first-edition engine at factors 0, 1, 2, then the normal engine. */
inline constexpr int numChainSlots = 6;
inline constexpr int legacyEngineKind = 0;
inline constexpr int normalEngineKind = 1;

[[nodiscard]] constexpr int chainSlotIndex (int engineKind, int factor) noexcept
{
    return (engineKind == legacyEngineKind ? 0 : 3) + (factor < 0 ? 0 : (factor > 2 ? 2 : factor));
}
} // namespace Tessel2
