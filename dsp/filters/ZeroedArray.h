#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace core::dsp
{
namespace zeroed_array_detail
{
// ThreadSanitizer's calloc writes every byte of the block itself.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool callocWritesEveryByte = true;
#else
inline constexpr bool callocWritesEveryByte = false;
#endif
} // namespace zeroed_array_detail

/** A fixed-size array of a trivial type, all zero after `allocate`, which also makes every page
    resident (one memset), so that the audio thread never meets a page on its first touch there.

    A value-initialised vector would write its elements one by one; a sanitizer instruments each
    of those stores, where it instruments a memset once. The long histories (a 4 s window at
    768 kHz holds over 100 MB) are sized on every preparation, so that difference shows.

    `allocate` runs on prepare paths and throws std::bad_alloc when the memory is not there, leaving
    the array as it was; indexing runs anywhere and allocates nothing. */
template <typename T>
class ZeroedArray
{
    static_assert (std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

public:
    void allocate (std::size_t count)
    {
        auto* fresh = static_cast<T*> (std::calloc (count == 0 ? 1 : count, sizeof (T)));
        if (fresh == nullptr)
            throw std::bad_alloc();
        // The C library hands out fresh pages without writing them, so the memset is what makes
        // them resident. Where calloc has written them already, a memset would only have
        // ThreadSanitizer check the whole range against other threads, which cannot reach memory
        // just allocated.
        if constexpr (! zeroed_array_detail::callocWritesEveryByte)
            std::memset (static_cast<void*> (fresh), 0, count * sizeof (T));
        data.reset (fresh);
        length = count;
    }

    [[nodiscard]] std::size_t size() const noexcept { return length; }
    [[nodiscard]] T* get() noexcept { return data.get(); }
    [[nodiscard]] const T* get() const noexcept { return data.get(); }
    T& operator[] (std::size_t i) noexcept { return data[i]; }
    const T& operator[] (std::size_t i) const noexcept { return data[i]; }

private:
    struct Free
    {
        void operator() (T* p) const noexcept { std::free (p); }
    };
    std::unique_ptr<T[], Free> data;
    std::size_t length = 0;
};
} // namespace core::dsp
