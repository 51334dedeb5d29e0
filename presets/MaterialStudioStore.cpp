/*
 * Serves the theme panel: reports whether it is enabled, reads and saves its two theme files, and
 * resizes the editor when the panel docks. Overloads without settings fetch the flag and source
 * root and forward to the ones that take them. Reads and saves both resolve a slot name to a path
 * first, and turn exceptions into an "error" member of the answer. A save validates before it
 * locks, and compares with the file's current text before it replaces it.
 */
#include "presets/MaterialStudioStore.h"

#include "plugin/state/GuiState.h"
#include "presets/FolderLock.h"
#include "presets/VisualThemeValidator.h"
#include "runtime/files/AtomicOutputFile.h"
#include "runtime/files/DeveloperFlags.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/json/JsonReader.h"
#include "runtime/prefs/GlobalPreferences.h"
#include "runtime/text/TextUtilities.h"

#include <cstddef>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#ifndef T2_DEVELOPMENT_SOURCE_ROOT
#define T2_DEVELOPMENT_SOURCE_ROOT ""
#endif

namespace core::presets
{
namespace
{
constexpr const char* unavailable = "Native Zizizuza Vazire capability is unavailable";
constexpr const char* noSourceFolder = "Development theme source directory is unavailable";
constexpr const char* changedElsewhere = "Theme changed in another instance; reload before saving";
constexpr const char* notVerified = "Theme write could not be verified";
constexpr std::size_t maxContentsBytes = 1048576;
constexpr std::size_t maxNamedThemes = 64;

// One mutex serves both slots, so saves to "factory" and "drafts" in this process also wait for
// each other.
std::mutex& saveMutex()
{
    static std::mutex mutex;
    return mutex;
}

/** The file as the page sees it: "" when nothing is there. */
std::string currentText (const std::string& path) { return okvp::pathExists (path) ? okvp::readTextFile (path) : std::string(); }
} // namespace

MaterialStudioSettings materialStudioSettings() { return { materialStudioEnabled(), developmentThemeSourceRoot() }; }

bool materialStudioEnabled() { return core::developerFlagExists (materialStudioFlag); }

std::string developmentThemeSourceRoot() { return T2_DEVELOPMENT_SOURCE_ROOT; }

Miro::Json::Value materialStudioCapability() { return materialStudioCapability (materialStudioEnabled()); }

Miro::Json::Value materialStudioCapability (bool enabled)
{
    return Miro::Json::Object { { "enabled", enabled }, { "product", "tessel2" }, { "schemaVersion", 1 } };
}

std::string materialStudioDestination (const std::string& slot)
{
    return materialStudioDestination (slot, developmentThemeSourceRoot());
}

// The slot name selects one of two fixed locations and never becomes part of a path, so a request
// cannot name a file of its own. An unknown slot throws.
std::string materialStudioDestination (const std::string& slot, const std::string& developmentSourceRoot)
{
    if (slot == "factory")
    {
        // A relative root would be resolved against the host's working directory.
        if (developmentSourceRoot.empty() || developmentSourceRoot.front() != '/')
            throw std::invalid_argument (noSourceFolder);
        auto folder = developmentSourceRoot;
        for (const char* name : { "Plugins", "Tessel2", "Binary", "FrontendPresets" })
            folder = okvp::joinPath (folder, name);
        // The source folder must already exist; unlike the drafts folder it is not created, so a
        // build run away from its source tree gets an error instead of a stray directory.
        if (! okvp::isDirectoryPath (folder))
            throw std::invalid_argument (noSourceFolder);
        return okvp::joinPath (folder, "tessel2-visual-theme.json");
    }
    if (slot == "drafts")
        return okvp::joinPath (okvp::joinPath (core::getMakerDataFolder(), "FrontendPresets"), "tessel2-material-studio.json");
    throw std::invalid_argument ("Unknown Zizizuza Vazire destination");
}

Miro::Json::Value readMaterialStudioFiles() { return readMaterialStudioFiles (materialStudioSettings()); }

// The slots are read in a fixed order and added one by one. If "factory" fails, "drafts" is not
// tried and the answer holds only "ok": false and the error; if "drafts" fails, the factory entry
// stays in the answer.
Miro::Json::Value readMaterialStudioFiles (const MaterialStudioSettings& settings)
{
    Miro::Json::Value answer = Miro::Json::Object { { "ok", false } };
    try
    {
        if (! settings.enabled)
            throw std::runtime_error (unavailable);
        for (const char* slot : { "factory", "drafts" })
        {
            const auto path = materialStudioDestination (slot, settings.developmentSourceRoot);
            auto contents = currentText (path);
            answer.asObject()[slot] = Miro::Json::Object { { "destination", path }, { "contents", std::move (contents) } };
        }
        answer.asObject()["ok"] = true;
    }
    catch (const std::exception& error)
    {
        answer.asObject()["error"] = error.what();
    }
    return answer;
}

// The checks run in a deliberate order. An enabled panel with no bool "open" returns nothing, so
// the request can be told apart from a dock request. A disabled panel or a null record gets the
// plain capability. Past both checks, "open" is known to be a bool and the record to exist.
std::optional<Miro::Json::Value> setMaterialStudioDock (plugins::GuiState* gui, const Miro::Json::Value& request,
                                                       bool enabled)
{
    const auto* open = request.find ("open");
    if (enabled && (open == nullptr || ! open->isBool()))
        return std::nullopt;
    if (! enabled || gui == nullptr)
        return materialStudioCapability (enabled);

    Miro::Json::Value answer;
    {
        const std::lock_guard<std::recursive_mutex> guard (gui->mutex);
        // The undocked height comes back from the stored factor, so docking twice keeps the
        // doubled height.
        const auto undocked = plugins::roundWindowSide (gui->currentSize.height / (gui->extraHeightFactor + 1.0));
        // The factor must change after the undocked height is derived from the old one. At height
        // 1600 with factor 1, 1600 / 2 gives 800: opening again yields 1600, closing yields 800.
        // Using the new factor for the division would lose the real undocked height.
        gui->extraHeightFactor = open->asBool() ? 1.0 : 0.0;
        gui->currentSize.height = plugins::roundWindowSide ((gui->extraHeightFactor + 1.0) * undocked);
        answer = materialStudioCapability (enabled);
    }
    // Sent after the guard's scope has ended, so this call no longer holds the record's lock when
    // listeners are told.
    gui->broadcaster.notify();
    return answer;
}

// Checks from the outside in: the allowed fields and version, then the size limit and active
// theme, then each theme. The first broken rule throws, so later checks may rely on earlier ones.
void validateNamedThemeStore (const Miro::Json::Value& store)
{
    validateThemeFields (store, { "schemaVersion", "activeId", "themes" });
    validateThemeNumber (store, "schemaVersion", false, 1.0, 1.0);
    const auto& themes = store.at ("themes");
    if (! themes.isObject() || themes.asObject().size() > maxNamedThemes)
        throw std::invalid_argument ("Invalid named theme store");
    const auto activeId = validateThemeText (store, "activeId");
    validateVisualIdentifier (activeId);
    // Since the active theme must be present, an empty "themes" object is rejected too.
    if (themes.find (activeId) == nullptr)
        throw std::invalid_argument ("Missing active theme");
    for (const auto& [key, theme] : themes.asObject())
    {
        validateVisualIdentifier (key);
        validateVisualTheme (theme);
        // Key and "id" must agree, so a theme looked up by key is the one that its own document
        // names.
        if (validateThemeText (theme, "id") != key)
            throw std::invalid_argument ("Named theme key does not match its ID");
    }
}

Miro::Json::Value writeMaterialStudioFile (const Miro::Json::Value& request)
{
    return writeMaterialStudioFile (request, materialStudioSettings());
}

Miro::Json::Value writeMaterialStudioFile (const Miro::Json::Value& request, const MaterialStudioSettings& settings)
{
    Miro::Json::Value answer = Miro::Json::Object { { "ok", false } };
    // A reference into the answer, so members set before an exception are still there when the
    // catch block adds the error.
    auto& members = answer.asObject();
    try
    {
        if (! settings.enabled)
            throw std::runtime_error (unavailable);
        validateThemeFields (request, { "action", "slot", "contents", "expectedContents", "__t2ResponseEncoding" });
        const auto slot = validateThemeText (request, "slot");
        const auto path = materialStudioDestination (slot, settings.developmentSourceRoot);
        // Recorded early so that a failure in any later step still tells the page which file was
        // meant.
        members["destination"] = path;

        const auto text = validateThemeText (request, "contents");
        // The limit of 1048576 bytes is applied before parsing, so an oversized text costs no
        // parse.
        if (text.size() > maxContentsBytes)
            throw std::invalid_argument ("Visual theme store is too large");
        const auto document = Miro::Json::parse (text);
        // The else branch can only mean "drafts", because the destination lookup above throws for
        // other names.
        if (slot == "factory")
            validateVisualTheme (document);
        else
            validateNamedThemeStore (document);

        // From the read of the current text to the read-back nobody else may write the file:
        // the lock is shared with every other process saving into the folder, and the mutex
        // keeps the instances of this process from polling for each other's lock.
        const std::lock_guard<std::mutex> guard (saveMutex());
        const auto folder = okvp::parentPath (path);
        // The folder must exist before it can be locked. The factory folder was already checked
        // when its path was resolved.
        if (slot == "drafts")
            (void) okvp::createDirectories (folder);
        // Only a busy lock ends the save. An unavailable one lets it continue under the mutex and
        // the text comparison below.
        const FolderLock lock (folder);
        if (lock.state() == FolderLock::State::busy)
            throw std::runtime_error (changedElsewhere);

        const auto current = currentText (path);
        // A missing file reads as "", so a first save must send an empty "expectedContents". Any
        // other difference means the page worked from an outdated text.
        if (validateThemeText (request, "expectedContents") != current)
            throw std::runtime_error (changedElsewhere);
        // A text the reader would decode differently (a NUL or invalid UTF-8, in a comment or
        // raw in a string) could never be read back as sent; writing it would only destroy
        // the file the page loaded.
        if (okvp::decodeTextToUtf8 (text) != text)
            throw std::runtime_error (notVerified);

        okvp::writeFileAtomically (path, text);
        // Success is reported only once the file reads back as the text sent. At this point the
        // old contents have already been replaced, so an error here does not mean the file is
        // unchanged.
        if (currentText (path) != text)
            throw std::runtime_error (notVerified);

        members["ok"] = true;
        members["contents"] = text;
    }
    catch (const std::exception& error)
    {
        members["error"] = error.what();
    }
    return answer;
}
} // namespace core::presets
