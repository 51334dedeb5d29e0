#pragma once

#include "runtime/json/JsonValue.h"

#include <optional>
#include <string>

/* The native side of Zizizuza Vazire, the page's theme-authoring panel: whether it is offered
   (the developer flag "show_material_editor.txt"), and the two theme files it edits.

     "factory"  <development source root>/Plugins/Tessel2/Binary/FrontendPresets/tessel2-visual-theme.json
                one visual theme document; only while that folder exists
     "drafts"   <user data root>/FrontendPresets/tessel2-material-studio.json
                a named theme store {"schemaVersion": 1, "themes": {...}, "activeId": ...}

   A save validates the whole document first, then, holding an advisory lock on the slot's
   folder, checks that the file still holds the text the page last loaded, replaces it
   atomically and reads it back; so of two instances saving over the same text, one wins and
   the other is told to reload. Nothing is kept between calls. Failures are reported in the
   answers; no operation lets a std::exception out. Message thread. */

namespace plugins
{
class GuiState;
}

namespace core::presets
{
/** What the operations depend on beside the request: the capability and the development
    source root (an absolute path, or empty when the build sets none). */
struct MaterialStudioSettings
{
    bool enabled = false;
    std::string developmentSourceRoot;
};

/** The flag file's answer (fixed for the life of the process) and the build's source root. */
[[nodiscard]] MaterialStudioSettings materialStudioSettings();

/** The name of the developer flag file that offers the panel. */
inline constexpr const char* materialStudioFlag = "show_material_editor.txt";

/** Whether the developer flag "show_material_editor.txt" exists. */
[[nodiscard]] bool materialStudioEnabled();

/** The development source root the build was configured with; empty when none. */
[[nodiscard]] std::string developmentThemeSourceRoot();

/** {"enabled": bool, "product": "tessel2", "schemaVersion": 1}. */
[[nodiscard]] Miro::Json::Value materialStudioCapability();
[[nodiscard]] Miro::Json::Value materialStudioCapability (bool enabled);

/** The path of the slot's file. Throws std::invalid_argument "Development theme source
    directory is unavailable" (factory, when the root is not absolute or its theme folder is no
    directory) or "Unknown Zizizuza Vazire destination". */
[[nodiscard]] std::string materialStudioDestination (const std::string& slot);
[[nodiscard]] std::string materialStudioDestination (const std::string& slot, const std::string& developmentSourceRoot);

/** {"ok", "factory": {"destination", "contents"}, "drafts": {...}, "error"}: both files as
    read, "" for a missing one; a failure keeps the slots read before it. */
[[nodiscard]] Miro::Json::Value readMaterialStudioFiles();
[[nodiscard]] Miro::Json::Value readMaterialStudioFiles (const MaterialStudioSettings& settings);

/** Saves the request's "contents" to its "slot" when "expectedContents" is what the file
    holds: {"ok", "destination", "contents", "error"}. */
[[nodiscard]] Miro::Json::Value writeMaterialStudioFile (const Miro::Json::Value& request);
[[nodiscard]] Miro::Json::Value writeMaterialStudioFile (const Miro::Json::Value& request,
                                                         const MaterialStudioSettings& settings);

/** The dock switch of the panel: with the capability and a bool "open", the editor's stored
    height becomes its undocked height doubled (open) or that height alone, the extra-height
    factor 1 or 0, under the GUI record's lock, and the record announces the change. Answers the
    capability, or nothing when the capability is on but "open" is no bool (the request is then
    not this row's). Without a GUI record nothing changes. */
[[nodiscard]] std::optional<Miro::Json::Value> setMaterialStudioDock (::plugins::GuiState* gui, const Miro::Json::Value& request,
                                                                      bool enabled);

/** Throws the named theme store's first broken rule, as the validator does. */
void validateNamedThemeStore (const Miro::Json::Value& store);
} // namespace core::presets
