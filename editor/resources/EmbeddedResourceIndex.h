#pragma once

#include "editor/resources/EmbeddedResources.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace semacro::detail
{
/** An ordered index from path to bytes over an asset table, built on first use. The process's
    index runs over webAssetTable(); tests build one over a table of their own. Any thread:
    concurrent first callers wait for the one that builds; afterwards lookups read without a
    lock. */
class EmbeddedResourceIndex
{
public:
    using TableSource = std::function<const std::vector<EmbeddedAsset>&()>;

    explicit EmbeddedResourceIndex (TableSource source);

    /** Builds the index unless it is built. A path that occurs twice raises std::system_error
        (EEXIST) naming it; nothing is kept and the next call starts again. */
    void ensure();

    /** The bytes at the normalised `path`; raises std::system_error (ENOENT) with the normalised
        path as its text when there are none. Builds the index when needed. */
    [[nodiscard]] EmbeddedResource lookup (std::string_view path);

    /** `path` without leading and trailing slashes and with every run of slashes made one. */
    [[nodiscard]] static std::string normalisedPath (std::string_view path);

private:
    using Map = std::map<std::string_view, EmbeddedResource, std::less<>>;

    TableSource source;
    std::mutex buildMutex;
    std::atomic<bool> built { false };
    Map map;
};
} // namespace semacro::detail
