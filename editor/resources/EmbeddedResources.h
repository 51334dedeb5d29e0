#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace semacro
{
/** One embedded page file: a view of its bytes (a NUL byte follows them, not counted), its size,
    its path relative to the page's root without a leading slash, and the namespace every entry
    shares. */
struct EmbeddedAsset
{
    const char* data = nullptr;
    std::uint64_t size = 0;
    std::string path;
    std::string resourceNamespace;
};

/** Where an asset's bytes are: null with size 0 for none. */
struct EmbeddedResource
{
    const char* data = nullptr;
    std::uint64_t size = 0;
};

/** The embedded page files, in ascending byte order of their paths; built on the first call and
    kept until the process exits. Any thread. */
[[nodiscard]] const std::vector<EmbeddedAsset>& webAssetTable();

/** Builds the index from path to bytes on the first call (concurrent first callers wait for it);
    later calls do nothing. A path that occurs twice raises std::system_error (EEXIST) naming it,
    and the next call tries again. */
void ensureEmbeddedResourceIndex();

/** The bytes of the asset at `path` after leading and trailing slashes are removed and runs of
    slashes are made single; case and dot segments are kept. Builds the index when needed. An
    unknown path raises std::system_error (ENOENT) whose text is the normalised path. */
[[nodiscard]] EmbeddedResource lookupEmbeddedResource (std::string_view path);

/** A copy of the asset's bytes (without the NUL byte after them), or an empty list when the path
    is unknown or anything fails. */
[[nodiscard]] std::vector<char> findEmbeddedResource (std::string_view path);
} // namespace semacro
