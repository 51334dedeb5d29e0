/*
 * Wraps a byte buffer as a bounded read callback; it holds only the pointer, so the buffer must
 * outlive it.
 */
#pragma once

#include "reference/audio/SourceRead.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

/* A SourceRead over bytes in memory, for the container targets. */
inline core::audio::SourceRead memorySource (const std::uint8_t* data, std::uint64_t size)
{
    return [data, size] (std::uint64_t offset, void* destination, std::uint64_t count) -> std::uint64_t {
        if (offset >= size)
            return 0;
        /* With size 10, offset 8 and count 4, this copies 2 bytes. */
        const std::uint64_t n = std::min (count, size - offset);
        std::memcpy (destination, data + offset, static_cast<std::size_t> (n));
        return n;
    };
}
