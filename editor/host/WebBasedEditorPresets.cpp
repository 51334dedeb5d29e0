// The web editor host's rows of the preset stores: the preset list and the preset actions
// (load, delete, save, reveal), the favourites, the page's preset documents and the theme
// panel's store.

#include "editor/host/WebBasedEditor.h"

#include "plugin/base/PluginStateBlob.h"
#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/state/StateBase.h"
#include "presets/Favorites.h"
#include "presets/MaterialStudioStore.h"
#include "presets/PresetDocuments.h"
#include "presets/PresetFolders.h"
#include "runtime/bridges/JuceBridges.h"
#include "runtime/files/AtomicOutputFile.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/reflect/SerializingReflector.h"

#include <cstdint>
#include <string>
#include <utility>

namespace semacro
{
namespace
{
/** The preset mode of the state's serialisers. */
constexpr std::int32_t presetMode = 0;

juce::String fromUtf8 (const std::string& text) { return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())); }

Miro::Json::Value okAnswer() { return Miro::Json::Object { { "ok", true } }; }

Miro::Json::Value failureAnswer (const char* reason)
{
    return Miro::Json::Object { { "ok", false }, { "error", reason } };
}

/** Value trees have no text: what a preset's elements hold as text means nothing to the state. */
void dropText (Miro::Xml::Element& element)
{
    element.text.clear();
    for (auto& child : element.children)
        dropText (child);
}

/** The preset file's tree, or an invalid tree when the text is no XML. */
juce::ValueTree presetTree (const std::string& text)
{
    auto parsed = core::parseStateXml (text.data(), text.size());
    if (! parsed)
        return {};
    dropText (*parsed);
    const auto xml = core::miroToXmlElement (*parsed);
    return juce::ValueTree::fromXml (*xml);
}

/** A preset file's "Params" entries carry the display text alone: the state may also write a
    parameter's exact normalised value beside it (the session blob keeps both), but the preset
    format and every reader of it, the list above all, take "Value" as a value the file chose. */
void keepDisplayTextsOnly (Miro::Json::Value& document)
{
    auto* params = document.find ("Params");
    if (params == nullptr || ! params->isObject())
        return;
    for (auto& [id, entry] : params->asObject())
        if (entry.isObject())
            entry.asObject().erase ("Value");
}

const std::string* textMember (const Miro::Json::Value& request, const char* key)
{
    const auto* member = request.find (key);
    return member != nullptr && member->isString() ? &member->asString() : nullptr;
}
} // namespace

core::presets::MaterialStudioSettings WebBasedEditor::materialStudioSettings() const
{
    return { flag (core::presets::materialStudioFlag), core::presets::developmentThemeSourceRoot() };
}

bool WebBasedEditor::dispatchPresetCommand (ReqInfo& info)
{
    namespace presets = core::presets;
    const auto& request = info.request;
    const auto& action = request.at ("action").asString();

    if (action == "getPresets")
    {
        info.result = presets::presetsToJson();
    }
    else if (action == "loadPreset")
    {
        info.result = loadPreset (request);
    }
    else if (action == "deletePreset")
    {
        info.result = deletePreset (request);
    }
    else if (action == "savePreset")
    {
        savePreset (request);
    }
    else if (action == "showPresetFolder")
    {
        presets::revealUserPresetFolder();
    }
    else if (action == "getPresetFavorites" || action == "setPresetFavorite")
    {
        info.result = presets::handleFavoritesRequest (request);
    }
    else if (action == "loadScopedPresetFiles" || action == "loadFrontendPresetFiles")
    {
        const bool scoped = action == "loadScopedPresetFiles";
        if (const auto* name = textMember (request, scoped ? "key" : "moduleKey"))
            info.result = scoped ? presets::readScopedPresetFiles (*name) : presets::readFrontendPresetFiles (*name);
    }
    else if (action == "saveScopedPresetFile" || action == "saveFrontendPresetFile")
    {
        const bool scoped = action == "saveScopedPresetFile";
        const auto* name = textMember (request, scoped ? "key" : "moduleKey");
        const auto* scope = textMember (request, "scope");
        const auto* contents = textMember (request, "contents");
        if (name != nullptr && scope != nullptr && contents != nullptr)
        {
            if (scoped)
                presets::writeScopedPresetFile (*name, *scope, *contents);
            else
                presets::writeFrontendPresetFile (*name, *scope, *contents);
        }
    }
    else if (action == "getMaterialStudioCapability")
    {
        info.result = presets::materialStudioCapability (flag (presets::materialStudioFlag));
    }
    else if (action == "loadMaterialStudioFiles")
    {
        info.result = presets::readMaterialStudioFiles (materialStudioSettings());
    }
    else if (action == "saveMaterialStudioFile")
    {
        info.result = presets::writeMaterialStudioFile (request, materialStudioSettings());
    }
    else if (action == "setMaterialStudioDock")
    {
        auto* state = processor.getState();
        auto answer = presets::setMaterialStudioDock (state != nullptr ? &state->gui : nullptr, request,
                                                      flag (presets::materialStudioFlag));
        if (! answer)
            return false;
        info.result = std::move (*answer);
    }
    else
    {
        return false;
    }
    return true;
}

