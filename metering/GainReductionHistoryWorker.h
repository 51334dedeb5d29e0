#pragma once

#include "metering/GainReductionHistory.h"
#include "metering/GainReductionSnapshot.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Tessel2
{
/** The editor's side of the gain-reduction history: a thread that every 4 ms drains the
    processor's history and, when the publisher asked, builds a snapshot, which the publisher then
    takes without waiting.

    Threads: constructed and destroyed on the message thread (one per editor); `requestSnapshot`
    and `takeSnapshot` on the message thread (the publisher). The history outlives the worker. */
class GainReductionHistoryWorker
{
public:
    /** Starts the thread at once; throws std::system_error when it cannot be created. */
    explicit GainReductionHistoryWorker (GainReductionHistory& history);
    /** Stops and joins the thread. */
    ~GainReductionHistoryWorker();

    GainReductionHistoryWorker (const GainReductionHistoryWorker&) = delete;
    GainReductionHistoryWorker& operator= (const GainReductionHistoryWorker&) = delete;

    /** Asks for a snapshot; the thread sees the request on its next pass (within one wait). */
    void requestSnapshot() noexcept { snapshotRequested.store (true, std::memory_order_release); }

    /** Never waits. When a snapshot is ready and still of the requested epoch, swaps it whole
        with `inOut` and returns true; false when the worker is publishing, nothing is ready, or
        the snapshot predates a clear or a new preparation (it is then dropped). */
    [[nodiscard]] bool takeSnapshot (GainReductionSnapshot& inOut);

private:
    void run();
    void publish();

    GainReductionHistory& history;
    std::atomic<bool> stop { false };
    std::atomic<bool> snapshotRequested { false };
    std::mutex snapshotMutex;
    std::mutex waitMutex;
    std::condition_variable wakeUp;
    GainReductionSnapshot snapshot;
    bool snapshotReady = false;
    /** The build's buffer; after a publish it holds the snapshot that was replaced. */
    GainReductionSnapshot spare;
    std::thread thread;
};
} // namespace Tessel2
