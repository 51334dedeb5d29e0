#pragma once

#include "processor/Processor.h"
#include "runtime/threads/Thread.h"

#include <atomic>
#include <cstdint>

namespace Tessel2
{
/** The background thread "Tessel2 chain preparation": wakes every 5 ms, releases the chains
    that publications retired once no reader holds them, and when its request counter has moved
    builds the chains of the latest preparation request that are missing, the active engine's
    selected factor first. It abandons a pass when the preparation generation moves on.

    Created and started by the processor's constructor, stopped and joined first by its
    destructor. Anyone raises `chainRequestCounter`; only the thread reads it. */
class Processor::ChainPreparationThread final : public soda::Thread
{
public:
    explicit ChainPreparationThread (Processor& owner);
    /** Sets the stop flag and stops the thread (nothing happens when it stopped already). */
    ~ChainPreparationThread() override;

    /** Sets the stop flag, wakes the thread and joins it; a pass in progress finishes first. */
    void stopAndJoin();

    std::atomic<std::uint64_t> chainRequestCounter { 0 };

private:
    void run() override;
    void releaseRetiredChains();
    void preparePass (const ChainPrepareRequest& request);
    [[nodiscard]] bool allSlotsReady (std::uint64_t generation) const noexcept;

    Processor& processor;
    std::atomic<bool> stopFlag { false };
};
} // namespace Tessel2
