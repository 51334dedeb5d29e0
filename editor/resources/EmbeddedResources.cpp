/*
 * Finds the page's embedded files by path. The build's records are copied once into a table, and
 * on first use a sorted index is built over that table; a lookup cleans up the path and searches
 * the index. lookupEmbeddedResource() raises on an unknown path, while findEmbeddedResource()
 * wraps it, copies the bytes and turns a failure into an empty list.
 */
#include "editor/resources/EmbeddedResources.h"

#include "editor/resources/EmbeddedResourceIndex.h"
#include "editor/resources/WebAssetData.h"

#include <cerrno>
#include <system_error>

namespace semacro
{
namespace detail
{
EmbeddedResourceIndex::EmbeddedResourceIndex (TableSource tableSource) : source (std::move (tableSource)) {}

std::string EmbeddedResourceIndex::normalisedPath (std::string_view path)
{
    while (! path.empty() && path.front() == '/')
        path.remove_prefix (1);
    while (! path.empty() && path.back() == '/')
        path.remove_suffix (1);

    std::string result;
    result.reserve (path.size());
    // A slash is dropped when the result already ends in one: "/a//b/" is trimmed to "a//b" and
    // comes out as "a/b".
    for (const char c : path)
        if (! (c == '/' && ! result.empty() && result.back() == '/'))
            result.push_back (c);
    return result;
}

void EmbeddedResourceIndex::ensure()
{
    if (built.load (std::memory_order_acquire))
        return;
    const std::scoped_lock lock (buildMutex);
    // A caller that waited for the lock may find the index already built and must not build it
    // again.
    if (built.load (std::memory_order_relaxed))
        return;
    // Filled locally, so a duplicate path that raises leaves the shared map empty. The keys are
    // views of the table's path strings, so the table has to outlive the index.
    Map index;
    for (const auto& asset : source())
        if (! index.emplace (asset.path, EmbeddedResource { asset.data, asset.size }).second)
            throw std::system_error (EEXIST, std::generic_category(), asset.path);
    map = std::move (index);
    // Set last: a thread that reads true without the lock also sees the finished map.
    built.store (true, std::memory_order_release);
}

EmbeddedResource EmbeddedResourceIndex::lookup (std::string_view path)
{
    ensure();
    const auto key = normalisedPath (path);
    const auto found = map.find (std::string_view (key));
    if (found == map.end())
        throw std::system_error (ENOENT, std::generic_category(), key);
    return found->second;
}
} // namespace detail

namespace
{
detail::EmbeddedResourceIndex& processIndex()
{
    // Never destroyed: lookups may come from other statics' destructors.
    static auto* index = new detail::EmbeddedResourceIndex (&webAssetTable);
    return *index;
}
} // namespace

const std::vector<EmbeddedAsset>& webAssetTable()
{
    static const auto* table = [] {
        auto* assets = new std::vector<EmbeddedAsset>();
        for (const auto& record : detail::webAssetRecords())
            assets->push_back ({ record.data, record.size, record.path, "Tessel2Binaries" });
        return assets;
    }();
    return *table;
}

void ensureEmbeddedResourceIndex() { processIndex().ensure(); }

EmbeddedResource lookupEmbeddedResource (std::string_view path) { return processIndex().lookup (path); }

std::vector<char> findEmbeddedResource (std::string_view path)
{
    try
    {
        const auto resource = lookupEmbeddedResource (path);
        if (resource.size == 0)
            return {};
        return { resource.data, resource.data + resource.size };
    }
    catch (...)
    {
        return {};
    }
}
} // namespace semacro
