// The main of every test executable. It points HOME and the XDG folders at a temporary folder,
// makes this thread JUCE's message thread, and replaces the global allocation functions so that
// tests can count allocations. In the normal build it also counts the threads started, to keep
// the list of thread-free test files (tests/ThreadFreeTests.cmake) honest.

#include "tests/support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <set>
#include <string>
#include <string_view>

#if ! defined(T2_SANITIZED)
 #include <dlfcn.h>
 #include <pthread.h>
#endif

namespace t2test::detail
{
thread_local bool countingActive = false;
thread_local std::size_t allocationCount = 0;
thread_local std::size_t deallocationCount = 0;
thread_local std::size_t allocatedBytes = 0;
thread_local std::size_t allocationsBeforeFailure = 0;
thread_local std::int64_t heldBytes = 0;
thread_local std::int64_t peakHeldBytes = 0;

void setUpTestHome();
void tearDownTestHome();
} // namespace t2test::detail

namespace
{
/** Bytes held on this thread while counting: the allocator's usable sizes, taken on both sides. */
void noteAllocated (void* p) noexcept
{
    auto& held = t2test::detail::heldBytes;
    held += static_cast<std::int64_t> (::malloc_usable_size (p));
    if (held > t2test::detail::peakHeldBytes)
        t2test::detail::peakHeldBytes = held;
}

void failWhenDue()
{
    auto& countdown = t2test::detail::allocationsBeforeFailure;
    if (countdown > 0 && --countdown == 0)
        throw std::bad_alloc();
}

void* allocate (std::size_t size)
{
    failWhenDue();
    if (t2test::detail::countingActive)
    {
        ++t2test::detail::allocationCount;
        t2test::detail::allocatedBytes += size;
    }
    if (void* p = std::malloc (size == 0 ? 1 : size))
    {
        if (t2test::detail::countingActive)
            noteAllocated (p);
        return p;
    }
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    failWhenDue();
    if (t2test::detail::countingActive)
    {
        ++t2test::detail::allocationCount;
        t2test::detail::allocatedBytes += size;
    }
    const auto align = static_cast<std::size_t> (alignment);
    const auto rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    if (void* p = std::aligned_alloc (align, rounded))
    {
        if (t2test::detail::countingActive)
            noteAllocated (p);
        return p;
    }
    throw std::bad_alloc();
}

void release (void* p) noexcept
{
    if (p != nullptr && t2test::detail::countingActive)
    {
        ++t2test::detail::deallocationCount;
        t2test::detail::heldBytes -= static_cast<std::int64_t> (::malloc_usable_size (p));
    }
    std::free (p);
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return allocateAligned (size, a); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return allocateAligned (size, a); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }

#if ! defined(T2_SANITIZED)
namespace
{
std::atomic<std::uint64_t> threadsStarted { 0 };
} // namespace

// Every thread of the program starts here first (the sanitizers intercept this function
// themselves, so their builds leave it alone). Defined in the program, it takes the place of the C
// library's for the shared libraries too (std::thread's included).
extern "C" int pthread_create (pthread_t* thread, const pthread_attr_t* attributes, void* (*start) (void*), void* argument) noexcept
{
    using Create = int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);
    static const auto create = reinterpret_cast<Create> (::dlsym (RTLD_NEXT, "pthread_create"));
    threadsStarted.fetch_add (1, std::memory_order_relaxed);
    return create (thread, attributes, start, argument);
}

namespace
{
/** Notes each test that starts a thread although its file is listed as thread-free: the
    ThreadSanitizer build leaves such files out, so it would never check that thread. */
class ThreadFreeListCheck final : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart (const ::testing::TestInfo&) override { before = threadsStarted.load(); }

    void OnTestEnd (const ::testing::TestInfo& info) override
    {
        if (threadsStarted.load() == before || info.file() == nullptr)
            return;
        const std::string_view file (info.file());
        for (const std::string_view listed : listedFiles)
            if (! listed.empty() && file.ends_with (listed)
                && (file.size() == listed.size() || file[file.size() - listed.size() - 1] == '/'))
                offenders.insert (std::string (listed) + " (" + info.test_suite_name() + "." + info.name() + ")");
    }

    /** Prints the offending files and tells whether there were any. */
    bool reportOffenders() const
    {
        for (const auto& offender : offenders)
            std::fprintf (stderr, "%s starts a thread but tests/ThreadFreeTests.cmake lists its file as thread-free, "
                                  "so ThreadSanitizer never checks it: take the file off that list\n",
                          offender.c_str());
        return ! offenders.empty();
    }

private:
    static constexpr const char* listedFiles[] = {
 #include T2_THREAD_FREE_TESTS_LIST
        "",
    };
    std::uint64_t before = 0;
    std::set<std::string> offenders;
};
} // namespace
#endif

int main (int argc, char** argv)
{
    t2test::detail::setUpTestHome();
    ::testing::InitGoogleTest (&argc, argv);
#if ! defined(T2_SANITIZED)
    auto* threadFreeCheck = new ThreadFreeListCheck();
    ::testing::UnitTest::GetInstance()->listeners().Append (threadFreeCheck);
#endif

    int result = 0;
    {
        // Makes this thread the message thread; windows are never opened, so no display is needed.
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

#if ! defined(T2_SANITIZED)
    if (threadFreeCheck->reportOffenders())
        result = 1;
#endif
    t2test::detail::tearDownTestHome();
    return result;
}
