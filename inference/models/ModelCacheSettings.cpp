/*
 * Keeps the process-wide overrides behind the model cache and hands out the value in force. The
 * test hooks store a value; the getters return a copy of it, or the release constant or built-in
 * default when none was stored. One mutex guards all of it, so calls may come from different
 * threads.
 */
#include "inference/models/ModelCacheSettings.h"

#include "inference/models/ModelCacheTestHooks.h"

#include <mutex>

namespace se::inference::models::detail
{
namespace
{
// An optional tells "never set" from "set to empty": an empty override still replaces the release
// value.
struct Settings
{
    std::mutex mutex;
    std::optional<Options> cacheOptions;
    std::optional<std::string> beatDigest;
    std::optional<std::string> downloadHost;
    std::chrono::milliseconds budget { 10'000 };
};

Settings& settings()
{
    // Constructed on first use, so it also works during the start-up of other static objects.
    static Settings instance;
    return instance;
}
} // namespace

Options defaultCacheOptions()
{
    auto& s = settings();
    const std::scoped_lock lock (s.mutex);
    return s.cacheOptions ? *s.cacheOptions : Options {};
}

std::string beatModelSha256()
{
    auto& s = settings();
    const std::scoped_lock lock (s.mutex);
    // The release function runs with the mutex held, so it must not call back into these settings.
    return s.beatDigest ? *s.beatDigest : releaseBeatModelSha256();
}

std::string modelDownloadHost()
{
    auto& s = settings();
    const std::scoped_lock lock (s.mutex);
    return s.downloadHost ? *s.downloadHost : releaseModelDownloadHost();
}

std::chrono::milliseconds mapModelBudget()
{
    auto& s = settings();
    const std::scoped_lock lock (s.mutex);
    return s.budget;
}
} // namespace se::inference::models::detail

namespace se::inference::models::testhooks
{
void setDefaultCacheOptions (Options options)
{
    auto& s = detail::settings();
    const std::scoped_lock lock (s.mutex);
    s.cacheOptions = std::move (options);
}

void setBeatModelSha256 (std::string digest)
{
    auto& s = detail::settings();
    const std::scoped_lock lock (s.mutex);
    s.beatDigest = std::move (digest);
}

void setModelDownloadHost (std::string host)
{
    auto& s = detail::settings();
    const std::scoped_lock lock (s.mutex);
    s.downloadHost = std::move (host);
}

void setMapModelBudget (std::chrono::milliseconds budget)
{
    auto& s = detail::settings();
    const std::scoped_lock lock (s.mutex);
    s.budget = budget;
}
} // namespace se::inference::models::testhooks
