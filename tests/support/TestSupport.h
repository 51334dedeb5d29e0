#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace t2test
{
/** Counts the heap allocations made on the calling thread while it is alive.
    The test binary's replaced global operator new feeds it. */
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    [[nodiscard]] std::size_t allocations() const noexcept;
    [[nodiscard]] std::size_t deallocations() const noexcept;
    /** The bytes asked for by those allocations, summed (what is freed again is not taken off). */
    [[nodiscard]] std::size_t bytesAllocated() const noexcept;
    /** The heap bytes held now beyond those held at construction: the allocator's usable sizes
        of what was allocated less those of what was freed (negative when more was freed). */
    [[nodiscard]] std::int64_t bytesHeld() const noexcept;
    /** The most bytesHeld has been since construction. */
    [[nodiscard]] std::int64_t peakBytesHeld() const noexcept;

private:
    std::size_t startAllocations, startDeallocations, startBytes;
    std::int64_t startHeld, outerPeak;
    bool wasActive;
};

/** Makes the n-th heap allocation (counting from 1) on the calling thread throw std::bad_alloc
    while it is alive; for tests of what a failed allocation leaves behind. */
class AllocationFailure
{
public:
    explicit AllocationFailure (std::size_t n);
    ~AllocationFailure();
    AllocationFailure (const AllocationFailure&) = delete;
    AllocationFailure& operator= (const AllocationFailure&) = delete;
    /** True once the failure has been raised. */
    [[nodiscard]] bool happened() const noexcept;
};

/** The temporary folder that HOME and the XDG variables point at for this test process. */
[[nodiscard]] const std::filesystem::path& testHome();

/** A fresh, empty folder below the test home, removed when the object goes. */
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return folder; }

private:
    std::filesystem::path folder;
};

/** Runs JUCE's message loop on the calling thread (which must be the message thread)
    until the predicate holds or the timeout passes; returns the predicate's last answer. */
bool runMessageLoopUntil (const std::function<bool()>& predicate,
                          std::chrono::milliseconds timeout = std::chrono::seconds (5));

/** Runs JUCE's message loop for the given time. */
void runMessageLoopFor (std::chrono::milliseconds duration);

/** Polls the predicate on the calling thread (any thread; no message loop runs) until it holds
    or the timeout passes; returns the predicate's last answer. */
bool waitUntil (const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds (5));

/** A one-way gate between threads: closed until opened, then open for good. */
class Gate
{
public:
    void open();
    [[nodiscard]] bool isOpen() const;
    /** Waits until the gate is open or the timeout passes; true when it is open. */
    bool waitOpen (std::chrono::milliseconds timeout = std::chrono::seconds (5)) const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable condition;
    bool opened = false;
};
} // namespace t2test
