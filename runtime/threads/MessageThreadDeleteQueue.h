#pragma once

#include "runtime/core/SingletonHolder.h"
#include "runtime/threads/SpscQueue.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <mutex>
#include <vector>

namespace core::threads
{
/** One shared object held for release on the message thread. */
class PointerDeleterBase
{
public:
    virtual ~PointerDeleterBase() = default;

    /** Drops the object when this holder is its only owner, destroying it on the calling thread. */
    virtual void releaseIfLastOwner() = 0;

    [[nodiscard]] virtual bool isHolding() const = 0;
};

template <typename T>
class PointerDeleter final : public PointerDeleterBase
{
public:
    explicit PointerDeleter (std::shared_ptr<T> objectToHold) : object (std::move (objectToHold)) {}

    void releaseIfLastOwner() override
    {
        if (object != nullptr && object.use_count() == 1)
            object.reset();
    }

    [[nodiscard]] bool isHolding() const override { return object != nullptr; }

private:
    std::shared_ptr<T> object;
};

/** The process-wide queue that takes shared objects from any thread and drops the last reference
    to each on the message thread, once nobody else holds it: objects whose destruction must not
    happen on the audio thread or on a worker are handed to it instead of being released in place.

    Once a second the message thread moves what was pushed into its held list and releases every
    object it is the only owner of; objects still shared elsewhere are looked at again a second
    later. Whatever it still holds when the library shuts down is released by its destructor. */
class alignas (64) MessageThreadDeleteQueue : public juce::DeletedAtShutdown, private juce::Timer
{
public:
    /** The queue, created on first use; null only for a re-entrant call during its creation. */
    [[nodiscard]] static MessageThreadDeleteQueue* getInstance();

    ~MessageThreadDeleteQueue() override;

    /** Any thread: hands the object over; the caller may drop its own reference right after.
        Throws std::bad_alloc, with nothing queued, when the queue cannot grow. */
    template <typename T>
    void push (const std::shared_ptr<T>& object)
    {
        if (object == nullptr)
            return;
        pushHolder (std::make_shared<PointerDeleter<T>> (object));
    }

    /** Message thread, once a second: releases the objects that only the queue still holds. */
    void timerCallback() override;

private:
    template <typename>
    friend class core::SingletonHolder;

    MessageThreadDeleteQueue();
    void pushHolder (std::shared_ptr<PointerDeleterBase> holder);
    void collectPending();

    std::mutex producerMutex;
    // Producers one at a time under the mutex; the message thread consumes without it.
    SpscQueue<std::shared_ptr<PointerDeleterBase>> pending;
    // Only touched on the message thread.
    std::vector<std::shared_ptr<PointerDeleterBase>> held;
};
} // namespace core::threads
