/*
 * Runs a background loop that drains the history and builds snapshots into a private buffer, then
 * swaps them into a shared one. The slow build happens outside `snapshotMutex`, which guards only
 * short swaps, so the taking side can use a try-lock and give up instead of waiting. Requests and
 * the stop signal travel as atomics; `waitMutex` serves only the sleep between passes.
 */
#include "metering/GainReductionHistoryWorker.h"

#include "runtime/threads/Thread.h"

#include <chrono>
#include <utility>

#include <pthread.h>

namespace Tessel2
{
// `thread` is the last member declared, so everything `run()` touches is constructed before the
// thread starts; keep that order.
GainReductionHistoryWorker::GainReductionHistoryWorker (GainReductionHistory& h)
    : history (h),
      thread ([this] { run(); })
{
}

GainReductionHistoryWorker::~GainReductionHistoryWorker()
{
    {
        // Set under the wait's mutex, so the thread cannot miss it between its check and its wait.
        const std::lock_guard lock (waitMutex);
        stop.store (true, std::memory_order_release);
    }
    wakeUp.notify_one();
    if (thread.joinable())
        thread.join();
}

bool GainReductionHistoryWorker::takeSnapshot (GainReductionSnapshot& inOut)
{
    const std::unique_lock lock (snapshotMutex, std::try_to_lock);
    if (! lock.owns_lock() || ! snapshotReady)
        return false;
    // Cleared before the epoch test, so an outdated snapshot is dropped and not tested again.
    snapshotReady = false;
    if (snapshot.epoch != history.currentRequestedEpoch())
        return false;
    std::swap (snapshot, inOut);
    return true;
}

void GainReductionHistoryWorker::publish()
{
    const std::lock_guard lock (snapshotMutex);
    std::swap (snapshot, spare);
    snapshotReady = true;
}

void GainReductionHistoryWorker::run()
{
    const auto name = soda::Thread::systemNameFor ("Tessel2 gain-reduction history");
    pthread_setname_np (pthread_self(), name.c_str());

    while (! stop.load (std::memory_order_acquire))
    {
        if (auto consumer = history.tryLockConsumer(); consumer.owns_lock())
        {
            history.consume();
            // The request is cleared before the build, so one arriving meanwhile stays set for the
            // next pass.
            if (snapshotRequested.exchange (false, std::memory_order_acq_rel) && history.serve (spare))
                publish();
        }

        std::unique_lock lock (waitMutex);
        wakeUp.wait_for (lock, std::chrono::milliseconds (4), [this] { return stop.load (std::memory_order_acquire); });
    }
}
} // namespace Tessel2
