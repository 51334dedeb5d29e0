/*
 * Gives tests a private home folder, scoped views of the allocation counters, temporary folders
 * and ways to wait. setUpTestHome must run before testHome() or a TemporaryFolder is used, since
 * both rest on the folder it records. The allocation classes only read and set thread-local
 * variables that the replaced operators new and delete update, so they see the work of their own
 * thread alone. The waiting helpers either run JUCE messages, sleep between checks or block on a
 * condition variable.
 */
#include "tests/support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace t2test::detail
{
// These are defined beside the allocation functions in the test main.
extern thread_local bool countingActive;
extern thread_local std::size_t allocationCount;
extern thread_local std::size_t deallocationCount;
extern thread_local std::size_t allocatedBytes;
extern thread_local std::size_t allocationsBeforeFailure;
extern thread_local std::int64_t heldBytes;
extern thread_local std::int64_t peakHeldBytes;

namespace
{
std::filesystem::path& homeFolder()
{
    static std::filesystem::path folder;
    return folder;
}
} // namespace

void setUpTestHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "t2-test-home-XXXXXX").string();
    // Without a private folder the tests would run against the user's real home, so the program
    // stops here.
    if (::mkdtemp (pattern.data()) == nullptr)
        std::abort();
    const std::filesystem::path home (pattern);
    homeFolder() = home;

    const auto make = [&] (const char* variable, const std::filesystem::path& folder) {
        std::filesystem::create_directories (folder);
        ::setenv (variable, folder.c_str(), 1);
    };
    make ("HOME", home);
    make ("XDG_CONFIG_HOME", home / ".config");
    make ("XDG_DATA_HOME", home / ".local" / "share");
    make ("XDG_CACHE_HOME", home / ".cache");
    make ("XDG_STATE_HOME", home / ".local" / "state");
    ::setenv ("XDG_DATA_DIRS", (home / "system-data").c_str(), 1);
    std::filesystem::create_directories (home / "system-data");
}

void tearDownTestHome()
{
    // Any value keeps the folder for inspection, even an empty one.
    if (std::getenv ("T2_KEEP_TEST_HOME") != nullptr)
        return;
    std::error_code ignored;
    std::filesystem::remove_all (homeFolder(), ignored);
}
} // namespace t2test::detail

namespace t2test
{
// The counters are never reset; each instance remembers where they stood and reports differences,
// so counters can nest and an outer one includes what an inner one counted.
AllocationCounter::AllocationCounter()
    : startAllocations (detail::allocationCount),
      startDeallocations (detail::deallocationCount),
      startBytes (detail::allocatedBytes),
      startHeld (detail::heldBytes),
      outerPeak (detail::peakHeldBytes),
      wasActive (detail::countingActive)
{
    // Restarts the peak at the current level so that an earlier, higher peak does not show up in
    // this scope.
    detail::peakHeldBytes = detail::heldBytes;
    detail::countingActive = true;
}

AllocationCounter::~AllocationCounter()
{
    detail::countingActive = wasActive;
    // Gives the outer scope its peak back unless this scope went higher: with an outer peak of
    // 500, an inner peak of 300 restores 500, while 700 stays.
    if (outerPeak > detail::peakHeldBytes)
        detail::peakHeldBytes = outerPeak;
}

// With n = 3 two allocations on this thread succeed and the third throws. The countdown then rests
// at 0, which means off, so later ones succeed again. n must be at least 1, as happened() takes 0
// for a failure that took place.
AllocationFailure::AllocationFailure (std::size_t n) { detail::allocationsBeforeFailure = n; }
AllocationFailure::~AllocationFailure() { detail::allocationsBeforeFailure = 0; }
bool AllocationFailure::happened() const noexcept { return detail::allocationsBeforeFailure == 0; }

std::size_t AllocationCounter::allocations() const noexcept
{
    return detail::allocationCount - startAllocations;
}

std::size_t AllocationCounter::deallocations() const noexcept
{
    return detail::deallocationCount - startDeallocations;
}

std::size_t AllocationCounter::bytesAllocated() const noexcept
{
    return detail::allocatedBytes - startBytes;
}

std::int64_t AllocationCounter::bytesHeld() const noexcept
{
    // Negative when the scope frees more than it allocates, such as blocks counted before it
    // began.
    return detail::heldBytes - startHeld;
}

std::int64_t AllocationCounter::peakBytesHeld() const noexcept
{
    return detail::peakHeldBytes - startHeld;
}

const std::filesystem::path& testHome() { return detail::homeFolder(); }

TemporaryFolder::TemporaryFolder()
{
    static std::atomic<int> counter { 0 };
    // The process id and the atomic counter keep names distinct between processes and threads.
    folder = testHome() / ("tmp-" + std::to_string (::getpid()) + "-" + std::to_string (counter++));
    std::filesystem::create_directories (folder);
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all (folder, ignored);
}

// Call on the message thread. The predicate runs there between dispatch slices of 5 ms, and once
// more after the deadline so that a late success still counts.
bool runMessageLoopUntil (const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto* mm = juce::MessageManager::getInstance();
    while (! predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        mm->runDispatchLoopUntil (5);
    }
    return true;
}

void runMessageLoopFor (std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    auto* mm = juce::MessageManager::getInstance();
    while (std::chrono::steady_clock::now() < deadline)
        mm->runDispatchLoopUntil (5);
}

// Dispatches no messages, so it suits conditions that another thread fulfils.
bool waitUntil (const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

void Gate::open()
{
    {
        // Setting the flag under the lock means a waiter cannot miss the change between its check
        // and its sleep.
        const std::scoped_lock lock (mutex);
        opened = true;
    }
    condition.notify_all();
}

bool Gate::isOpen() const
{
    const std::scoped_lock lock (mutex);
    return opened;
}

bool Gate::waitOpen (std::chrono::milliseconds timeout) const
{
    std::unique_lock lock (mutex);
    // The condition guards against spurious wake-ups and returns at once when the gate is already
    // open; on timeout the result is the flag's current value.
    return condition.wait_for (lock, timeout, [this] { return opened; });
}
} // namespace t2test
