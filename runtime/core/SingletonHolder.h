#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace core
{
/** The static holder of one of the library's process-wide objects: the object is created on first
    use under a recursive lock and published through an atomic pointer, so that later callers on
    any thread get it without locking. The object (a juce::DeletedAtShutdown) is deleted when the
    library shuts down; its destructor calls `clear` so that the next `get` would create a new one.

    Each singleton keeps its holder in a function-local static, so that the lock exists before the
    first use (even from another library's static initialiser) and lives until the process exits. */
template <typename Object>
class SingletonHolder
{
public:
    SingletonHolder() = default;
    SingletonHolder (const SingletonHolder&) = delete;
    SingletonHolder& operator= (const SingletonHolder&) = delete;

    /** The object, created now when it does not exist yet. Null only for a call made on the same
        thread while the object's own constructor runs (a re-entrant creation). */
    [[nodiscard]] Object* get()
    {
        if (auto* existing = instance.load (std::memory_order_acquire))
            return existing;

        const juce::ScopedLock lock (creationLock);

        if (auto* existing = instance.load (std::memory_order_acquire))
            return existing;

        // The lock is recursive and held, so only the creating thread itself can get here.
        if (creating)
            return nullptr;

        creating = true;
        Object* created = nullptr;
        try
        {
            created = new Object();
        }
        catch (...)
        {
            creating = false;
            throw;
        }
        creating = false;
        instance.store (created, std::memory_order_release);
        return created;
    }

    /** The object when it exists, without creating it. */
    [[nodiscard]] Object* getWithoutCreating() const noexcept
    {
        return instance.load (std::memory_order_acquire);
    }

    /** Called by the object's destructor: forgets the object if it is still the published one. */
    void clear (Object* dying) noexcept
    {
        instance.compare_exchange_strong (dying, nullptr, std::memory_order_acq_rel);
    }

private:
    juce::CriticalSection creationLock;
    std::atomic<Object*> instance { nullptr };
    bool creating = false;
};
} // namespace core
