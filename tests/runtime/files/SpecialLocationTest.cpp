/*
 * Checks how folder locations, the system data folder, bundle paths, developer flag files and the
 * document opener behave on Linux. Most tests steer the code through environment variables held in
 * a scoped object and through temporary folders, then compare the returned paths with literal
 * ones. The environment belongs to the whole process, so the scoped objects have to be gone before
 * another test relies on the original values. Many checks are tables of input and expected result,
 * where the input is printed on failure.
 */
#include "runtime/files/DefaultApplication.h"
#include "runtime/files/DeveloperFlags.h"
#include "runtime/files/SpecialLocation.h"
#include "tests/runtime/files/FileTestHelpers.h"
#include "tests/runtime/files/ScopedEnvironment.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace special_location_test
{

namespace fs = std::filesystem;
using t2test::readBytes;
using t2test::thrownMessage;
using t2test::writeBytes;
using okvp::SpecialLocation;
using okvp::specialLocation;

namespace
{
// A fresh home with its XDG folders unset, so every default applies.
struct FreshHome
{
    // The member order matters: home is computed from folder, and destruction runs in reverse, so
    // the environment is restored before the folder it points into goes away.
    t2test::TemporaryFolder folder;
    t2test::ScopedEnvironment environment;
    std::string home = folder.path().string();

    FreshHome()
    {
        environment.set ("HOME", home);
        for (const char* v : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
            environment.unset (v);
    }
};
} // namespace

TEST (SpecialLocation, UserFoldersDefaultBelowHome)
{
    FreshHome h;
    // UserLibrary is expected to be the parent of ApplicationSupport, hence ".local" beside
    // ".local/share". The two cast values at the end expect an empty string rather than some
    // default folder.
    const std::vector<std::pair<SpecialLocation, std::string>> cases {
        { SpecialLocation::Home, h.home },
        { SpecialLocation::Documents, h.home + "/Documents" },
        { SpecialLocation::Downloads, h.home + "/Downloads" },
        { SpecialLocation::Music, h.home + "/Music" },
        { SpecialLocation::Movies, h.home + "/Videos" },
        { SpecialLocation::Pictures, h.home + "/Pictures" },
        { SpecialLocation::Desktop, h.home + "/Desktop" },
        { SpecialLocation::ApplicationSupport, h.home + "/.local/share" },
        { SpecialLocation::Caches, h.home + "/.cache" },
        { SpecialLocation::UserLibrary, h.home + "/.local" },
        { static_cast<SpecialLocation> (16), "" },
        { static_cast<SpecialLocation> (-1), "" },
    };
    for (const auto& [kind, expected] : cases)
        EXPECT_EQ (specialLocation (kind), expected) << static_cast<int> (kind);
}

TEST (SpecialLocation, XdgVariablesWinWhenAbsolute)
{
    FreshHome h;
    // The trailing slash is deliberate: the expected folder below has none.
    h.environment.set ("XDG_DATA_HOME", h.home + "/data/")
        .set ("XDG_CACHE_HOME", "relative/cache"); // relative values are ignored
    EXPECT_EQ (specialLocation (SpecialLocation::ApplicationSupport), h.home + "/data");
    // UserLibrary follows the variable too, as the parent of the data folder: home + "/data" gives
    // home itself.
    EXPECT_EQ (specialLocation (SpecialLocation::UserLibrary), h.home);
    EXPECT_EQ (specialLocation (SpecialLocation::Caches), h.home + "/.cache");
    // For the same UserLibrary value this function gives the data folder, not its parent. Home has
    // no support folder here, so the answer is empty.
    EXPECT_EQ (okvp::applicationSupportFolder (SpecialLocation::UserLibrary), h.home + "/data");
    EXPECT_EQ (okvp::applicationSupportFolder (SpecialLocation::Home), "");
}

TEST (SpecialLocation, HomeFallsBackToThePasswordDatabase)
{
    passwd* entry = ::getpwuid (::getuid());
    ASSERT_NE (entry, nullptr);
    // Copied into a string because getpwuid returns storage that a later password lookup may
    // overwrite.
    const std::string databaseHome = entry->pw_dir;
    // An empty and a relative HOME are treated like an unset one, which is checked after the loop.
    for (const char* value : { "", "relative/home" })
    {
        t2test::ScopedEnvironment environment;
        environment.set ("HOME", value);
        EXPECT_EQ (specialLocation (SpecialLocation::Home), databaseHome) << value;
    }
    t2test::ScopedEnvironment environment;
    environment.unset ("HOME");
    EXPECT_EQ (specialLocation (SpecialLocation::Home), databaseHome);
}

TEST (SpecialLocation, UserDirsFileIsReadButNeverEvaluated)
{
    FreshHome h;
    h.environment.set ("XDG_CONFIG_HOME", h.home + "/conf");
    // Each line tests one parsing rule. A trailing slash is dropped, a relative path falls back to
    // the default, and leading blanks are accepted. "$HOME" may stand alone, but "$HOMEWORK" does
    // not count as "$HOME" followed by text, so Downloads keeps its default. In the last line the
    // escaped quotes and dollar sign lose their backslashes, while the command substitutions stay
    // as plain text.
    writeBytes (h.home + "/conf/user-dirs.dirs",
                "# written by the user-dirs tools\n"
                "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n" // a later line wins
                "XDG_MUSIC_DIR=\"/srv/music/\"\n"
                "XDG_VIDEOS_DIR=\"relative/videos\"\n"
                "  XDG_PICTURES_DIR=\"$HOME\"\n"
                "XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n"
                "XDG_DOCUMENTS_DIR=\"$HOME/Docs \\\"quoted\\\" $(touch pwned) `id` \\$USER\"\n");

    EXPECT_EQ (specialLocation (SpecialLocation::Desktop), h.home + "/Schreibtisch");
    EXPECT_EQ (specialLocation (SpecialLocation::Music), "/srv/music");
    EXPECT_EQ (specialLocation (SpecialLocation::Movies), h.home + "/Videos");
    EXPECT_EQ (specialLocation (SpecialLocation::Pictures), h.home);
    EXPECT_EQ (specialLocation (SpecialLocation::Downloads), h.home + "/Downloads");
    EXPECT_EQ (specialLocation (SpecialLocation::Documents), h.home + "/Docs \"quoted\" $(touch pwned) `id` $USER");
    // Had a shell evaluated the line, "touch pwned" would have created the file in the working
    // directory; the home folder is checked as well.
    EXPECT_FALSE (fs::exists ("pwned"));
    EXPECT_FALSE (fs::exists (h.home + "/pwned"));
}

TEST (SpecialLocation, TemporaryHasNoTrailingSlash)
{
    t2test::TemporaryFolder folder;
    t2test::ScopedEnvironment environment;
    environment.set ("TMPDIR", folder.path().string() + "//");
    EXPECT_EQ (specialLocation (SpecialLocation::Temporary), folder.path().string());
    // The root is the exception to dropping trailing slashes, since stripping it would leave an
    // empty path.
    environment.set ("TMPDIR", "/");
    EXPECT_EQ (specialLocation (SpecialLocation::Temporary), "/");
    EXPECT_EQ (okvp::getSpecialLocationFile (juce::File::tempDirectory).getFullPathName(), "/");
}

TEST (SpecialLocation, ProgramAndModuleFiles)
{
    // Linked into the test program, the module holding this code is the program itself.
    const auto executable = specialLocation (SpecialLocation::HostExecutable);
    // Tied to the name of the test executable, so renaming that target means changing this line.
    EXPECT_EQ (fs::path (executable).filename(), "runtime_tests");
    EXPECT_TRUE (fs::is_regular_file (executable));
    EXPECT_TRUE (fs::path (executable).is_absolute());
    EXPECT_EQ (specialLocation (SpecialLocation::PluginFile), executable);
    EXPECT_EQ (specialLocation (SpecialLocation::HostResources), fs::path (executable).parent_path().string());
}

TEST (SpecialLocation, SystemDataFolderIsTheFirstHoldingTheMakersFolder)
{
    t2test::TemporaryFolder folder;
    const auto a = folder.path() / "a";
    const auto b = folder.path() / "b";
    const auto c = folder.path() / "c";
    fs::create_directories (a);
    fs::create_directories (b / "Orvane");
    fs::create_directories (c / "Orvane");
    // A regular file with the wanted name, so that folder "a" is passed over only if the lookup
    // insists on a directory.
    writeBytes (a / "Orvane", "a file, not a folder");

    t2test::ScopedEnvironment environment;
    // In the first row "a" holds just a file, so "b" wins without its trailing slash and "c" is
    // not considered, although it would match. Relative and empty entries are skipped. When no
    // entry matches, the answer is "/usr/share", not the last entry tried.
    const std::vector<std::pair<std::string, std::string>> cases {
        { a.string() + ":" + b.string() + "/:" + c.string(), b.string() },
        { "relative:" + c.string(), c.string() },
        { "::" + c.string() + ":", c.string() },
        { a.string(), "/usr/share" },
    };
    for (const auto& [dirs, expected] : cases)
    {
        environment.set ("XDG_DATA_DIRS", dirs);
        EXPECT_EQ (okvp::systemDataFolder(), expected) << dirs;
        EXPECT_EQ (specialLocation (SpecialLocation::SystemLibrary), expected);
        EXPECT_EQ (specialLocation (SpecialLocation::Applications), expected);
        EXPECT_EQ (okvp::applicationSupportFolder (SpecialLocation::SystemLibrary), expected);
    }

    // Unset or empty: the default list, none of which holds the folder on a build machine.
    for (const bool unset : { true, false })
    {
        if (unset)
            environment.unset ("XDG_DATA_DIRS");
        else
            environment.set ("XDG_DATA_DIRS", "");
        // Computed at run time so the test also holds on a machine where the folder does exist
        // under "/usr/local/share".
        const auto expected = fs::is_directory ("/usr/local/share/Orvane") ? "/usr/local/share" : "/usr/share";
        EXPECT_EQ (okvp::systemDataFolder(), expected);
    }
}

TEST (SpecialLocation, BundleWalkStopsAtABundleOrTheTop)
{
    // The innermost bundle wins, so the Inner.lv2 row does not climb on to Outer.vst3. Extensions
    // match in any case, and a path that is itself a bundle is returned as it is. A bare ".vst3"
    // has no name before the extension and "vst3" has no dot, so neither counts. Without a bundle,
    // the input comes back unchanged, including relative and empty paths.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "/p/Name.vst3/Contents/x86_64-linux/Name.so", "/p/Name.vst3" },
        { "/p/Name.lv2/Name.so", "/p/Name.lv2" },
        { "/Library/Audio/Name.component/Contents/MacOS/Name", "/Library/Audio/Name.component" },
        { "/A/Host.app/Contents/MacOS/Host", "/A/Host.app" },
        { "/p/Outer.vst3/Contents/Inner.lv2/x.so", "/p/Outer.vst3/Contents/Inner.lv2" },
        { "/p/NAME.VST3/Contents/x", "/p/NAME.VST3" },
        { "/p/x.vst3", "/p/x.vst3" },
        { "/x.lv2/y", "/x.lv2" },
        { "/usr/lib/libname.so", "/usr/lib/libname.so" },
        { "/p/.vst3/x", "/p/.vst3/x" },
        { "/p/vst3/x", "/p/vst3/x" },
        { "relative/dir/x.so", "relative/dir/x.so" },
        { "x.so", "x.so" },
        { "/", "/" },
        { "", "" },
    };
    for (const auto& [file, expected] : cases)
        EXPECT_EQ (okvp::bundleContaining (file), expected) << file;
}

TEST (SpecialLocation, HostLibraryTypesMapOntoTheTable)
{
    FreshHome h;
    using T = juce::File::SpecialLocationType;
    // Builds the expected values from the same lookup, so this table checks which location each
    // host type maps to, not the paths themselves.
    const auto file = [] (SpecialLocation kind) { return juce::File (specialLocation (kind)); };
    const std::vector<std::pair<T, juce::File>> cases {
        { T::userDesktopDirectory, file (SpecialLocation::Desktop) },
        { T::userMusicDirectory, file (SpecialLocation::Music) },
        { T::userMoviesDirectory, file (SpecialLocation::Movies) },
        { T::userPicturesDirectory, file (SpecialLocation::Pictures) },
        { T::userApplicationDataDirectory, juce::File (h.home + "/.local") },
        { T::commonApplicationDataDirectory, file (SpecialLocation::SystemLibrary) },
        { T::commonDocumentsDirectory, juce::File() },
        { T::tempDirectory, file (SpecialLocation::Temporary) },
        { T::currentExecutableFile, file (SpecialLocation::PluginFile) },
        { T::currentApplicationFile, file (SpecialLocation::PluginFile) }, // the test program is in no bundle
        { T::invokedExecutableFile, file (SpecialLocation::HostExecutable) },
        { T::hostApplicationPath, file (SpecialLocation::HostExecutable) },
        { T::globalApplicationsDirectory, file (SpecialLocation::Applications) },
    };
    for (const auto& [type, expected] : cases)
        EXPECT_EQ (okvp::getSpecialLocationFile (type), expected) << static_cast<int> (type);
    // Compares with a literal path, since the table could pass if both sides were wrong in the
    // same way.
    EXPECT_EQ (okvp::getSpecialLocationFile (T::userDesktopDirectory).getFullPathName(), juce::String (h.home + "/Desktop"));
}

TEST (DeveloperFlags, TestsForARegularFileOnceAPerName)
{
    const fs::path flags = fs::path (specialLocation (SpecialLocation::Desktop)) / "T2Flags";
    // A folder, an empty file, a link to a file and a link to nothing: just the second and third
    // count as flags.
    fs::create_directories (flags / "FolderFlag.txt");
    writeBytes (flags / "RegularFlag.txt", "");
    writeBytes (flags / "elsewhere" / "target.txt", "");
    fs::create_symlink (flags / "elsewhere" / "target.txt", flags / "LinkedFlag.txt");
    fs::create_symlink (flags / "nothing.txt", flags / "DanglingFlag.txt");

    EXPECT_TRUE (core::developerFlagExists ("RegularFlag.txt"));
    EXPECT_TRUE (core::developerFlagExists ("LinkedFlag.txt"));
    EXPECT_FALSE (core::developerFlagExists ("FolderFlag.txt"));
    EXPECT_FALSE (core::developerFlagExists ("DanglingFlag.txt"));
    EXPECT_FALSE (core::developerFlagExists ("MissingFlag.txt"));

    // The first answer stays for the life of the process.
    fs::remove (flags / "RegularFlag.txt");
    // Creates the file after its name has been looked up. Since answers are kept per name, these
    // names must not be queried by an earlier test in the same process.
    writeBytes (flags / "MissingFlag.txt", "");
    EXPECT_TRUE (core::developerFlagExists ("RegularFlag.txt"));
    EXPECT_FALSE (core::developerFlagExists ("MissingFlag.txt"));
    // A MissingFlag.txt left on a lasting desktop folder would make the next run's first lookup of
    // it succeed.
    fs::remove_all (flags);
}

TEST (OpenInstalledDocument, StartsTheOpenerWithThePathAsItsOnlyArgument)
{
    t2test::TemporaryFolder folder;
    const auto bin = folder.path() / "bin";
    const auto record = folder.path() / "arguments";
    const auto systemData = folder.path() / "share";
    fs::create_directories (systemData / "Orvane");

    // A stand-in opener that records its arguments, one a line, then a line "end".
    writeBytes (bin / "xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo end; } > '"
                                      + record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n");
    fs::permissions (bin / "xdg-open", fs::perms (0755));

    t2test::ScopedEnvironment environment;
    environment.set ("PATH", bin.string() + ":/usr/bin:/bin").set ("XDG_DATA_DIRS", systemData.string());

    const auto waitForRecord = [&] {
        // The script writes to a ".part" file and renames it, so once the record exists it is
        // complete.
        EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return fs::exists (record); }, std::chrono::seconds (20)));
        const auto text = readBytes (record);
        // Removed so that the next wait cannot pick up the record of the previous call.
        fs::remove (record);
        return text;
    };

    // Spaces, quotes, a semicolon and command substitutions would split or run if the name passed
    // through a shell.
    const std::string name = "Guide $(touch pwned) `touch pwned2` \"x\" ; 'y'.pdf";
    okvp::openInstalledDocument (juce::String::fromUTF8 (name.c_str()));
    // The leading "1" is the argument count the script saw, which shows the name was not split.
    EXPECT_EQ (waitForRecord(), "1\n" + (systemData / "Orvane" / name).string() + "\nend\n");

    EXPECT_TRUE (okvp::openWithDefaultApplication ("-v"));
    // A leading dash would read as an option to the opener, so the relative path gains "./" in
    // front.
    EXPECT_EQ (waitForRecord(), "1\n./-v\nend\n");

    EXPECT_TRUE (okvp::openWithDefaultApplication ("https://example.invalid/a?b=$(id)&c"));
    EXPECT_EQ (waitForRecord(), "1\nhttps://example.invalid/a?b=$(id)&c\nend\n");

    for (const char* leftover : { "pwned", "pwned2" })
    {
        EXPECT_FALSE (fs::exists (leftover));
        EXPECT_FALSE (fs::exists (folder.path() / leftover));
    }

    // This folder is never created, so no opener can be found on the PATH and the call reports
    // failure.
    environment.set ("PATH", (folder.path() / "empty").string());
    EXPECT_FALSE (okvp::openWithDefaultApplication ("/x"));
    EXPECT_FALSE (okvp::openWithDefaultApplication (""));
}

} // namespace special_location_test
