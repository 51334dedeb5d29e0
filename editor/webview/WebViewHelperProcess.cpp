/*
 * Spawns the helper with an environment, descriptor table and signal state built for it, and later
 * waits for it, kills it if it overstays and reaps it. start() fills pid and pidfd; finish() uses
 * them up and sets both back to -1, so a repeated finish() does nothing and start() can be called
 * again. The destructor runs finish() with a zero timeout, so a helper still running then is
 * killed. With a pidfd the wait is a poll on it; without one, waitpid is asked repeatedly.
 */
#include "editor/webview/WebViewHelperProcess.h"

#include "editor/webview/WebViewProtocol.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef P_PIDFD
 #define P_PIDFD 3
#endif

namespace semacro
{
namespace protocol = webview_protocol;

namespace
{
/** The environment for the helper: the host's, with GDK told to use X11 (the view is embedded
    into an X11 window even under a Wayland session). */
std::vector<std::string> helperEnvironment()
{
    // Entries that already set GDK_BACKEND are left out, because with two entries of one name it
    // would be unclear which one the helper reads. The 12 compared characters include the "=", so
    // a longer name that merely starts the same way is kept.
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp (*entry, "GDK_BACKEND=", 12) != 0)
            entries.emplace_back (*entry);
    entries.emplace_back ("GDK_BACKEND=x11");
    return entries;
}

// The result points into the strings of texts, so that vector must outlive it and stay unchanged
// while it is used. The closing null is the end mark posix_spawn needs for both argv and envp.
std::vector<char*> pointers (std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve (texts.size() + 1);
    for (auto& text : texts)
        result.push_back (text.data());
    result.push_back (nullptr);
    return result;
}

/** Makes a descriptor that is neither the number the helper gets (so that dup2 really clears
    close-on-exec) nor one of the standard three. */
int descriptorAbove (int fd)
{
    // With helperChannelFd at 3, descriptor 5 comes back as it is, while 3 gives a duplicate
    // numbered 4 or higher. The duplicate is the caller's to close; -1 means that none could be
    // made.
    if (fd > protocol::helperChannelFd)
        return fd;
    return fcntl (fd, F_DUPFD_CLOEXEC, protocol::helperChannelFd + 1);
}

// The two flags record which init calls succeeded, so that every way out of start() destroys
// exactly what was made.
struct SpawnSetup
{
    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attributes {};
    bool actionsMade = false, attributesMade = false;

    ~SpawnSetup()
    {
        if (actionsMade)
            posix_spawn_file_actions_destroy (&actions);
        if (attributesMade)
            posix_spawnattr_destroy (&attributes);
    }
};

// Gives -1 when the system headers or the running kernel lack the call; finish() then falls back
// to waitpid.
int openPidfd (pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int> (syscall (SYS_pidfd_open, pid, 0));
#else
    return -1;
#endif
}
} // namespace

WebViewHelperProcess::~WebViewHelperProcess()
{
    (void) finish (std::chrono::milliseconds (0));
}

