#include "runtime/files/AtomicOutputFile.h"

#include "runtime/files/FileUtilities.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace okvp
{
namespace
{
constexpr int temporaryNameAttempts = 128;

std::atomic<std::uint64_t> temporaryCounter { 0 };

// A folder's entry for a renamed or linked file is durable only once the folder is synced.
// Failure is ignored: the commit has happened, and some file systems cannot sync folders.
void syncFolderOf (const std::string& path) noexcept
{
    const auto folder = parentPath (path);
    const int fd = ::open (folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync (fd);
    ::close (fd);
}

// Pushes the stream's buffer to the kernel and the kernel's pages to the device; fsync also
// reports write errors that the kernel deferred (a full disk on a network file system).
bool flushAndSync (std::FILE* f) noexcept
{
    if (std::fflush (f) != 0)
        return false;
    return ::fsync (::fileno (f)) == 0 || errno == EINVAL; // EINVAL: no sync for this kind of file
}
} // namespace

std::unique_ptr<AtomicOutputFile> AtomicOutputFile::open (const std::string& target, bool allowOverwrite)
{
    std::unique_ptr<AtomicOutputFile> file (new AtomicOutputFile());
    file->targetPath = target;
    file->allowOverwrite = allowOverwrite;

    // A NUL byte would cut the path short and write some other file.
    if (target.empty() || target.find ('\0') != std::string::npos)
        throw std::runtime_error ("Cannot create output: " + target);

    if (struct stat status {}; ::stat (target.c_str(), &status) == 0)
    {
        if (! allowOverwrite)
            throw std::runtime_error ("Output already exists: " + target);
        if (char* canonical = ::realpath (target.c_str(), nullptr))
        {
            file->targetPath = canonical;
            std::free (canonical);
        }
    }

    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt)
    {
        auto candidate = file->targetPath + ".t2-tmp-" + std::to_string (temporaryCounter.fetch_add (1));
        // "x": exclusive creation, so a name held by another process or a crashed run is skipped.
        if (std::FILE* f = std::fopen (candidate.c_str(), "w+bxe"))
        {
            file->temporaryPath = std::move (candidate);
            file->stream.reset (f);
            return file;
        }
        if (errno != EEXIST)
            break;
    }
    throw std::runtime_error ("Cannot create output: " + target);
}

AtomicOutputFile::~AtomicOutputFile()
{
    stream.reset();
    if (! temporaryPath.empty())
        ::unlink (temporaryPath.c_str());
}

std::size_t AtomicOutputFile::write (const void* data, std::size_t length)
{
    if (stream == nullptr || failed || length == 0)
        return 0;
    const auto count = std::fwrite (data, 1, length, stream.get());
    if (count < length)
        failed = true;
    return count;
}

void AtomicOutputFile::commit()
{
    if (stream == nullptr)
        throw std::runtime_error ("Output already closed");

    bool written = ! failed && flushAndSync (stream.get());
    if (std::fclose (stream.release()) != 0)
        written = false;
    if (! written)
        throw std::runtime_error ("Output write failed");

    if (struct stat status {}; ::stat (targetPath.c_str(), &status) == 0)
        if (::chmod (temporaryPath.c_str(), status.st_mode & 07777) != 0)
            throw std::runtime_error ("Cannot preserve output permissions");

    if (allowOverwrite)
    {
        if (temporaryPath != targetPath && ::rename (temporaryPath.c_str(), targetPath.c_str()) != 0)
            throw std::runtime_error ("Cannot commit output");
    }
    else
    {
        // A hard link never replaces a target that appeared since open().
        if (::link (temporaryPath.c_str(), targetPath.c_str()) != 0)
            throw std::runtime_error ("Cannot commit output (target may exist)");
        ::unlink (temporaryPath.c_str());
    }
    temporaryPath.clear();
    syncFolderOf (targetPath);
}

void writeFileAtomically (const std::string& path, const void* data, std::size_t length)
{
    if (const auto parent = parentPath (path); ! parent.empty() && ! createDirectories (parent))
        throw std::runtime_error ("Cannot create output directory");

    const auto file = AtomicOutputFile::open (path, true);
    if (file->write (data, length) != length)
        throw std::runtime_error ("Cannot write file: " + path);
    file->commit();
}

void writeFileAtomically (const std::string& path, const std::string& contents)
{
    writeFileAtomically (path, contents.data(), contents.size());
}
} // namespace okvp
