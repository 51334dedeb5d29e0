// The main of every test executable. It points HOME and the XDG folders at a temporary folder,
// makes this thread JUCE's message thread, and replaces the global allocation functions so that
// tests can count allocations.

#include "tests/support/TestSupport.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>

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

int main (int argc, char** argv)
{
    t2test::detail::setUpTestHome();
    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        // Makes this thread the message thread; windows are never opened, so no display is needed.
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    t2test::detail::tearDownTestHome();
    return result;
}
