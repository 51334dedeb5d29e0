/*
 * Answers requests to read or change the list of favourite preset keys kept in a JSON file. Each
 * request reads the file afresh, so no copy is held in memory between calls. A change runs as
 * lock, read, edit, replace, in that order, and exceptions raised on the way become an error
 * object for the caller.
 */
#include "presets/Favorites.h"

#include "presets/FolderLock.h"
#include "presets/PresetFolders.h"
#include "runtime/files/AtomicOutputFile.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace core::presets
{
namespace
{
constexpr const char* invalidIdentity = "Invalid preset favorite identity.";
constexpr const char* invalidFile = "Invalid favorites.json; the file has been left unchanged.";
constexpr const char* invalidRequest = "Invalid preset favorite request.";
constexpr const char* fileInUse = "favorites.json is in use by another instance; try again";

std::mutex& favoritesMutex()
{
    static std::mutex mutex;
    return mutex;
}

Miro::Json::Value errorAnswer (const std::string& message)
{
    return Miro::Json::Object { { "error", message } };
}

bool isSetRequest (const Miro::Json::Value& request)
{
    const auto* action = request.find ("action");
    return action != nullptr && action->isString() && action->asString() == "setPresetFavorite";
}

bool isValidSetRequest (const Miro::Json::Value& request)
{
    const auto* key = request.find ("key");
    const auto* favorite = request.find ("favorite");
    return key != nullptr && key->isString() && ! key->asString().empty() && key->asString().size() <= maxFavoriteKeyBytes
           && favorite != nullptr && favorite->isBool();
}

// A missing file counts as an empty list, so a first mark needs no setup. A document of the wrong
// shape throws before anything is written, which leaves the user's file as it was.
Miro::Json::Value readDocument (const std::string& path)
{
    if (! okvp::pathExists (path))
        return Miro::Json::Object { { "favorites", Miro::Json::Array {} } };

    auto document = Miro::Json::parse (okvp::readTextFile (path));
    const auto* favorites = document.find ("favorites");
    if (! document.isObject() || favorites == nullptr || ! favorites->isArray())
        throw std::runtime_error (invalidFile);
    for (const auto& item : favorites->asArray())
        if (! item.isString())
            throw std::runtime_error (invalidIdentity);
    return document;
}

// exchange returns the previous value, so just the first caller in the process sees false and
// prints, even if two threads arrive together.
void logUnlockedOnce (const std::string& failure)
{
    static std::atomic<bool> logged { false };
    if (! logged.exchange (true))
        std::cerr << "[t2-presets] Writing favourites without the folder lock: " << failure << std::endl;
}
} // namespace

Miro::Json::Value handleFavoritesRequest (const Miro::Json::Value& request)
{
    // Taken before the folder lock, so instances in this process queue here instead of polling
    // against each other's flock.
    const std::scoped_lock lock (favoritesMutex());
    try
    {
        const auto folder = userPresetFolder();
        const auto path = okvp::joinPath (folder, favoritesFileName);
        const bool setting = isSetRequest (request);

        // Only a request that will write takes the folder lock (and may create the folder for it).
        std::optional<FolderLock> folderLock;
        // A malformed set request skips the lock and the folder creation. It still goes through
        // the read below, so a broken file is reported ahead of the invalid request.
        if (setting && isValidSetRequest (request))
        {
            (void) okvp::createDirectories (folder);
            // The lock opens the folder itself, hence the creation just before. The optional lives
            // until the function's try block ends, which keeps the lock held through the write.
            folderLock.emplace (folder);
            if (folderLock->state() == FolderLock::State::busy)
                return errorAnswer (fileInUse);
            // A file system without such locks does not stop the user from saving; the change goes
            // ahead under the process mutex alone.
            if (folderLock->state() == FolderLock::State::unavailable)
                logUnlockedOnce (folderLock->failure());
        }

        auto document = readDocument (path);
        if (! setting)
            return document;

        if (! isValidSetRequest (request))
            throw std::runtime_error (invalidRequest);
        const auto& key = request.at ("key").asString();
        const bool favorite = request.at ("favorite").asBool();

        // Rebuilding the list removes duplicates of the key and moves a repeated mark to the end:
        // ["a", "b", "a"] with "a" set to true gives ["b", "a"], and with false gives ["b"].
        Miro::Json::Array marks;
        for (const auto& item : document.at ("favorites").asArray())
            if (item.asString() != key)
                marks.push_back (item);
        if (favorite)
            marks.emplace_back (key);
        // Only this member is replaced, so other members of the document survive the rewrite.
        document.asObject()["favorites"] = std::move (marks);

        okvp::writeFileAtomically (path, Miro::Json::toString (document, 2));
        return document;
    }
    catch (const std::exception& error)
    {
        return errorAnswer (error.what());
    }
}
} // namespace core::presets