core::presets::PresetRecord WebBasedEditor::resolvePresetPath (const Miro::Json::Value& request)
{
    if (const auto* key = request.find ("key"))
    {
        if (! key->isString())
            return {};
        for (auto& record : core::presets::listPresets())
            if (core::presets::presetKey (record) == key->asString())
                return record;
        return {};
    }
    if (const auto* id = request.find ("id"))
    {
        const auto position = serializing::jsonToInt (*id);
        auto records = core::presets::listPresets();
        if (position >= 0 && static_cast<std::size_t> (position) < records.size())
            return std::move (records[static_cast<std::size_t> (position)]);
    }
    return {};
}

Miro::Json::Value WebBasedEditor::loadPreset (const Miro::Json::Value& request)
{
    endOpenGesture();
    const auto record = resolvePresetPath (request);
    if (record.path.empty() || ! okvp::isRegularFile (record.path))
        return failureAnswer ("missing");

    std::string text;
    try
    {
        text = okvp::readTextFile (record.path);
    }
    catch (const std::exception&)
    {
    }

    juce::ValueTree tree;
    try
    {
        tree = presetTree (text);
    }
    catch (const std::exception&)
    {
        tree = {};
    }
    auto* state = processor.getState();
    if (! tree.isValid() || ! tree.getChildWithName ("Params").isValid() || state == nullptr)
        return failureAnswer (okvp::isRegularFile (record.path) ? "unreadable" : "missing");

    // One step: a preset that cannot be applied whole (a value text that converts to no number,
    // say) puts every parameter, the snapshots and the GUI record back as they were, so the
    // user loses nothing and no undo step is recorded.
    try
    {
        state->restore (core::valueTreeToJson (tree), presetMode);
    }
    catch (const std::exception& error)
    {
        log ("[t2-web] Cannot apply the preset " + fromUtf8 (core::presets::presetKey (record)) + ": "
             + juce::String::fromUTF8 (error.what()));
        return failureAnswer ("unreadable");
    }

    processor.onPresetLoaded (tree);
    processor.checkPoint();
    return okAnswer();
}

Miro::Json::Value WebBasedEditor::deletePreset (const Miro::Json::Value& request)
{
    const auto record = resolvePresetPath (request);
    if (record.path.empty() || ! okvp::isRegularFile (record.path))
        return failureAnswer ("missing");

    const bool removed = ! record.factory
                         && okvp::getPathStatus (record.path).kind == okvp::PathKind::RegularFile
                         && okvp::isPathInside (record.path, core::presets::userPresetFolder())
                         && ! okvp::isPathInside (record.path, core::presets::factoryPresetFolder())
                         && okvp::removePath (record.path);
    if (removed)
    {
        emitJson ("presetsUpdated", Miro::Json::Object { { "invalidate", true } });
        return okAnswer();
    }
    return failureAnswer (okvp::isRegularFile (record.path) ? "deleteFailed" : "missing");
}

void WebBasedEditor::savePreset (const Miro::Json::Value& request)
{
    const auto& name = request.at ("name").asString();
    const auto& category = request.at ("category").asString();
    // No source of the user's identity exists here, so presets carry no author.
    const core::presets::MetaData metadata { name, category, {} };
    if (name.empty())
        return;

    bool written = false;
    if (auto* state = processor.getState())
    {
        try
        {
            Miro::Json::Value document = Miro::Json::Object {};
            serializing::Reflector writer (document, serializing::Reflector::write, presetMode);
            state->serialize (writer);
            keepDisplayTextsOnly (document);
            const auto text = core::presets::presetFileText (document, metadata);

            // The name may place the file in a sub-folder, but never outside the folder.
            const auto folder = core::presets::userPresetFolder();
            const auto target = okvp::joinPath (folder, name + ".xml");
            if (core::presets::isLexicallyInside (target, folder))
            {
                okvp::writeFileAtomically (target, text);
                written = true;
            }
        }
        catch (const std::exception&)
        {
            // The page learns of a failed save from "presetsUpdated" without a position.
        }
    }

    std::int64_t index = -1;
    const auto juceName = fromUtf8 (name);
    if (written)
    {
        if (auto* state = processor.getState())
            state->gui.setDynamicStateValue ("show_save_preset", false);
        const auto records = core::presets::listPresets();
        for (std::size_t i = 0; i < records.size(); ++i)
        {
            if (juce::File (fromUtf8 (records[i].path)).getFileNameWithoutExtension() == juceName)
            {
                index = static_cast<std::int64_t> (i);
                break;
            }
        }
    }

    processor.rootTree.setProperty ("presetName", juceName, nullptr);
    processor.rootTree.setProperty ("selectedPatchText", juceName, nullptr);
    emitJson ("presetsUpdated", Miro::Json::Object { { "invalidate", true }, { "preset", index } });
}
} // namespace semacro
