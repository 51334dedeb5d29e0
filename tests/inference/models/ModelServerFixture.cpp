/*
 * Sets up a throwaway model server and the probes its tests check results with. Files generated
 * from a seed go into the answers folder, which the loopback server is started on, next to scripts
 * that set its answers for each name. The request log in the same folder is parsed back into
 * records. The options for a cache combine a separate cache folder with the server's URL. A caller
 * must see an empty error() before it asks for a URL or options, because both go through the
 * server object.
 */
#include "tests/inference/models/ModelServerFixture.h"

#include "runtime/http/HttpClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace t2test::models
{
// The digest comes from a separate program, so the expected value does not depend on the code
// under test. The path goes between single quotes and must contain none.
std::string sha256sumOf (const std::filesystem::path& file)
{
    std::string output;
    const auto command = "sha256sum '" + file.string() + "'";
    if (std::FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[256];
        std::size_t got = 0;
        while ((got = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0)
            output.append (buffer, got);
        ::pclose (pipe);
    }
    // The tool prints 64 hex digits before the file name; shorter output means that it failed and
    // gives an empty string.
    return output.size() >= 64 ? output.substr (0, 64) : std::string();
}

namespace
{
/** Fills the bytes from a SplitMix64 sequence, eight bytes a step. */
void fillGenerated (char* bytes, std::size_t length, std::uint64_t& state)
{
    // The last step copies only what remains: a length of 10 takes 8 bytes from the first value
    // and 2 from the second.
    for (std::size_t i = 0; i < length; i += 8)
    {
        state += 0x9e3779b97f4a7c15ull;
        auto z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy (bytes + i, &z, std::min<std::size_t> (8, length - i));
    }
}
} // namespace

void writeFile (const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out (file, std::ios::binary | std::ios::trunc);
    out.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
}

void writeGeneratedFile (const std::filesystem::path& file, std::uint64_t length, std::uint32_t seed)
{
    std::ofstream out (file, std::ios::binary | std::ios::trunc);
    std::uint64_t state = seed;
    // The block size is a multiple of 8 and the state carries over, so the bytes are the same as
    // if generated in one piece.
    std::vector<char> block (1 << 20);
    for (std::uint64_t written = 0; written < length;)
    {
        const auto n = static_cast<std::size_t> (std::min<std::uint64_t> (block.size(), length - written));
        fillGenerated (block.data(), n, state);
        out.write (block.data(), static_cast<std::streamsize> (n));
        written += n;
    }
}

std::set<std::pair<std::string, std::uintmax_t>> listing (const std::filesystem::path& folder)
{
    std::set<std::pair<std::string, std::uintmax_t>> entries;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty set instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator (folder, error))
    {
        std::error_code sizeError;
        const auto size = entry.is_regular_file() ? entry.file_size (sizeError) : 0;
        entries.insert ({ entry.path().filename().string(), size });
    }
    return entries;
}

unsigned permissionsOf (const std::filesystem::path& file)
{
    struct stat status {};
    // A missing path answers 0, the same as a file without any permission bits.
    if (::lstat (file.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777u;
}

int threadCount()
{
    int count = 0;
    if (DIR* tasks = ::opendir ("/proc/self/task"))
    {
        while (const auto* entry = ::readdir (tasks))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir (tasks);
    }
    return count;
}

// Only the inference Error becomes a result; other exceptions pass through to the test.
std::pair<int, std::string> failureOf (const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const se::inference::Error& error)
    {
        return { static_cast<int> (error.code), error.what() };
    }
    return { -1, "" };
}

LockHolder::LockHolder (const std::filesystem::path& lockFile)
{
    // With --no-fork, flock turns into the sleep process, which then holds the lock itself. The
    // 120 seconds bound the hold if release is not reached.
    std::vector<std::string> arguments { "flock", "--exclusive", "--no-fork", lockFile.string(), "sleep", "120" };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which lets
    // release signal the group through -child.
    posix_spawnattr_setpgroup (&attributes, 0);
    const bool started = ::posix_spawnp (&child, argv[0], nullptr, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy (&attributes);
    if (! started)
    {
        child = -1;
        return;
    }
    // Held once a probe of our own cannot take the lock.
    held = waitUntil ([&] {
        const int fd = ::open (lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // A probe that does get the lock gives it up at the close, so the waiting flock can still
        // take it.
        const bool busy = ::flock (fd, LOCK_EX | LOCK_NB) != 0;
        ::close (fd);
        return busy;
    }, std::chrono::seconds (10));
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release()
{
    if (child > 0)
    {
        ::kill (-child, SIGTERM);
        int status = 0;
        // Waiting reaps the child so that no zombie stays behind, and a wait interrupted by a
        // signal is repeated.
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
        child = -1;
    }
    held = false;
}

ModelServer::ModelServer (bool secure, std::chrono::seconds lifetime)
{
    LoopbackServer::Options options;
    options.answers = answers.path();
    options.lifetime = lifetime;
    if (secure)
    {
        authority = std::make_unique<TestCertificateAuthority>();
        if (! authority->error().empty())
        {
            problem = authority->error();
            return;
        }
        options.certificate = authority->serverCertificate();
        options.key = authority->serverKey();
        setHttpTrustedCertificatesFile (authority->authorityCertificate().string());
    }
    loopback = std::make_unique<LoopbackServer> (options);
    problem = loopback->error();
}

const std::string& ModelServer::error() const noexcept { return problem; }

std::string ModelServer::serve (const std::string& name, std::uint64_t length, std::uint32_t seed)
{
    writeGeneratedFile (served (name), length, seed);
    return sha256sumOf (served (name));
}

void ModelServer::script (const std::string& name, const std::vector<std::string>& lines)
{
    std::ofstream out (answers.path() / (name + ".script"), std::ios::trunc);
    for (const auto& line : lines)
        out << line << "\n";
}

std::vector<LoggedRequest> ModelServer::log() const
{
    std::vector<LoggedRequest> requests;
    std::ifstream in (answers.path() / "models.log");
    std::string line;
    while (std::getline (in, line))
    {
        std::istringstream fields (line);
        LoggedRequest request;
        std::string time;
        std::getline (fields, request.path, '\t');
        std::getline (fields, request.range, '\t');
        std::getline (fields, time, '\t');
        // Missing fields stay empty, and an empty time reads as 0.
        request.time = std::atof (time.c_str());
        requests.push_back (request);
    }
    return requests;
}

std::string ModelServer::urlOf (const std::string& name) const
{
    return loopback->url ("/models/" + name);
}

se::inference::models::Options ModelServer::options (std::uint64_t chunkSize) const
{
    se::inference::models::Options options;
    options.directory = cache.path().string();
    options.chunkSize = chunkSize;
    const auto base = loopback->url ("/models/");
    // The base is captured by value, so the callback does not depend on the lifetime of this
    // object.
    options.url = [base] (const se::inference::models::Part& part) { return base + part.name; };
    return options;
}
} // namespace t2test::models
