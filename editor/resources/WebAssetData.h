#pragma once

#include <cstdint>
#include <span>

namespace semacro::detail
{
/** One embedded page file as the build stores it: its bytes (a NUL byte follows them, not
    counted in the size) and its path relative to the page's root folder, without a leading
    slash. */
struct WebAssetRecord
{
    const char* data;
    std::uint64_t size;
    const char* path;
};

/** Every embedded page file, in ascending byte order of the paths; constant data of the
    library, valid for the whole process. Defined by the generated asset source. */
[[nodiscard]] std::span<const WebAssetRecord> webAssetRecords() noexcept;
} // namespace semacro::detail
