#pragma once

#include <juce_core/juce_core.h>

#include <string>

/* The user's and the machine's well-known folders, this module's own file and the host
   executable, answered from the environment on every call (nothing is cached, no shared state,
   any thread).

   On Linux the user folders follow the XDG base-directory and user-dirs conventions. The
   folders that other systems keep below a "Library" folder map as follows: a user Library's
   "Application Support" is ApplicationSupport itself ($XDG_DATA_HOME), and the system
   Library's is the system data folder, which SystemLibrary and Applications also name. */

namespace okvp
{
enum class SpecialLocation : int
{
    Home = 0,            // $HOME, else the password database's home
    Documents = 1,       // XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents
    Downloads = 2,       // XDG_DOWNLOAD_DIR, else ~/Downloads
    Music = 3,           // XDG_MUSIC_DIR, else ~/Music
    Movies = 4,          // XDG_VIDEOS_DIR, else ~/Videos
    Pictures = 5,        // XDG_PICTURES_DIR, else ~/Pictures
    Desktop = 6,         // XDG_DESKTOP_DIR, else ~/Desktop
    Temporary = 7,       // the temporary directory, without a trailing "/"
    ApplicationSupport = 8, // $XDG_DATA_HOME, else ~/.local/share
    Caches = 9,          // $XDG_CACHE_HOME, else ~/.cache
    HostExecutable = 10, // the running program (/proc/self/exe)
    HostResources = 11,  // the running program's folder
    PluginFile = 12,     // the loaded file (plug-in or program) that holds this code
    UserLibrary = 13,    // the parent of ApplicationSupport
    SystemLibrary = 14,  // the system data folder
    Applications = 15    // the system data folder
};

/** The maker's folder name below the data folders. */
inline constexpr const char* makerFolderName = "Orvane";

/** The folder or file path, or the empty string when there is none (also for values outside
    the enumeration). Results never end with "/" unless they are the root. Never throws. */
[[nodiscard]] std::string specialLocation (SpecialLocation kind);

/** The first folder of $XDG_DATA_DIRS (default "/usr/local/share:/usr/share") that holds the
    maker's folder, else "/usr/share". */
[[nodiscard]] std::string systemDataFolder();

/** What joining a Library folder with "Application Support" stands for here: ApplicationSupport
    for UserLibrary, the system data folder for SystemLibrary; empty for any other kind. */
[[nodiscard]] std::string applicationSupportFolder (SpecialLocation library);

/** The plug-in bundle that holds a file: the nearest of the file and its parents whose
    extension is one of app, component, vst, vst3, aaxplugin or lv2 (any letter case), else the
    file itself. The walk stops at an empty path or the root. Does not touch the file system. */
[[nodiscard]] std::string bundleContaining (const std::string& file);

/** The host library's special-location types from userDesktopDirectory (2) to
    globalApplicationsDirectory (14), answered through specialLocation:
    2..5 Desktop, Music, Movies, Pictures; 6 UserLibrary; 7 SystemLibrary; 8 an empty file;
    9 Temporary; 10 PluginFile; 11 bundleContaining (PluginFile); 12 and 13 HostExecutable;
    14 Applications. Other types are a caller's error: an empty file. */
[[nodiscard]] juce::File getSpecialLocationFile (juce::File::SpecialLocationType type);

/** Opens the file of that name in the maker's folder of the Applications location with the
    desktop's default application. Reports nothing; whether the file exists is not tested. */
void openInstalledDocument (const juce::String& fileName);
} // namespace okvp
