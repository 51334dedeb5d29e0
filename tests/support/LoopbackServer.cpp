/*
 * Runs helper processes for network tests: openssl commands that make a short-lived certificate
 * authority, and a Python HTTP server on the loopback address. Both turn a list of strings into an
 * argv and spawn it with this process's environment. When a step fails, the constructors leave a
 * message in problem and return, so a test has to look at error() before it uses the files or the
 * port. The authority's certificate and key paths can be handed to the server through its options,
 * which switches its URLs to https.
 */
#include "tests/support/LoopbackServer.h"

#include "tests/support/TestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef T2_TEST_SUPPORT_DIR
 #error "T2_TEST_SUPPORT_DIR must name the folder of the test support sources"
#endif

namespace t2test
{
namespace
{
// The pointers lead into the caller's strings, so that vector must outlive the result and stay
// unchanged. The closing null is how the spawn functions find the end of the list.
std::vector<char*> argumentPointers (std::vector<std::string>& arguments)
{
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back (argument.data());
    pointers.push_back (nullptr);
    return pointers;
}

/** Loopback requests must never be sent to a proxy named in the environment. */
void keepLoopbackOffProxies()
{
    ::setenv ("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv ("no_proxy", "127.0.0.1,localhost", 1);
}
} // namespace

std::string serverPattern (std::size_t length)
{
    // The values run from 0 to 250 and repeat after 251 bytes: byte 0 is 3, byte 1 is 10, and byte
    // 36 is 255 mod 251 = 4.
    std::string bytes (length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char> ((i * 7 + 3) % 251);
    return bytes;
}

int runProgram (const std::vector<std::string>& arguments)
{
    // argv needs writable char pointers, which the const arguments cannot give.
    auto copy = arguments;
    auto argv = argumentPointers (copy);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // Sends the child's output and errors to /dev/null, which keeps them out of the test's own
    // output.
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = ::posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    if (! started)
        return -1;

    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid (pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

TestCertificateAuthority::TestCertificateAuthority()
{
    std::string pattern = (testHome() / "certificates-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp (pattern.data()) == nullptr)
    {
        problem = "cannot make a folder for the certificates";
        return;
    }
    // Set only once the folder exists; until then it stays empty and the destructor removes
    // nothing.
    folder = pattern;
    const auto file = [this] (const char* name) { return (folder / name).string(); };

    {
        std::FILE* extensions = std::fopen (file ("server.ext").c_str(), "w");
        if (extensions == nullptr)
        {
            problem = "cannot write the certificate extensions";
            return;
        }
        // The names cover both ways a client may address the server; url() uses the IP address.
        std::fputs ("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n",
                    extensions);
        std::fclose (extensions);
    }

    // The order matters: the first step makes the authority's key and certificate, the second the
    // server's key and signing request, and the third signs that request with the authority's
    // files.
    const std::vector<std::vector<std::string>> steps = {
        { "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", file ("authority.key"), "-out", file ("authority.pem"), "-days", "2",
          "-subj", "/CN=Tessel2 Test Authority",
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" },
        { "openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", file ("server.key"), "-out", file ("server.csr"), "-subj", "/CN=127.0.0.1" },
        { "openssl", "x509", "-req", "-in", file ("server.csr"), "-CA", file ("authority.pem"),
          "-CAkey", file ("authority.key"), "-CAcreateserial", "-out", file ("server.pem"), "-days", "2",
          "-extfile", file ("server.ext") },
    };
    for (const auto& step : steps)
        if (runProgram (step) != 0)
        {
            problem = "openssl could not make the test certificates (Debian package openssl): " + step[1];
            return;
        }
}

TestCertificateAuthority::~TestCertificateAuthority()
{
    if (! folder.empty())
    {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }
}

LoopbackServer::LoopbackServer() : LoopbackServer (Options {}) {}

LoopbackServer::LoopbackServer (const Options& options)
{
    keepLoopbackOffProxies();
    secure = ! options.certificate.empty();

    std::vector<std::string> arguments { "/usr/bin/python3", std::string (T2_TEST_SUPPORT_DIR) + "/loopback_http_server.py" };
    if (secure)
        arguments.insert (arguments.end(), { "--certificate", options.certificate.string(), "--key", options.key.string() });
    if (! options.answers.empty())
        arguments.insert (arguments.end(), { "--answers", options.answers.string() });
    arguments.insert (arguments.end(), { "--lifetime", std::to_string (options.lifetime.count()) });
    // Taken only after the last insert, since growing the vector would move the strings and leave
    // the pointers dangling.
    auto argv = argumentPointers (arguments);

    int output[2];
    if (::pipe (output) != 0)
    {
        problem = "cannot make a pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The child's standard output becomes the pipe's write end, through which it reports its port.
    posix_spawn_file_actions_adddup2 (&actions, output[1], 1);
    posix_spawn_file_actions_addclose (&actions, output[0]);
    const bool started = ::posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    ::close (output[1]);
    if (! started)
    {
        ::close (output[0]);
        // Keeps the destructor from signalling or waiting for a process that never started.
        child = -1;
        problem = "cannot start /usr/bin/python3 (Debian package python3)";
        return;
    }

    // The first line is the port; give the interpreter ten seconds to get there.
    std::string line;
    pollfd descriptor { output[0], POLLIN, 0 };
    // The line may arrive in pieces, so reading goes on until a newline, end of file, an error or
    // a wait of ten seconds without data.
    while (line.find ('\n') == std::string::npos && ::poll (&descriptor, 1, 10000) > 0)
    {
        char buffer[64];
        const auto got = ::read (output[0], buffer, sizeof (buffer));
        if (got <= 0)
            break;
        line.append (buffer, static_cast<std::size_t> (got));
    }
    ::close (output[0]);

    // "8123\n" gives 8123; an empty line or text without a leading number gives 0, which is
    // reported with whatever was read.
    listeningPort = std::atoi (line.c_str());
    if (listeningPort <= 0)
        problem = "the test server did not start (" + line + ")";
}

LoopbackServer::~LoopbackServer()
{
    // The check matters because kill with -1 would signal every process this user may signal.
    // Waiting afterwards reaps the child, so no zombie remains.
    if (child > 0)
    {
        ::kill (child, SIGTERM);
        int status = 0;
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
}

std::string LoopbackServer::url (std::string_view path) const
{
    return std::string (secure ? "https" : "http") + "://127.0.0.1:" + std::to_string (listeningPort) + std::string (path);
}
} // namespace t2test
