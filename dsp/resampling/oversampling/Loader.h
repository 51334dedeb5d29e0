#pragma once

#include "runtime/core/UncaughtExceptions.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"
#include "runtime/threads/SpscQueue.h"
#include "runtime/threads/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace core::oversamplerLoader
{
/** The background thread that builds engines (of type Engine, from requests of type Options)
    off the audio thread and publishes the newest one to it without locks.

    - The audio thread asks for an engine with requestEngine() and takes what was published with
      fetchLatest() (or fetchNew()), and hands engines it no longer uses to retireEngine(). None of
      these locks, waits or allocates, and none destroys an engine.
    - The loader thread wakes every 5 ms, builds only the newest pending request, and publishes it
      through three slots that rotate between the producer, the newest publication and the
      consumer, guarded by one atomic word: bits 0-1 the middle slot's index, bit 2 "something was
      published", bit 3 "the middle slot holds a publication the consumer has not taken".
    - Every engine is handed to the message-thread delete queue before it is published, so the
      queue holds a reference from then on and drops the last one on the message thread: every
      other release (the audio thread's, the loader's, this object's destructor) only lowers the
      count, and no engine is ever destroyed anywhere else.

    A request equal in factorLog2, mode and quality to the last one queued is not sent again
    (whatever its spec); a request that finds the queue full is dropped and not remembered, so the
    same request can be sent again later. A request without a spec is never queued, but becomes
    the last request all the same.

    Options needs the fields spec (a pointer type), factorLog2, mode and quality; Engine a
    constructor from `const Options&`. The owner starts the thread and may stop it; the destructor
    stops it too. */
template <typename Options, typename Engine>
class alignas (64) Loader : public soda::Thread
{
public:
    /** One publication: the engine and its stamp (1 for the first, then counting up). */
    struct Published
    {
        std::shared_ptr<Engine> engine;
        std::uint64_t generation = 0;
    };

    static constexpr std::size_t queueCapacity = 31;

    explicit Loader (std::string threadName = "TesselSaturationStagesOversamplingLoader")
        : soda::Thread (std::move (threadName))
    {
        lastRequest.factorLog2 = 2;
        lastRequest.mode = 0;
        lastRequest.quality = 1;
    }

    ~Loader() override
    {
        stop();
        for (auto& slot : slots)
            slot.engine.reset();
        std::shared_ptr<Engine> engine;
        while (retired.tryPop (engine))
            engine.reset();
        Options options;
        while (requests.tryPop (options))
            options = Options {};
        lastRequest.spec = nullptr;
    }

    /** Before start: whether a request equal to the last one is skipped (default true), and
        whether only the newest pending request is built (default true). */
    void setSkipDuplicates (bool shouldSkip) noexcept { skipDuplicates = shouldSkip; }
    void setNewestOnly (bool shouldBuildNewestOnly) noexcept { newestOnly = shouldBuildNewestOnly; }

    /** Audio thread: asks for an engine built from the options. */
    void requestEngine (const Options& options) noexcept
    {
        if (skipDuplicates && options.spec != nullptr && lastRequest.spec != nullptr
            && options.factorLog2 == lastRequest.factorLog2 && options.mode == lastRequest.mode
            && options.quality == lastRequest.quality)
            return;

        if (options.spec == nullptr)
        {
            lastRequest = options;
            return;
        }
        // Remembered only once queued: a dropped request must be sendable again.
        if (requests.tryPush (options))
            lastRequest = options;
    }

    /** Audio thread: hands over an engine no longer used. False when the retire queue is full;
        the reference given is then released here, which never destroys the engine. */
    bool retireEngine (std::shared_ptr<Engine> engine) noexcept
    {
        if (engine == nullptr)
            return true;
        return retired.tryPush (std::move (engine));
    }

    /** Audio thread: the newest publication, or nothing when none was ever made. */
    [[nodiscard]] std::optional<Published> fetchLatest() noexcept
    {
        const auto state = flags.load();
        if ((state & publishedBit) == 0)
            return std::nullopt;
        if ((state & freshBit) != 0)
            consumerIndex = flags.exchange (consumerIndex | publishedBit) & indexMask;
        const auto& slot = slots[consumerIndex];
        return Published { slot.engine, slot.generation };
    }

    /** Audio thread: the newest publication when its stamp differs from the last one seen here
        (which it then becomes), else nothing. */
    [[nodiscard]] std::optional<Published> fetchNew() noexcept
    {
        auto latest = fetchLatest();
        if (! latest.has_value() || latest->generation == lastSeenGeneration)
            return std::nullopt;
        lastSeenGeneration = latest->generation;
        return latest;
    }

    /** Requester side: the last request remembered. */
    [[nodiscard]] const Options& getLastRequest() const noexcept { return lastRequest; }

    /** Consumer side: the stamp fetchNew() saw last (0 before the first). */
    [[nodiscard]] std::uint64_t getLastSeenGeneration() const noexcept { return lastSeenGeneration; }

protected:
    void run() override
    {
        while (! threadShouldExit())
        {
            drainRetired();

            if (newestOnly)
            {
                Options newest, pending;
                bool taken = false;
                while (requests.tryPop (pending))
                {
                    newest = std::move (pending);
                    taken = true;
                }
                if (taken && newest.spec != nullptr && newest.factorLog2 >= 0 && newest.factorLog2 <= 4)
                    publish (newest);
            }
            else
            {
                Options pending;
                while (requests.tryPop (pending))
                    publish (pending);
            }

            drainRetired();
            if (threadShouldExit())
                return;
            wait (pollMilliseconds);
        }
    }

private:
    static constexpr std::int32_t indexMask = 3;
    static constexpr std::int32_t publishedBit = 4;
    static constexpr std::int32_t freshBit = 8;
    static constexpr int pollMilliseconds = 5;

    struct Slot
    {
        std::shared_ptr<Engine> engine;
        std::uint64_t generation = 0;
    };

    void drainRetired()
    {
        std::shared_ptr<Engine> engine;
        while (retired.tryPop (engine))
            engine.reset();
    }

    void publish (const Options& options)
    {
        core::invokeCatching ("the oversampling engine loader", [&] {
            auto engine = std::make_shared<Engine> (options);
            auto* deleteQueue = core::threads::MessageThreadDeleteQueue::getInstance();
            if (deleteQueue == nullptr)
                return; // nowhere to release it safely later: this thread drops it now
            deleteQueue->push (engine);

            auto& slot = slots[producerIndex];
            slot.engine = std::move (engine);
            slot.generation = nextGeneration++;
            producerIndex = flags.exchange (producerIndex | publishedBit | freshBit) & indexMask;
        }, &failureLogged);
    }

    bool skipDuplicates = true;
    bool newestOnly = true;
    bool failureLogged = false;
    Options lastRequest {};
    std::uint64_t nextGeneration = 1;     // loader thread
    std::uint64_t lastSeenGeneration = 0; // audio thread

    alignas (64) core::threads::SpscQueue<Options, 32> requests { queueCapacity };
    alignas (64) core::threads::SpscQueue<std::shared_ptr<Engine>, 32> retired { queueCapacity };
    alignas (64) std::atomic<std::int32_t> flags { 1 };
    alignas (64) std::int32_t consumerIndex = 0; // audio thread
    alignas (64) std::int32_t producerIndex = 2; // loader thread
    alignas (64) Slot slots[3];
};
} // namespace core::oversamplerLoader
