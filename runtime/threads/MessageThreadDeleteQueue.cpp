/*
 * Keeps shared objects until their last reference can be dropped on the message thread. Producers
 * append to the pending queue under a mutex; each timer tick moves those entries to the held list,
 * which needs no lock, and lets go of the objects nobody else owns.
 */
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include "runtime/core/SingletonHolder.h"
#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>

namespace core::threads
{
namespace
{
constexpr int tickPeriodMs = 1000;
constexpr std::size_t heldReserve = 10000;

core::SingletonHolder<MessageThreadDeleteQueue>& holder()
{
    static core::SingletonHolder<MessageThreadDeleteQueue> instance;
    return instance;
}
} // namespace

MessageThreadDeleteQueue* MessageThreadDeleteQueue::getInstance() { return holder().get(); }

MessageThreadDeleteQueue::MessageThreadDeleteQueue()
{
    held.reserve (heldReserve);
    startTimer (tickPeriodMs);
}

MessageThreadDeleteQueue::~MessageThreadDeleteQueue()
{
    stopTimer();
    holder().clear (this);
    // Unlike a tick, this drops the references without looking at the use count, so an object
    // still shared elsewhere outlives the queue.
    held.clear();
    std::shared_ptr<PointerDeleterBase> entry;
    while (pending.tryPop (entry))
        entry.reset();
}

void MessageThreadDeleteQueue::pushHolder (std::shared_ptr<PointerDeleterBase> entry)
{
    const std::scoped_lock lock (producerMutex);
    pending.push (std::move (entry));
}

void MessageThreadDeleteQueue::collectPending()
{
    // The entry stays at the queue's front until the held list has taken it, so that running out
    // of memory here loses nothing.
    while (auto* front = pending.front())
    {
        held.push_back (std::move (*front));
        pending.popFront();
    }
}

void MessageThreadDeleteQueue::timerCallback()
{
    core::invokeCatching ("the message-thread delete queue", [this] {
        // Collecting first allows a newly pushed object to go in this same tick if its other
        // owners have already let go.
        collectPending();
        for (auto& entry : held)
            entry->releaseIfLastOwner();
        held.erase (std::remove_if (held.begin(), held.end(), [] (const auto& entry) { return ! entry->isHolding(); }),
                    held.end());
    });
}
} // namespace core::threads
