/*
 * Loads and saves preset documents that exist in a system-wide and a per-user copy. A name from
 * the page is reduced to a small set of characters, turned into a pair of paths, and then read or
 * written through shared helpers. Two families differ in their folders, and the frontend one also
 * falls back to documents embedded in the binary. Failures are quiet: a load gives empty text and
 * a save does nothing.
 */
#include "presets/PresetDocuments.h"

#include "presets/PresetFolders.h"
#include "runtime/core/GlobalBinaryDataHolder.h"
#include "runtime/files/AtomicOutputFile.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/prefs/GlobalPreferences.h"
#include "runtime/text/TextUtilities.h"

#include <cstring>

namespace core::presets
{
namespace
{
// These are the theme panel's own files, and one of them lies in the same user folder as the
// frontend presets. Writing them from here would bypass the panel's validation and its check for
// changes made elsewhere.
bool isReservedName (const std::string& reduced)
{
    return reduced == "tessel2-visual-theme" || reduced == "tessel2-material-studio";
}

bool isNameByte (unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// An empty path, a missing file and an unreadable one all give "", so callers cannot tell them
// from an empty document.
std::string readOrEmpty (const std::string& path)
{
    if (path.empty())
        return {};
    try
    {
        return okvp::readTextFile (path);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// Looks up the resource called after the reduced name plus "_json". No holder, no such resource or
// a size of zero gives an empty text.
std::string embeddedDocument (const std::string& reduced)
{
    if (reduced.empty())
        return {};
    auto* holder = core::GlobalBinaryDataHolder::getInstance();
    if (holder == nullptr)
        return {};
    int size = 0;
    const auto name = reduced + "_json";
    const char* data = holder->getNamedResource (juce::String::fromUTF8 (name.data(), static_cast<int> (name.size())), size);
    if (data == nullptr || size <= 0)
        return {};
    const auto length = static_cast<std::size_t> (size);
    // The text ends at the first NUL, if there is one: 5 bytes "abc" plus two NULs give 3 bytes.
    // Without a NUL the full size is used, so the data need not be terminated.
    const void* nul = std::memchr (data, '\0', length);
    return { data, nul != nullptr ? static_cast<std::size_t> (static_cast<const char*> (nul) - data) : length };
}

void writeDocument (const PresetDocumentPaths& paths, const std::string& name, const std::string& scope,
                    const std::string& contents)
{
    // The reduced form is compared because it is what names the file; "tessel2-visual-theme!"
    // would otherwise slip past and reach the same path.
    if (isReservedName (reducedDocumentName (name)))
        return;
    const auto normalized = normalizeScope (scope);
    const std::string* target = nullptr;
    if (normalized == "user")
        target = &paths.user;
    else if (normalized == "system")
        target = &paths.system;
    // Covers both an unknown scope, which leaves the pointer null, and a name with no usable
    // characters, which leaves the path empty.
    if (target == nullptr || target->empty())
        return;
    try
    {
        okvp::writeFileAtomically (*target, contents);
    }
    catch (const std::exception&)
    {
        // The page learns of a failed save by loading again.
    }
}

Miro::Json::Value loadAnswer (std::string system, std::string user)
{
    return Miro::Json::Object { { "system", std::move (system) }, { "user", std::move (user) } };
}
} // namespace

// Dropping dots and slashes means that a name cannot climb out of its folder: "../My Theme.json"
// becomes "MyThemejson". Distinct names may therefore share a file, as "a b" and "ab" do.
std::string reducedDocumentName (const std::string& name)
{
    std::string reduced;
    for (const char c : name)
        if (isNameByte (static_cast<unsigned char> (c)))
            reduced += c;
    return reduced;
}

// An empty result stands for "no document". Joining regardless would give every unusable name the
// same file, ".json".
std::string presetDocumentPath (const std::string& folder, const std::string& name)
{
    const auto reduced = reducedDocumentName (name);
    return reduced.empty() ? std::string() : okvp::joinPath (folder, reduced + ".json");
}

PresetDocumentPaths scopedPresetPaths (const std::string& name)
{
    return { presetDocumentPath (okvp::joinPath (systemProductFolder(), "PresetData"), name),
             presetDocumentPath (okvp::joinPath (okvp::joinPath (core::getMakerDataFolder(), "Tessel2"), "PresetData"), name) };
}

PresetDocumentPaths frontendPresetPaths (const std::string& name)
{
    return { presetDocumentPath (okvp::joinPath (systemProductFolder(), "FrontendPresets"), name),
             presetDocumentPath (okvp::joinPath (core::getMakerDataFolder(), "FrontendPresets"), name) };
}

Miro::Json::Value readScopedPresetFiles (const std::string& key)
{
    const auto paths = scopedPresetPaths (key);
    auto system = readOrEmpty (paths.system);
    return loadAnswer (std::move (system), readOrEmpty (paths.user));
}

Miro::Json::Value readFrontendPresetFiles (const std::string& moduleKey)
{
    const auto paths = frontendPresetPaths (moduleKey);
    auto system = readOrEmpty (paths.system);
    // An existing but empty system file also counts as absent here, so the embedded document takes
    // its place. The user's text is returned separately and does not affect this choice.
    if (system.empty())
        system = embeddedDocument (reducedDocumentName (moduleKey));
    return loadAnswer (std::move (system), readOrEmpty (paths.user));
}

void writeScopedPresetFile (const std::string& key, const std::string& scope, const std::string& contents)
{
    writeDocument (scopedPresetPaths (key), key, scope, contents);
}

void writeFrontendPresetFile (const std::string& moduleKey, const std::string& scope, const std::string& contents)
{
    writeDocument (frontendPresetPaths (moduleKey), moduleKey, scope, contents);
}

// Makes the scope comparable with "user" and "system": " User " becomes "user". Invalid UTF-8 or a
// non-ASCII character other than whitespace gives "", which matches neither, so the write is
// dropped.
std::string normalizeScope (const std::string& scope)
{
    std::string result;
    std::size_t position = 0;
    while (position < scope.size())
    {
        const auto decoded = okvp::decodeUtf8CodePoint (scope.data(), scope.size(), position);
        if (! decoded.valid)
            return {};
        position += decoded.length;
        if (okvp::isUnicodeWhitespace (decoded.codePoint))
        {
            // Leading whitespace is skipped while the result is empty. Inner whitespace stays as
            // spaces, so "us er" does not turn into "user".
            if (! result.empty())
                result += ' ';
        }
        else if (decoded.codePoint < 128)
        {
            auto c = static_cast<char> (decoded.codePoint);
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char> (c - 'A' + 'a');
            result += c;
        }
        else
        {
            return {};
        }
    }
    while (! result.empty() && result.back() == ' ')
        result.pop_back();
    return result;
}
} // namespace core::presets
