/*
 * Builds the folder paths of the factory and user presets, and normalises and compares paths
 * purely as text. lexicallyNormal and isLexicallyInside both rest on one split into normalised
 * components, in which an empty first component marks an absolute path. Those components are views
 * into the caller's string, so they may be used only while that string lives.
 */
#include "presets/PresetFolders.h"

#include "runtime/files/FileUtilities.h"
#include "runtime/files/SpecialLocation.h"
#include "runtime/prefs/GlobalPreferences.h"

#include <string_view>
#include <vector>

namespace core::presets
{
namespace
{
std::vector<std::string_view> components (std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound is inclusive, so a path ending in "/" yields one more empty part and an empty path
    // yields exactly one; normalComponents drops both.
    while (start <= path.size())
    {
        const auto end = std::min (path.find ('/', start), path.size());
        parts.push_back (path.substr (start, end - start));
        start = end + 1;
    }
    return parts;
}

/** The normalised components; a leading empty one stands for the root. */
std::vector<std::string_view> normalComponents (std::string_view path)
{
    const bool absolute = ! path.empty() && path.front() == '/';
    std::vector<std::string_view> result;
    for (const auto part : components (path))
    {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            // Only a real name can be taken back: "a/../../b" becomes "../b", while "/../b"
            // becomes "/b" because nothing lies above the root.
            if (! result.empty() && result.back() != "..")
                result.pop_back();
            else if (! absolute)
                result.push_back (part);
            continue;
        }
        result.push_back (part);
    }
    // The root marker goes in last, so no ".." in the loop can remove it.
    if (absolute)
        result.insert (result.begin(), std::string_view());
    return result;
}
} // namespace

std::string systemProductFolder()
{
    return okvp::joinPath (okvp::joinPath (okvp::applicationSupportFolder (okvp::SpecialLocation::SystemLibrary),
                                           okvp::makerFolderName),
                           "Tessel2");
}

std::string factoryPresetFolder() { return okvp::joinPath (systemProductFolder(), "Presets"); }

std::string userPresetFolder()
{
    const auto root = core::getMakerDataFolder();
    if (! okvp::isDirectoryPath (root))
        (void) okvp::createDirectories (root);
    return okvp::joinPath (okvp::joinPath (root, "Tessel2"), "Presets");
}

std::string lexicallyNormal (const std::string& path)
{
    const auto parts = normalComponents (path);
    // The root alone is one empty component, which the loop below would turn into ".".
    if (parts.size() == 1 && parts.front().empty())
        return "/";
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        if (i > 0)
            result += '/';
        result += parts[i];
    }
    return result.empty() ? std::string (".") : result;
}

bool isLexicallyInside (const std::string& path, const std::string& folder)
{
    const auto inner = normalComponents (path);
    const auto outer = normalComponents (folder);
    // A folder that reduces to nothing, such as ".", contains no path, and a folder is not inside
    // itself.
    if (outer.empty() || inner.size() <= outer.size())
        return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i])
            return false;
    return true;
}
} // namespace core::presets
