/*
 * Reads byte ranges through an ifstream whose position is tracked beside it. The constructor opens
 * the stream and takes the size once. Each read compares the requested offset with the tracked
 * position, calls seekTo when they differ, and advances the position by the count obtained. A
 * moved-from object has no Impl and reads nothing.
 */
#include "runtime/files/File.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>

namespace okvp
{
struct File::Impl
{
    std::string path;
    std::ifstream stream;
    std::int64_t position = 0; // where the stream stands after the last seek or read

    void seekTo (std::uint64_t offset)
    {
        // A read that hit the end leaves failbit set, and seekg does nothing on a failed stream;
        // clearing first makes earlier offsets readable again.
        stream.clear();
        if (offset > static_cast<std::uint64_t> (std::numeric_limits<std::streamoff>::max()))
            stream.setstate (std::ios::failbit);
        else
            stream.seekg (static_cast<std::streamoff> (offset), std::ios::beg);
        position = static_cast<std::int64_t> (offset);
    }
};

File::File (const std::string& filePath) : path (filePath), impl (std::make_shared<Impl>())
{
    impl->path = filePath;
    // A NUL byte would silently cut the path short and open some other file.
    if (filePath.find ('\0') == std::string::npos)
        impl->stream.open (filePath, std::ios::in | std::ios::binary);
    if (! impl->stream.is_open())
    {
        impl.reset();
        throw std::runtime_error ("Cannot read file: " + filePath);
    }

    struct stat status {};
    if (::stat (filePath.c_str(), &status) == 0 && status.st_size > 0)
        size = static_cast<std::uint64_t> (status.st_size);
}

File::~File() = default;
File::File (File&&) noexcept = default;
File& File::operator= (File&&) noexcept = default;

std::int64_t File::read (std::uint64_t position, void* destination, std::uint64_t length)
{
    if (impl == nullptr)
        return 0;

    try
    {
        length = std::min<std::uint64_t> (length, std::numeric_limits<std::int32_t>::max());
        auto& stream = impl->stream;

        if (stream.is_open())
        {
            if (length == 0)
                return 0;
            // An offset above 2^63 - 1 turns negative in the cast, and seekTo stores that value.
            // The second test keeps a repeat of the offset from passing as a continued read;
            // seekTo sets failbit and the read gives 0.
            if (static_cast<std::int64_t> (position) != impl->position || position > std::uint64_t (std::numeric_limits<std::int64_t>::max()))
                impl->seekTo (position);
        }
        else
        {
            stream.open (impl->path, std::ios::in | std::ios::binary);
            impl->position = 0;
            if (! stream.is_open() || length == 0)
                return 0;
            if (position != 0)
                impl->seekTo (position);
        }

        stream.read (static_cast<char*> (destination), static_cast<std::streamsize> (length));
        const auto count = static_cast<std::int64_t> (stream.gcount());
        impl->position += count;
        return count;
    }
    catch (...)
    {
        return 0;
    }
}
} // namespace okvp
