#pragma once

#include <string>

/* The folders of the preset stores, computed anew on every call as plain UTF-8 paths joined
   with okvp::joinPath (never normalised). Any thread; message thread in practice. */

namespace core::presets
{
/** The product's folder for all users: the system data folder, "Orvane", "Tessel2". */
[[nodiscard]] std::string systemProductFolder();

/** The factory presets: systemProductFolder() + "Presets". */
[[nodiscard]] std::string factoryPresetFolder();

/** The user presets: the user data root + "Tessel2" + "Presets". Creates the user data root
    (with its parents) when it is no folder, ignoring a failure; the "Presets" folder itself is
    not created here. */
[[nodiscard]] std::string userPresetFolder();

/** The path with "." components dropped and ".." components taking away the one before (none
    above the root), repeated "/" collapsed; the file system is not consulted. */
[[nodiscard]] std::string lexicallyNormal (const std::string& path);

/** Whether the path, normalised lexically, lies below the folder, also normalised lexically:
    the folder's components lead the path's, and the path has at least one more. Whole
    components are compared, so "Presets2/x" is not inside "Presets". */
[[nodiscard]] bool isLexicallyInside (const std::string& path, const std::string& folder);
} // namespace core::presets
