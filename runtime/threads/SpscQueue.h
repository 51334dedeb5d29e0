#pragma once

// The only file that includes the single-producer single-consumer queue; everything else,
// including the audio thread's hand-overs, uses it through SpscQueue.
//
// The queue annotates its fences for ThreadSanitizer only when the compiler offers
// __has_feature(thread_sanitizer), which g++ lacks; without the annotations g++'s sanitizer
// reports races through the bare fences. They are supplied here, on one shared object.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateHappensBefore (const char* file, int line, void* address);
extern "C" void AnnotateHappensAfter (const char* file, int line, void* address);

namespace core::threads::detail
{
inline int spscQueueSanitizerAnchor = 0;
} // namespace core::threads::detail

    #define AE_TSAN_ANNOTATE_RELEASE() \
        AnnotateHappensBefore (__FILE__, __LINE__, static_cast<void*> (&::core::threads::detail::spscQueueSanitizerAnchor))
    #define AE_TSAN_ANNOTATE_ACQUIRE() \
        AnnotateHappensAfter (__FILE__, __LINE__, static_cast<void*> (&::core::threads::detail::spscQueueSanitizerAnchor))
#endif

#include <readerwriterqueue/readerwriterqueue.h>

#include <cstddef>
#include <new>
#include <utility>

namespace core::threads
{
/** A first-in first-out queue for one producer and one consumer at a time, without locks.
    Callers with several producers serialise them with a lock of their own.

    Storage comes in blocks: the first holds `initialCapacity` entries without allocating, each
    further one doubles the previous size up to MaxBlockSize slots. `push` adds a block when the
    queue is full; `tryPush` never allocates and fails instead, which is what the audio thread
    uses. */
template <typename T, std::size_t MaxBlockSize = 512>
class SpscQueue
{
public:
    /** One first block of 128 slots (a block keeps one slot spare). */
    static constexpr std::size_t defaultInitialCapacity = 127;

    explicit SpscQueue (std::size_t initialCapacity = defaultInitialCapacity)
        : queue (initialCapacity)
    {
    }

    SpscQueue (const SpscQueue&) = delete;
    SpscQueue& operator= (const SpscQueue&) = delete;

    /** Producer: appends, adding a block when full. Throws std::bad_alloc, with nothing queued,
        when that block cannot be allocated. */
    template <typename U>
    void push (U&& value)
    {
        if (! queue.enqueue (std::forward<U> (value)))
            throw std::bad_alloc();
    }

    /** Producer: appends without allocating; false (and nothing queued) when full. */
    template <typename U>
    [[nodiscard]] bool tryPush (U&& value)
    {
        return queue.try_enqueue (std::forward<U> (value));
    }

    /** Consumer: moves the front entry out; false when the queue is empty. */
    [[nodiscard]] bool tryPop (T& result) { return queue.try_dequeue (result); }

    /** Consumer: the front entry, or null when the queue is empty. */
    [[nodiscard]] T* front() const { return queue.peek(); }

    /** Consumer: removes the front entry; false when the queue is empty. */
    bool popFront() { return queue.pop(); }

    /** Either side: the number of entries, exact only when the other side is idle. */
    [[nodiscard]] std::size_t sizeApprox() const { return queue.size_approx(); }

    /** The number of entries the queue holds without allocating. */
    [[nodiscard]] std::size_t capacity() const { return queue.max_capacity(); }

private:
    moodycamel::ReaderWriterQueue<T, MaxBlockSize> queue;
};
} // namespace core::threads
