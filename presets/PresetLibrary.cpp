/*
 * Reads the preset files of both folders into records, turns the records into the page's JSON
 * list, writes the text of a new preset and shows the user folder. A listing runs from listPresets
 * through scanPresetFolder to readPresetText for each file, and presetsToJson then adds a key and
 * a position to each record. Nothing is kept between listings, so every call reads the files
 * again. The one piece of shared state is the replaceable revealer, which is read and exchanged
 * under its mutex.
 */
#include "presets/PresetLibrary.h"

#include "plugin/base/PluginStateBlob.h"
#include "presets/PresetFolders.h"
#include "runtime/bridges/JuceBridges.h"
#include "runtime/files/DefaultApplication.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/reflect/JsonReflector.h"
#include "runtime/reflect/Reflect.h"
#include "runtime/xml/XmlWriter.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace core::presets
{
namespace
{
juce::String toJuce (const std::string& text) { return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())); }

juce::File fileOf (const std::string& path) { return juce::File (toJuce (path)); }

std::string attributeOrEmpty (const Miro::Xml::Element& element, const char* name)
{
    const auto found = element.attributes.find (name);
    return found != element.attributes.end() ? found->second : std::string();
}

std::mutex revealerMutex;
// The reference leads to shared state, so callers hold revealerMutex for as long as they use it.
Revealer& currentRevealer()
{
    static Revealer revealer;
    return revealer;
}
} // namespace

void reflect (Miro::Reflector& visitor, MetaData& metadata)
{
    using Miro::Field;
    using Miro::reflect;
    reflect (Field (visitor, "name"), metadata.name);
    reflect (Field (visitor, "category"), metadata.category);
    reflect (Field (visitor, "author"), metadata.author);
}

void readPresetText (PresetRecord& record, const std::string& text)
{
    const auto root = core::parseStateXml (text.data(), text.size());
    if (! root)
        return;
    for (const auto& child : root->children)
    {
        if (child.name == "Params")
        {
            auto& values = record.parameterValues.ensureObject();
            // An entry without a "Value" attribute is left out rather than stored as empty text,
            // and a later entry of the same name overwrites the earlier one.
            for (const auto& entry : child.children)
                if (const auto value = entry.attributes.find ("Value"); value != entry.attributes.end())
                    values[entry.name] = value->second;
        }
        else if (child.name == "Meta")
        {
            // Once a "Meta" element exists, an attribute it lacks becomes empty text. The default
            // category "General" therefore survives only in a file that has no "Meta" at all.
            record.metadata.name = attributeOrEmpty (child, "name");
            record.metadata.category = attributeOrEmpty (child, "category");
            record.metadata.author = attributeOrEmpty (child, "author");
        }
    }
}

void scanPresetFolder (std::vector<PresetRecord>& records, const std::string& folder)
{
    const auto factoryFolder = fileOf (factoryPresetFolder());
    for (const auto& path : okvp::listDirectory (folder, true, ".xml"))
    {
        PresetRecord record;
        record.path = path;
        // The flag follows from where the file lies, not from which folder was asked for, and
        // presetKey relies on it to choose the folder it cuts off.
        record.factory = fileOf (path).isAChildOf (factoryFolder);
        std::string text;
        // A failed read leaves the text empty and the record is still appended, so one bad file
        // neither ends the scan nor vanishes from the list.
        try
        {
            text = okvp::readTextFile (path);
        }
        catch (const std::exception&)
        {
        }
        readPresetText (record, text);
        records.push_back (std::move (record));
    }
}

std::vector<PresetRecord> listPresets()
{
    std::vector<PresetRecord> records;
    scanPresetFolder (records, factoryPresetFolder());
    scanPresetFolder (records, userPresetFolder());
    return records;
}

std::string presetKey (const PresetRecord& record)
{
    const auto folder = record.factory ? factoryPresetFolder() : userPresetFolder();
    // The folder is cut off by length alone, so the path must begin with exactly that folder. The
    // separator after it stays: "<folder>/Sub/A.xml" leaves "/Sub/A.xml", and the key becomes
    // "factory/Sub/A.xml".
    auto rest = record.path.size() > folder.size() ? record.path.substr (folder.size()) : std::string();
    std::replace (rest.begin(), rest.end(), '\\', '/');
    return (record.factory ? "factory" : "user") + rest;
}

Miro::Json::Value presetsToJson()
{
    Miro::Json::Value answer = Miro::Json::Array {};
    const auto records = listPresets();
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        const auto& record = records[i];
        auto entry = Miro::toJsonValue (record.metadata, 1);
        auto& members = entry.ensureObject();
        members["factory"] = record.factory;
        members["parameterValues"] = record.parameterValues.isObject() ? record.parameterValues : Miro::Json::Object {};
        members["key"] = presetKey (record);
        // The position counts factory and user presets together and holds for this listing only; a
        // file added or removed can shift it, while the key stays the same.
        members["id"] = std::to_string (i);
        answer.append (std::move (entry));
    }
    return answer;
}

std::string presetFileText (const Miro::Json::Value& stateDocument, const MetaData& metadata)
{
    auto tree = core::jsonToValueTree (stateDocument, "Root");
    // Set after the conversion, so it replaces any "version" the state document brought along.
    tree.setProperty ("version", 1, nullptr);
    juce::ValueTree meta ("Meta");
    meta.setProperty ("name", toJuce (metadata.name), nullptr);
    meta.setProperty ("category", toJuce (metadata.category), nullptr);
    meta.setProperty ("author", toJuce (metadata.author), nullptr);
    tree.appendChild (meta, nullptr);
    const auto xml = tree.createXml();
    return Miro::Xml::toString (core::xmlElementToMiro (*xml), 0);
}

void revealUserPresetFolder()
{
    const auto folder = userPresetFolder();
    if (! okvp::isDirectoryPath (folder))
        (void) okvp::createDirectories (folder);
    const auto files = okvp::listDirectory (folder, true, ".xml");
    const auto& target = files.empty() ? folder : files.front();

    // The revealer is copied under the lock and called after its release. Calling it inside would
    // deadlock if it called setRevealer, because the mutex is not recursive.
    Revealer revealer;
    {
        const std::scoped_lock lock (revealerMutex);
        revealer = currentRevealer();
    }
    if (revealer)
        revealer (target);
    else
        (void) okvp::revealInFileManager (target);
}

Revealer setRevealer (Revealer revealer)
{
    const std::scoped_lock lock (revealerMutex);
    // The previous revealer is handed back so that the caller can put it in place again
    // afterwards.
    return std::exchange (currentRevealer(), std::move (revealer));
}
} // namespace core::presets