juce::String WebViewHelperProcess::start (const juce::File& executable, int channelFd)
{
    // One object tracks one helper: a second start before finish() would overwrite the id needed
    // to reap the first.
    jassert (pid < 0);

    if (! executable.existsAsFile())
        return "The web view's helper program is missing (" + executable.getFullPathName() + ").";

    const int childFd = descriptorAbove (channelFd);
    if (childFd < 0)
        return "The web view's channel could not be prepared.";

    SpawnSetup setup;
    setup.actionsMade = posix_spawn_file_actions_init (&setup.actions) == 0;
    setup.attributesMade = posix_spawnattr_init (&setup.attributes) == 0;

    // The helper's messages go to the host's standard error when it has one.
    const bool hostHasStandardError = fcntl (2, F_GETFD) != -1;

    // Each step below runs only if all earlier ones succeeded. The child carries out the file
    // actions in the order they are added here.
    bool ok = setup.actionsMade && setup.attributesMade;
    ok = ok && posix_spawn_file_actions_addopen (&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    if (hostHasStandardError)
    {
        // Standard output joins standard error, so the helper writes nothing to the host's
        // standard output.
        ok = ok && posix_spawn_file_actions_adddup2 (&setup.actions, 2, 1) == 0;
    }
    else
    {
        ok = ok && posix_spawn_file_actions_addopen (&setup.actions, 1, "/dev/null", O_WRONLY, 0) == 0;
        ok = ok && posix_spawn_file_actions_addopen (&setup.actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    }
    // This has to come before the closefrom: childFd is above 3, so it would be closed before it
    // could be copied.
    ok = ok && posix_spawn_file_actions_adddup2 (&setup.actions, childFd, protocol::helperChannelFd) == 0;
    // Nothing else of the host's descriptors reaches the helper.
    ok = ok && posix_spawn_file_actions_addclosefrom_np (&setup.actions, protocol::helperChannelFd + 1) == 0;

    // The helper starts with default signal handling and nothing blocked, whatever the host did.
    sigset_t none, all;
    sigemptyset (&none);
    sigfillset (&all);
    ok = ok && posix_spawnattr_setsigmask (&setup.attributes, &none) == 0;
    ok = ok && posix_spawnattr_setsigdefault (&setup.attributes, &all) == 0;
    ok = ok && posix_spawnattr_setflags (&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;

    std::vector<std::string> arguments { executable.getFullPathName().toStdString(),
                                         protocol::channelFdArgument, std::to_string (protocol::helperChannelFd),
                                         protocol::parentPidArgument, std::to_string (getpid()) };
    auto environment = helperEnvironment();
    auto argv = pointers (arguments);
    auto envp = pointers (environment);

    // EINVAL is the error reported when a preparation step failed and posix_spawn was never
    // reached. posix_spawn returns its error instead of setting errno.
    int error = EINVAL;
    pid_t child = -1;
    if (ok)
        error = posix_spawn (&child, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());

    // Only the duplicate is closed, whether or not the start succeeded; channelFd itself stays
    // open and remains the caller's.
    if (childFd != channelFd)
        ::close (childFd);

    if (! ok || error != 0)
        return "The web view's helper program could not be started: " + juce::String (std::strerror (error)) + ".";

    // Set only after a successful spawn, so a failed start leaves pid at -1 and finish() has
    // nothing to do.
    pid = child;
    pidfd = openPidfd (child);
    return {};
}

bool WebViewHelperProcess::finish (std::chrono::milliseconds timeout)
{
    if (pid < 0)
        return true;

    bool exited = false;
    if (pidfd >= 0)
    {
        // A pidfd becomes readable when its process ends, so the poll returns at once on exit. A
        // zero timeout only looks at the present state.
        pollfd p { pidfd, POLLIN, 0 };
        int ready;
        do
            ready = ::poll (&p, 1, static_cast<int> (timeout.count()));
        while (ready < 0 && errno == EINTR);

        // A timeout (0) and a poll error (below 0) both count as not ended, and lead to the kill.
        exited = ready > 0;
        if (! exited)
            syscall (SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);

        // Reaps on both paths; after a kill this blocks until the process is really gone. Without
        // it a zombie would remain in the host.
        siginfo_t info {};
        while (waitid (static_cast<idtype_t> (P_PIDFD), static_cast<id_t> (pidfd), &info, WEXITED) < 0 && errno == EINTR)
        {
        }
        ::close (pidfd);
    }
    else
    {
        // Without a pidfd: poll for the exit, then kill. The process is ours and not yet reaped,
        // so its id cannot have been reused.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // The answer is 0 while the helper runs, and the loop then asks again every 5 ms until
            // the deadline. An error other than EINTR counts as ended, since there is no child
            // left to wait for.
            const auto reaped = waitpid (pid, nullptr, WNOHANG);
            if (reaped == pid || (reaped < 0 && errno != EINTR))
            {
                exited = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
            {
                ::kill (pid, SIGKILL);
                while (waitpid (pid, nullptr, 0) < 0 && errno == EINTR)
                {
                }
                break;
            }
            ::usleep (5000);
        }
    }

    pid = -1;
    pidfd = -1;
    return exited;
}

juce::File WebViewHelperProcess::defaultExecutable()
{
    namespace fs = std::filesystem;

    // dladdr names the module that contains this very function, which inside a plug-in is the
    // shared object and not the host's executable.
    Dl_info info {};
    fs::path module;
    if (dladdr (reinterpret_cast<void*> (&WebViewHelperProcess::defaultExecutable), &info) != 0
        && info.dli_fname != nullptr && info.dli_fname[0] == '/')
        module = info.dli_fname;
    else
        module = "/proc/self/exe"; // the main program names itself by argv[0], which may be relative

    // Symbolic links are resolved, so the helper is looked for beside the real binary and not
    // beside a link to it. If that fails, the unresolved path is used.
    std::error_code ec;
    auto resolved = fs::weakly_canonical (module, ec);
    if (ec)
        resolved = module;

    return juce::File (juce::String ((resolved.parent_path() / protocol::helperExecutableName).string()));
}
} // namespace semacro
