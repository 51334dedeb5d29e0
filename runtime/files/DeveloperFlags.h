#pragma once

#include <string>

namespace core
{
/** The folder on the user's desktop whose files switch development-time behaviours on. */
inline constexpr const char* developerFlagsFolderName = "T2Flags";

/** True when a regular file (or a link to one) of that name stands in the developer flags
    folder. The first answer for each name is kept for the life of the process, so creating or
    deleting the file later takes effect in the next process. Message thread only: the cache
    has no lock. */
[[nodiscard]] bool developerFlagExists (const std::string& name);
} // namespace core
