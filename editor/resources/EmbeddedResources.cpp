#include "editor/resources/EmbeddedResources.h"

#include "editor/resources/WebAssetData.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace semacro
{
namespace
{
using Index = std::map<std::string_view, EmbeddedResource, std::less<>>;

struct IndexHolder
{
    std::mutex mutex;
    Index index;
    bool built = false;
};

IndexHolder& indexHolder()
{
    // Never destroyed: lookups may come from other statics' destructors.
    static auto* holder = new IndexHolder();
    return *holder;
}

std::string normalisedPath (std::string_view path)
{
    while (! path.empty() && path.front() == '/')
        path.remove_prefix (1);
    while (! path.empty() && path.back() == '/')
        path.remove_suffix (1);

    std::string result;
    result.reserve (path.size());
    for (const char c : path)
        if (! (c == '/' && ! result.empty() && result.back() == '/'))
            result.push_back (c);
    return result;
}

const Index& builtIndex()
{
    auto& holder = indexHolder();
    const std::scoped_lock lock (holder.mutex);
    if (! holder.built)
    {
        Index index;
        for (const auto& asset : webAssetTable())
            if (! index.emplace (asset.path, EmbeddedResource { asset.data, asset.size }).second)
                throw std::system_error (EEXIST, std::generic_category(), asset.path);
        holder.index = std::move (index);
        holder.built = true;
    }
    return holder.index;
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

void ensureEmbeddedResourceIndex() { (void) builtIndex(); }

EmbeddedResource lookupEmbeddedResource (std::string_view path)
{
    const auto& index = builtIndex();
    const auto key = normalisedPath (path);
    const auto found = index.find (std::string_view (key));
    if (found == index.end())
        throw std::system_error (ENOENT, std::generic_category(), key);
    return found->second;
}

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
