#pragma once

#include "runtime/json/JsonValue.h"

#include <cstddef>

/* The user's favourite presets: "favorites.json" in the user preset folder, a JSON object whose
   "favorites" array holds preset keys (other members are kept as they are). Every plug-in
   instance and every host project sees the same set; favourites are never pruned.

   Requests of all instances in one process are serialised by one process-wide mutex; a request
   that writes also holds an advisory lock on the user preset folder (core::presets::FolderLock)
   from its read to the end of its write, so that plug-in processes do not lose each other's
   marks. The file is only ever replaced atomically, so a read needs no lock. Message thread. */

namespace core::presets
{
/** The longest key a mark may have, in bytes. */
inline constexpr std::size_t maxFavoriteKeyBytes = 4096;

/** The file's name in the user preset folder. */
inline constexpr const char* favoritesFileName = "favorites.json";

/** "getPresetFavorites" (reads; creates nothing) and "setPresetFavorite" ("key", "favorite":
    drops every occurrence of the key, then appends it when "favorite" is true, and writes the
    document with two-space indentation). Answers the document after the request, or
    {"error": message}; never raises. */
[[nodiscard]] Miro::Json::Value handleFavoritesRequest (const Miro::Json::Value& request);
} // namespace core::presets
