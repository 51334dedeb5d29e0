/*
 * Settles where models are cached and how they are fetched, and checks a model description before
 * it is used to build file paths. A Cache fills the gaps in its options once, at construction, and
 * is only read afterwards; defaultCache keeps one such object for the process. The download code
 * calls validateModelDescription first and relies on the names, sizes and digests it accepted,
 * then uses partialMetaText to decide whether an interrupted download may be resumed.
 */
#include "inference/models/Cache.h"

#include "inference/Error.h"
#include "inference/models/ModelCacheSettings.h"
#include "inference/models/ModelDownload.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/files/SpecialLocation.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace se::inference::models
{
namespace
{
// For errors whose text must not carry the "Model cache: " prefix that throwModelCacheError adds.
[[noreturn]] void throwUnavailable (const std::string& message)
{
    throw Error (ErrorCode::modelUnavailable, message);
}

// Names are joined to the cache folder, so a slash is refused, and "." and ".." are refused by
// hand because dots are otherwise allowed.
bool isValidName (const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name)
        if (! ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

// Lower case only: digests are later compared as plain text, where "AB" and "ab" would differ.
bool isValidDigest (const std::string& digest)
{
    if (digest.size() != 64)
        return false;
    for (const char c : digest)
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}
} // namespace

Cache::Cache (Options options)
    : settings (std::move (options))
{
    if (settings.directory.empty())
        settings.directory = defaultModelDirectory();
    // Zero must not get through, since resuming a download takes the file size modulo the chunk
    // size.
    if (settings.chunkSize == 0 || settings.chunkSize > maximumChunkSize)
        throwModelCacheError ("invalid chunk size");
    if (! settings.url)
        settings.url = defaultModelUrl;
    if (! settings.fetch)
        settings.fetch = defaultRangeFetch;
}

const Cache& defaultCache()
{
    // Built under the mutex so that concurrent first calls make one cache, and a failed
    // construction is tried again by the next call.
    static std::mutex mutex;
    static std::unique_ptr<const Cache> cache;
    const std::scoped_lock lock (mutex);
    if (cache == nullptr)
        cache = std::make_unique<const Cache> (detail::defaultCacheOptions());
    return *cache;
}

std::string defaultModelDirectory()
{
    // An unset variable and an empty one both fall through to the data folder.
    const char* variable = std::getenv ("SE_MODEL_CACHE_DIR");
    const std::string configured = variable != nullptr ? variable : "";
    if (! configured.empty())
    {
        if (configured.front() != '/')
            throwUnavailable ("SE_MODEL_CACHE_DIR must be absolute");
        return configured;
    }
    // The user's data folder stands for the Library's "Application Support" folder here.
    const auto dataFolder = okvp::specialLocation (okvp::SpecialLocation::ApplicationSupport);
    if (dataFolder.empty())
        throwUnavailable ("Cannot find application data");
    return okvp::joinPath (okvp::joinPath (dataFolder, okvp::makerFolderName), "Models");
}

std::string validateModelDescription (const Cache& cache, const ModelDescription& description)
{
    if (! isValidName (description.name) || description.size == 0 || description.parts.empty())
        throwModelCacheError ("invalid model description");
    if (! isValidDigest (description.sha256))
        throwModelCacheError ("invalid model hash");

    std::uint64_t before = 0;
    std::set<std::string> names;
    for (const auto& part : description.parts)
    {
        if (! isValidName (part.name) || part.size == 0 || ! isValidDigest (part.sha256))
            throwModelCacheError ("invalid model part");
        // Subtracting avoids an overflowing sum, and before never exceeds the total because each
        // accepted part fitted. With a total of 10 and 7 already counted, a part of 4 fails
        // against the 3 left.
        if (part.size > description.size - before)
            throwModelCacheError ("invalid model part");
        // Such a part would occupy the path of the assembled model, and assemble deletes the parts
        // once the model is published.
        if (description.parts.size() >= 2 && part.name == description.name)
            throwModelCacheError ("invalid model part");
        if (! names.insert (part.name).second)
            throwModelCacheError ("duplicate model part");
        before += part.size;
    }
    if (before != description.size)
        throwModelCacheError ("model size mismatch");
    // A single part is published directly under the model's path without assembly, so its name and
    // digest must be the model's own.
    if (description.parts.size() == 1
        && (description.parts[0].sha256 != description.sha256 || description.parts[0].name != description.name))
        throwModelCacheError ("single-file model mismatch");

    return okvp::joinPath (cache.options().directory, description.name);
}

// A change in any of the three values makes ensurePart drop the partial file and start over.
std::string partialMetaText (const Cache& cache, const Part& part)
{
    return part.sha256 + "\n" + std::to_string (part.size) + "\n" + std::to_string (cache.options().chunkSize);
}
} // namespace se::inference::models
