/*
 * Opens a file for writing with its old bytes kept and drives it through one standard-I/O stream
 * that starts at the end. To resume at a known length, a caller seeks there, calls truncateHere
 * and writes on.
 */
#include "runtime/files/OutputFile.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>

namespace okvp
{
OutputFile OutputFile::open (const std::string& path)
{
    std::FILE* f = nullptr;
    if (path.find ('\0') == std::string::npos)
    {
        // No fopen mode does this: "wb" empties the file, "ab" sends each write to the end
        // whatever seek did, and "r+b" does not create it.
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            // "wb" on an open descriptor does not truncate it.
            f = ::fdopen (fd, "wb");
            if (f == nullptr)
                ::close (fd);
        }
    }
    if (f == nullptr)
        throw std::runtime_error ("Cannot open output: " + path);

    // Owned before the seek, so that the throw below closes the stream.
    OutputFile file (f);
    if (::fseeko (f, 0, SEEK_END) != 0)
        throw std::runtime_error ("Cannot seek output: " + path);
    return file;
}

bool OutputFile::seek (std::int64_t offset)
{
    if (offset < 0 || stream == nullptr)
        return false;
    return ::fseeko (stream.get(), static_cast<off_t> (offset), SEEK_SET) == 0;
}

bool OutputFile::write (const void* data, std::size_t length)
{
    if (length == 0)
        return true;
    return stream != nullptr && std::fwrite (data, 1, length, stream.get()) == length;
}

bool OutputFile::flush()
{
    return stream != nullptr && std::fflush (stream.get()) == 0;
}

bool OutputFile::truncateHere()
{
    // Bytes still in the buffer would otherwise be written after the cut and lengthen the file
    // again. A null stream also stops here, before ftello and fileno use it.
    if (! flush())
        return false;
    const auto position = ::ftello (stream.get());
    if (position < 0)
        return false;
    return ::ftruncate (::fileno (stream.get()), position) == 0;
}
} // namespace okvp
