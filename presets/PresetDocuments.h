#pragma once

#include "runtime/json/JsonValue.h"

#include <string>

/* The page's own preset documents: texts the native side stores and returns without parsing
   them. Each document is named by a request member reduced to ASCII letters, digits, "_" and
   "-", and exists as a system copy (installed for all users) and a user copy:

     PresetData       system: <system product folder>/PresetData/<name>.json
                      user:   <user data root>/Tessel2/PresetData/<name>.json
     FrontendPresets  system: <system product folder>/FrontendPresets/<name>.json
                      user:   <user data root>/FrontendPresets/<name>.json

   A load answers both copies; a save writes the copy its scope names. Folders are created only
   when a document is written; copies are replaced atomically. Message thread, no lock. */

namespace core::presets
{
/** The two copies of one document; a path is empty when the name reduces to nothing. */
struct PresetDocumentPaths
{
    std::string system;
    std::string user;
};

/** The name's ASCII letters, digits, "_" and "-"; every other byte is dropped. */
[[nodiscard]] std::string reducedDocumentName (const std::string& name);

/** folder + reduced name + ".json", or empty when the name reduces to nothing. */
[[nodiscard]] std::string presetDocumentPath (const std::string& folder, const std::string& name);

[[nodiscard]] PresetDocumentPaths scopedPresetPaths (const std::string& name);
[[nodiscard]] PresetDocumentPaths frontendPresetPaths (const std::string& name);

/** {"system": text, "user": text}; a missing or unreadable copy gives "". */
[[nodiscard]] Miro::Json::Value readScopedPresetFiles (const std::string& key);
/** As readScopedPresetFiles; an empty system copy falls back to an embedded resource named
    <reduced name>_json. */
[[nodiscard]] Miro::Json::Value readFrontendPresetFiles (const std::string& moduleKey);

/** Writes the contents to the copy the scope names ("user" or "system" after normalizeScope);
    any other scope, an empty name or one of the theme store's names ("tessel2-visual-theme",
    "tessel2-material-studio") writes nothing. Failures are silent. */
void writeScopedPresetFile (const std::string& key, const std::string& scope, const std::string& contents);
void writeFrontendPresetFile (const std::string& moduleKey, const std::string& scope, const std::string& contents);

/** The scope compared with "user" and "system": white space becomes one blank (dropped at the
    start and at the end), other ASCII characters become lower case, and any other character or
    invalid UTF-8 makes the whole result empty. */
[[nodiscard]] std::string normalizeScope (const std::string& scope);
} // namespace core::presets
