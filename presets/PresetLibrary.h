#pragma once

#include "runtime/json/JsonValue.h"
#include "runtime/reflect/Reflector.h"
#include "runtime/xml/XmlElement.h"

#include <functional>
#include <string>
#include <vector>

/* The preset library: the preset files of the factory and the user preset folders, listed
   anew on every call (no cache, no index, no watcher), the key that names a preset across
   requests, the page's list answer and the preset file writer.

   A preset file holds only names, display texts, the version and the snapshot table: no path,
   host or user name, so that users can copy presets between machines. Keys name presets
   relative to their folder.

   Message thread (the page's requests); nothing here holds state or takes a lock. */

namespace core::presets
{
/** The descriptive record of a preset. */
struct MetaData
{
    std::string name;
    std::string category = "General";
    std::string author;

    friend bool operator== (const MetaData&, const MetaData&) = default;
};

/** "name", "category", "author". */
void reflect (Miro::Reflector& visitor, MetaData& metadata);

/** One listed preset. */
struct PresetRecord
{
    MetaData metadata;
    /** Parameter id -> the text of its "Value" attribute; an empty object when there is none. */
    Miro::Json::Value parameterValues = Miro::Json::Object {};
    /** The file's full path as listed; empty for the empty record. */
    std::string path;
    /** The file lies inside the factory preset folder, at any depth. */
    bool factory = false;
};

/** What the list reads of one preset file's text: "Meta" and the "Value" attributes of
    "Params". Text that is not XML gives the defaults. */
void readPresetText (PresetRecord& record, const std::string& text);

/** Appends one record per ".xml" file (any letter case) below the folder, depth first in the
    file system's order; a missing folder adds none, an unreadable file keeps the defaults. */
void scanPresetFolder (std::vector<PresetRecord>& records, const std::string& folder);

/** The factory presets, then the user presets. */
[[nodiscard]] std::vector<PresetRecord> listPresets();

/** "factory" or "user", then the path after its folder, backslashes as "/"
    ("factory/Sub/A.xml", "user/B.xml"). */
[[nodiscard]] std::string presetKey (const PresetRecord& record);

/** The answer of "getPresets": one object per listed preset with "name", "category", "author",
    "factory", "parameterValues", "key" and "id" (the list position as text). */
[[nodiscard]] Miro::Json::Value presetsToJson();

/** The preset file of a state document written in preset mode: its scalar members as
    attributes of "Root" with "version" 1, its structured members as children in byte order of
    their names, then "Meta". No declaration, no line breaks, attributes in byte order, and
    "&", "<", ">", the double quote and the apostrophe escaped in attribute values. */
[[nodiscard]] std::string presetFileText (const Miro::Json::Value& stateDocument, const MetaData& metadata);

/** Shows the user preset folder in the file manager ("showPresetFolder"): creates it when it is
    missing, then reveals its first preset file, or the folder itself inside its parent when it
    holds none. */
void revealUserPresetFolder();

/** Shows a path's folder to the user; okvp::revealInFileManager unless replaced. */
using Revealer = std::function<void (const std::string& path)>;

/** Replaces the revealer (an empty one restores the default) and returns the previous one.
    For tests; message thread. */
Revealer setRevealer (Revealer revealer);
} // namespace core::presets
