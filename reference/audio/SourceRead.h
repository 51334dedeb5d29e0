#pragma once

#include <cstdint>
#include <functional>

namespace core::audio
{
/** Reads bytes of an audio source (a file or a memory image): copies up to `count` bytes from
    `offset` into `destination` and returns how many it copied, fewer at the end of the source
    and 0 beyond it. The container parsers see their input only through this, so they can be
    run over files, memory and hand-made test sources alike. */
using SourceRead = std::function<std::uint64_t (std::uint64_t offset, void* destination, std::uint64_t count)>;
} // namespace core::audio
