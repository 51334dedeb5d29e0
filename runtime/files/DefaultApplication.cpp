#include "runtime/files/DefaultApplication.h"

#include "runtime/files/FileUtilities.h"

#include <algorithm>
#include <mutex>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace okvp
{
namespace
{
// xdg-open may run as long as the viewer it starts, so nobody waits for it. A waiting thread
// could outlive the module's code, so ended children are collected without blocking instead.
class SpawnedChildren
{
public:
    ~SpawnedChildren() { reapEnded(); }

    void add (pid_t pid)
    {
        const std::lock_guard lock (mutex);
        reapEndedLocked();
        pending.push_back (pid);
    }

    void reapEnded()
    {
        const std::lock_guard lock (mutex);
        reapEndedLocked();
    }

private:
    std::mutex mutex;
    std::vector<pid_t> pending;

    void reapEndedLocked()
    {
        // 0: still running. Anything else (ended, or ECHILD when the host reaps its own children).
        std::erase_if (pending, [] (pid_t pid) { return ::waitpid (pid, nullptr, WNOHANG) != 0; });
    }
};

SpawnedChildren& spawnedChildren()
{
    static SpawnedChildren children;
    return children;
}
} // namespace

bool openWithDefaultApplication (const std::string& pathOrUrl)
{
    if (pathOrUrl.empty() || pathOrUrl.find ('\0') != std::string::npos)
        return false;

    std::string program = "xdg-open";
    // xdg-open would read a leading "-" as an option; "./" keeps a relative path's meaning.
    std::string argument = pathOrUrl.front() == '-' ? "./" + pathOrUrl : pathOrUrl;
    char* argv[] = { program.data(), argument.data(), nullptr };

    pid_t pid = 0;
    if (::posix_spawnp (&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    {
        spawnedChildren().reapEnded();
        return false;
    }
    spawnedChildren().add (pid);
    return true;
}

bool revealInFileManager (const std::string& path)
{
    const auto folder = okvp::parentPath (path);
    return ! folder.empty() && openWithDefaultApplication (folder);
}
} // namespace okvp
