#pragma once

// A temporary home for the preset stores, and small helpers for the files the tests write and
// the programs they check them with.

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace t2test
{
namespace fs = std::filesystem;

/** Sets an environment variable for its lifetime and puts the previous value back. */
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* variableName, const std::string& value) : name (variableName)
    {
        if (const char* old = std::getenv (name))
            previous = old;
        ::setenv (name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (previous)
            ::setenv (name, previous->c_str(), 1);
        else
            ::unsetenv (name);
    }
    ScopedEnvironment (const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator= (const ScopedEnvironment&) = delete;

private:
    const char* name;
    std::optional<std::string> previous;
};

/** <root>/home is HOME, <root>/data XDG_DATA_HOME (holding "Orvane") and <root>/sys
    XDG_DATA_DIRS (holding "Orvane"), so the user data root and the system product folder lie
    in the temporary folder and no test reaches /usr/share. `depth` puts the three folders
    further down, for a second home that differs from the first in more than its name. */
class PresetHome
{
public:
    explicit PresetHome (const std::string& depth = {})
        : root (depth.empty() ? folder.path() : folder.path() / depth),
          home (root / "home"), data (root / "data"), sys (root / "sys"),
          homeVariable ("HOME", home.string()), dataVariable ("XDG_DATA_HOME", data.string()),
          dirsVariable ("XDG_DATA_DIRS", sys.string())
    {
        fs::create_directories (home);
        fs::create_directories (data / "Orvane");
        fs::create_directories (sys / "Orvane");
    }

    [[nodiscard]] fs::path makerData() const { return data / "Orvane"; }
    [[nodiscard]] fs::path userPresets() const { return data / "Orvane" / "Tessel2" / "Presets"; }
    [[nodiscard]] fs::path systemProduct() const { return sys / "Orvane" / "Tessel2"; }
    [[nodiscard]] fs::path factoryPresets() const { return systemProduct() / "Presets"; }

    /** Every entry below the root: relative path -> "dir", "link -> target" or "file: " + bytes. */
    [[nodiscard]] std::map<std::string, std::string> tree() const
    {
        std::map<std::string, std::string> entries;
        for (auto it = fs::recursive_directory_iterator (folder.path()); it != fs::recursive_directory_iterator(); ++it)
        {
            const auto relative = fs::relative (it->path(), folder.path()).string();
            if (it->is_symlink())
                entries[relative] = "link -> " + fs::read_symlink (it->path()).string();
            else if (it->is_directory())
                entries[relative] = "dir";
            else
                entries[relative] = "file: " + readBytes (it->path());
        }
        return entries;
    }

    static void writeBytes (const fs::path& path, const std::string& bytes)
    {
        fs::create_directories (path.parent_path());
        std::ofstream out (path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    [[nodiscard]] static std::string readBytes (const fs::path& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

private:
    TemporaryFolder folder;

public:
    const fs::path root, home, data, sys;

private:
    ScopedEnvironment homeVariable, dataVariable, dirsVariable;
};

struct ProgramResult
{
    int exitCode = -1;
    std::string output; // standard output and standard error
};

/** Runs a program (no shell) with the arguments and waits for it. The program gets this
    process's environment with the extra "NAME=value" entries in place of same-named ones, but
    without GoogleTest's sharding variables: a test program started as a child runs the tests
    its filter names, whichever shard the parent is. */
inline ProgramResult runProgram (const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {})
{
    ProgramResult result;
    int pipeEnds[2];
    if (::pipe (pipeEnds) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], 2);
    posix_spawn_file_actions_addclose (&actions, pipeEnds[0]);

    const auto nameOf = [] (const std::string& entry) { return entry.substr (0, entry.find ('=')); };
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto name = nameOf (entry);
        const bool replaced = std::any_of (extraEnvironment.begin(), extraEnvironment.end(),
                                           [&] (const std::string& extra) { return nameOf (extra) == name; });
        if (! replaced && name != "GTEST_TOTAL_SHARDS" && name != "GTEST_SHARD_INDEX" && name != "GTEST_SHARD_STATUS_FILE")
            environment.push_back (entry);
    }
    environment.insert (environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back (e.data());
    envp.push_back (nullptr);
    auto argvCopy = arguments;
    std::vector<char*> argv;
    for (auto& a : argvCopy)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    ::close (pipeEnds[1]);
    if (spawned != 0)
    {
        ::close (pipeEnds[0]);
        result.output = "cannot start " + arguments.front();
        return result;
    }
    char buffer[4096];
    for (;;)
    {
        const auto n = ::read (pipeEnds[0], buffer, sizeof (buffer));
        if (n <= 0)
            break;
        result.output.append (buffer, static_cast<std::size_t> (n));
    }
    ::close (pipeEnds[0]);
    int status = 0;
    ::waitpid (pid, &status, 0);
    result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return result;
}

/** Runs a Python script with the arguments; its exit code and output. */
inline ProgramResult runPython (const std::string& script, const std::vector<std::string>& arguments = {})
{
    std::vector<std::string> argv { "/usr/bin/python3", "-c", script };
    argv.insert (argv.end(), arguments.begin(), arguments.end());
    return runProgram (argv);
}
} // namespace t2test
