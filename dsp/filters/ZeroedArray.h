#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace core::dsp
{
namespace zeroed_array_detail
{
#if defined(__SANITIZE_THREAD__)
/** Zeroes fresh memory without ThreadSanitizer checking each write. A memset there would have it
    check the whole range against other threads, which cannot reach memory just allocated, at the
    cost of faulting in its shadow of the range: with the meters' 4 s histories that was a third
    of the processor tests' time under it. */
__attribute__ ((no_sanitize ("thread"))) inline void zeroFresh (void* memory, std::size_t bytes) noexcept
{
    auto* words = static_cast<std::uint64_t*> (memory);
    const auto wordCount = bytes / sizeof (std::uint64_t);
    for (std::size_t i = 0; i < wordCount; ++i)
        words[i] = 0;
    auto* rest = static_cast<unsigned char*> (memory) + wordCount * sizeof (std::uint64_t);
    for (std::size_t i = 0; i < bytes % sizeof (std::uint64_t); ++i)
        rest[i] = 0;
}
#else
inline void zeroFresh (void* memory, std::size_t bytes) noexcept
{
    std::memset (memory, 0, bytes);
}
#endif
} // namespace zeroed_array_detail

/** A fixed-size array of a trivial type, all zero after `allocate`, which writes every byte once
    so that every page is resident and the audio thread never meets one on its first touch.

    A value-initialised vector would write its elements one by one; a sanitizer instruments each
    of those stores, where it instruments a memset once. The long histories (a 4 s window at
    768 kHz holds over 100 MB) are sized on every preparation, so that difference shows.

    The memory comes from the global operator new, so that it counts wherever allocations are
    counted. `allocate` runs on prepare paths and throws std::bad_alloc when the memory is not
    there, leaving the array as it was; indexing runs anywhere and allocates nothing. */
template <typename T>
class ZeroedArray
{
    static_assert (std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    static_assert (alignof (T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

public:
    ZeroedArray() = default;
    ZeroedArray (ZeroedArray&& other) noexcept : data (std::move (other.data)), length (other.length) { other.length = 0; }
    ZeroedArray& operator= (ZeroedArray&& other) noexcept
    {
        data = std::move (other.data);
        length = other.length;
        if (&other != this)
            other.length = 0;
        return *this;
    }

    void allocate (std::size_t count)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof (T))
            throw std::bad_alloc();
        const auto bytes = count * sizeof (T);
        void* fresh = ::operator new (bytes == 0 ? 1 : bytes);
        zeroed_array_detail::zeroFresh (fresh, bytes);
        data.reset (static_cast<T*> (fresh));
        length = count;
    }

    /** Frees the array; its size is 0 again. */
    void reset() noexcept
    {
        data.reset();
        length = 0;
    }

    [[nodiscard]] std::size_t size() const noexcept { return length; }
    [[nodiscard]] bool empty() const noexcept { return length == 0; }
    [[nodiscard]] T* get() noexcept { return data.get(); }
    [[nodiscard]] const T* get() const noexcept { return data.get(); }
    T& operator[] (std::size_t i) noexcept { return data[i]; }
    const T& operator[] (std::size_t i) const noexcept { return data[i]; }

private:
    struct Free
    {
        void operator() (T* p) const noexcept { ::operator delete (static_cast<void*> (p)); }
    };
    std::unique_ptr<T[], Free> data;
    std::size_t length = 0;
};
} // namespace core::dsp
