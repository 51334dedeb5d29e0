/*
 * Turns kinds of well-known folders and files into path strings, taken from environment variables,
 * the user-dirs.dirs file, the password database, /proc and the dynamic loader. locate chooses the
 * source for each kind, and specialLocation wraps it, stripping trailing slashes and turning
 * exceptions into an empty string, which stands for "unknown" throughout. getSpecialLocationFile
 * maps JUCE's location types onto the same kinds and passes the text through fileFor. Results are
 * not cached, so a changed environment or configuration shows in the next call.
 */
#include "runtime/files/SpecialLocation.h"

#include "runtime/files/DefaultApplication.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/text/TextUtilities.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <pwd.h>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace okvp
{
namespace
{
bool isAbsolute (std::string_view path) noexcept { return ! path.empty() && path.front() == '/'; }

// The size test keeps the root: "/a//" becomes "/a", and "//" becomes "/".
std::string withoutTrailingSlashes (std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// An environment variable that names a folder; the XDG conventions ignore relative values.
std::string absoluteVariable (const char* name)
{
    // Unset, empty and relative values all come back empty, which callers take as the sign to try
    // their next source.
    const char* value = std::getenv (name);
    return value != nullptr && isAbsolute (value) ? std::string (value) : std::string();
}

std::string homeFolder()
{
    if (auto home = absoluteVariable ("HOME"); ! home.empty())
        return home;

    // getpwuid_r puts the strings that entry points to into this buffer instead of storage shared
    // between threads. The returned std::string copies pw_dir before the buffer goes away.
    std::vector<char> buffer (16384);
    passwd entry {};
    passwd* found = nullptr;
    // A user without an entry gives a return value of 0 with found still null, so both are tested.
    if (::getpwuid_r (::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && isAbsolute (found->pw_dir))
        return found->pw_dir;
    return {};
}

// joinPath would turn an empty home into a bare relative name, so an unknown home stays empty.
std::string homeChild (const std::string& home, const char* name)
{
    return home.empty() ? std::string() : joinPath (home, name);
}

// With the home folder /home/u, an unset XDG_CACHE_HOME gives /home/u/.cache, and the value /var/c
// gives /var/c.
std::string xdgFolder (const char* variable, const char* homeRelativeDefault)
{
    if (auto value = absoluteVariable (variable); ! value.empty())
        return value;
    return homeChild (homeFolder(), homeRelativeDefault);
}

// One value of user-dirs.dirs, a file of shell assignments such as XDG_MUSIC_DIR="$HOME/Music".
// Only the form that the user-dirs tools write is understood: a double-quoted value that is
// "$HOME" followed by "/..." or an absolute path, with backslash escapes. Nothing is expanded
// or evaluated beyond that leading "$HOME".
std::string userDirectoryFromConfig (std::string_view key, const std::string& home)
{
    auto configHome = absoluteVariable ("XDG_CONFIG_HOME");
    if (configHome.empty())
        configHome = homeChild (home, ".config");
    if (configHome.empty())
        return {};

    std::string contents;
    // A missing user-dirs.dirs is an ordinary case: the empty result makes userDirectory use its
    // default name.
    try
    {
        contents = readFileString (joinPath (configHome, "user-dirs.dirs"));
    }
    catch (const std::exception&)
    {
        return {};
    }

    std::string result;
    std::string_view rest (contents);
    while (! rest.empty())
    {
        const auto lineEnd = rest.find ('\n');
        auto line = rest.substr (0, lineEnd);
        // A last line without a newline leaves rest empty, which ends the loop after that line.
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr (lineEnd + 1);

        while (! line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix (1);
        // The length test must come first, because the character at key.size() + 1 is read here.
        // The "=" test rejects longer keys that merely begin with this one.
        if (line.size() < key.size() + 2 || line.substr (0, key.size()) != key || line[key.size()] != '='
            || line[key.size() + 1] != '"')
            continue;
        line.remove_prefix (key.size() + 2);

        std::string value;
        constexpr std::string_view homeMark = "$HOME";
        // The character after the mark must end the name, so "$HOMEWORK/x" is not taken for the
        // home folder.
        if (line.substr (0, homeMark.size()) == homeMark
            && (line.size() == homeMark.size() || line[homeMark.size()] == '/' || line[homeMark.size()] == '"'))
        {
            // Without a known home the assignment is skipped, and a value found on an earlier line
            // stays in force.
            if (home.empty())
                continue;
            value = home;
            line.remove_prefix (homeMark.size());
        }
        else if (line.empty() || line.front() != '/')
        {
            continue;
        }

        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i)
        {
            if (line[i] == '"')
            {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        if (closed)
            result = std::move (value); // a later assignment wins, as when the file is sourced
    }
    return result;
}

// Home is looked up once and serves both the configuration and the fallback. Without a configured
// value, home /home/u and the default name Music give /home/u/Music.
std::string userDirectory (std::string_view key, const char* defaultName)
{
    const auto home = homeFolder();
    if (auto configured = userDirectoryFromConfig (key, home); ! configured.empty())
        return configured;
    return homeChild (home, defaultName);
}

std::string temporaryFolder()
{
    std::error_code ec;
    const auto path = fs::temp_directory_path (ec);
    return ec ? std::string() : path.string();
}

std::string hostExecutable()
{
    std::error_code ec;
    const auto path = fs::read_symlink ("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

// Needed only for its address, which lies in the module that contains this code. Internal linkage
// keeps that address from being resolved to a function of the same name in another module.
void moduleAnchor() {}

std::string pluginFile()
{
    Dl_info info {};
    link_map* map = nullptr;
    // dladdr1 returns 0 on failure, the reverse of most POSIX calls. The extra flag also yields
    // the link map, whose empty name marks the main program below.
    if (::dladdr1 (reinterpret_cast<void*> (&moduleAnchor), &info, reinterpret_cast<void**> (&map), RTLD_DL_LINKMAP) == 0
        || info.dli_fname == nullptr)
        return {};

    // Linked into the program itself, the loader answers with the program's argv[0], which may
    // be relative to a folder since left or found through PATH: the program's own path is exact.
    if (map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0'))
        return hostExecutable();

    const std::string loaderPath (info.dli_fname);
    std::error_code ec;
    // A module loaded through a symbolic link is reported under the file it points to; the
    // loader's own text is used only when resolving fails.
    auto canonical = fs::weakly_canonical (loaderPath, ec);
    return ec ? loaderPath : canonical.string();
}

std::string locate (SpecialLocation kind)
{
    switch (kind)
    {
        case SpecialLocation::Home: return homeFolder();
        case SpecialLocation::Documents: return userDirectory ("XDG_DOCUMENTS_DIR", "Documents");
        case SpecialLocation::Downloads: return userDirectory ("XDG_DOWNLOAD_DIR", "Downloads");
        case SpecialLocation::Music: return userDirectory ("XDG_MUSIC_DIR", "Music");
        case SpecialLocation::Movies: return userDirectory ("XDG_VIDEOS_DIR", "Videos");
        case SpecialLocation::Pictures: return userDirectory ("XDG_PICTURES_DIR", "Pictures");
        case SpecialLocation::Desktop: return userDirectory ("XDG_DESKTOP_DIR", "Desktop");
        case SpecialLocation::Temporary: return temporaryFolder();
        case SpecialLocation::ApplicationSupport: return xdgFolder ("XDG_DATA_HOME", ".local/share");
        case SpecialLocation::Caches: return xdgFolder ("XDG_CACHE_HOME", ".cache");
        case SpecialLocation::HostExecutable: return hostExecutable();
        case SpecialLocation::HostResources: return parentPath (hostExecutable());
        case SpecialLocation::PluginFile: return pluginFile();
        // Goes through specialLocation rather than xdgFolder because the trailing slash must be
        // gone first: parentPath turns "/d/share/" into "/d/share", but "/d/share" into "/d". The
        // default /home/u/.local/share gives /home/u/.local.
        case SpecialLocation::UserLibrary: return parentPath (specialLocation (SpecialLocation::ApplicationSupport));
        case SpecialLocation::SystemLibrary:
        case SpecialLocation::Applications: return systemDataFolder();
    }
    return {};
}

juce::File fileFor (const std::string& path)
{
    // juce::File takes absolute paths only; anything else is "no such location".
    return isAbsolute (path) ? juce::File (juce::String::fromUTF8 (path.data(), static_cast<int> (path.size())))
                             : juce::File();
}

// The bundle extensions, matched on the last path component as the host library does: a
// dot after at least one other character, letters in any case.
bool hasBundleExtension (std::string_view path)
{
    // Without a slash, npos + 1 wraps to 0 and the whole text is the name.
    const auto name = path.substr (path.find_last_of ('/') + 1);
    for (const std::string_view extension : { ".app", ".component", ".vst", ".vst3", ".aaxplugin", ".lv2" })
        if (name.size() > extension.size() && endsWithIgnoringAsciiCase (name, extension))
            return true;
    return false;
}
} // namespace

std::string specialLocation (SpecialLocation kind)
{
    try
    {
        return withoutTrailingSlashes (locate (kind));
    }
    catch (...)
    {
        return {};
    }
}

// Returns the first absolute folder of the list that holds a makerFolderName directory, so the
// order in XDG_DATA_DIRS decides between several. The final fallback is returned without that
// check.
std::string systemDataFolder()
{
    const char* variable = std::getenv ("XDG_DATA_DIRS");
    const std::string_view folders = variable != nullptr && *variable != '\0' ? variable : "/usr/local/share:/usr/share";

    std::size_t start = 0;
    // For "/a:/b", of size 5, start is 0, then 3, then 6, which ends the loop. A trailing colon
    // gives one empty folder, which isAbsolute rejects.
    while (start <= folders.size())
    {
        const auto end = std::min (folders.find (':', start), folders.size());
        const auto folder = folders.substr (start, end - start);
        if (isAbsolute (folder))
        {
            auto candidate = withoutTrailingSlashes (std::string (folder));
            if (isDirectoryPath (joinPath (candidate, makerFolderName)))
                return candidate;
        }
        start = end + 1;
    }
    return "/usr/share";
}

// Undoes the step that locate takes for UserLibrary, which is the parent of the data folder; the
// system library already is its data folder. Other kinds give an empty string.
std::string applicationSupportFolder (SpecialLocation library)
{
    switch (library)
    {
        case SpecialLocation::UserLibrary: return specialLocation (SpecialLocation::ApplicationSupport);
        case SpecialLocation::SystemLibrary: return specialLocation (SpecialLocation::SystemLibrary);
        default: return {};
    }
}

std::string bundleContaining (const std::string& file)
{
    // The file itself is tested first and then each parent, so the innermost bundle wins:
    // /p/Foo.vst3/Contents/x/Foo.so gives /p/Foo.vst3. Stopping at "/" is needed because
    // parentPath returns "/" for it again. Without a bundle the file comes back unchanged.
    for (auto path = file; ! path.empty() && path != "/"; path = parentPath (path))
        if (hasBundleExtension (path))
            return path;
    return file;
}

juce::File getSpecialLocationFile (juce::File::SpecialLocationType type)
{
    using Type = juce::File::SpecialLocationType;
    switch (type)
    {
        case Type::userDesktopDirectory: return fileFor (specialLocation (SpecialLocation::Desktop));
        case Type::userMusicDirectory: return fileFor (specialLocation (SpecialLocation::Music));
        case Type::userMoviesDirectory: return fileFor (specialLocation (SpecialLocation::Movies));
        case Type::userPicturesDirectory: return fileFor (specialLocation (SpecialLocation::Pictures));
        // This is the parent of the user's data folder, /home/u/.local by default, and not the
        // data folder itself.
        case Type::userApplicationDataDirectory: return fileFor (specialLocation (SpecialLocation::UserLibrary));
        case Type::commonApplicationDataDirectory: return fileFor (specialLocation (SpecialLocation::SystemLibrary));
        case Type::commonDocumentsDirectory: return {};
        case Type::tempDirectory: return fileFor (specialLocation (SpecialLocation::Temporary));
        // In a plugin, the current executable is the loaded module, while hostApplicationPath
        // below names the program that loaded it.
        case Type::currentExecutableFile: return fileFor (specialLocation (SpecialLocation::PluginFile));
        case Type::currentApplicationFile: return fileFor (bundleContaining (specialLocation (SpecialLocation::PluginFile)));
        case Type::invokedExecutableFile:
        case Type::hostApplicationPath: return fileFor (specialLocation (SpecialLocation::HostExecutable));
        case Type::globalApplicationsDirectory: return fileFor (specialLocation (SpecialLocation::Applications));
        // These two types are not mapped: they reach the assertion, which fires in debug builds,
        // and give an empty file.
        case Type::userHomeDirectory:
        case Type::userDocumentsDirectory:
            break;
    }
    jassertfalse; // only the types from userDesktopDirectory to globalApplicationsDirectory are answered
    return {};
}

// The applications folder comes from systemDataFolder, so the document is sought in the first data
// folder that holds makerFolderName, or else under /usr/share.
void openInstalledDocument (const juce::String& fileName)
{
    const auto document = getSpecialLocationFile (juce::File::globalApplicationsDirectory)
                              .getChildFile (makerFolderName)
                              .getChildFile (fileName);
    if (document == juce::File())
        return;
    openWithDefaultApplication (document.getFullPathName().toStdString());
}
} // namespace okvp
