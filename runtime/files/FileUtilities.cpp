/*
 * Inspects, reads, lists, creates and removes what byte-string paths name, using std::filesystem
 * with error codes, and File for contents. The link-following tests share followedType, while
 * getPathStatus uses lstat and sees the link itself. The readers share readWhole, which throws,
 * and readTextFile decodes the bytes it gets from there. joinPath and parentPath work on the text
 * alone and never touch the disk.
 */
#include "runtime/files/FileUtilities.h"

#include "runtime/files/File.h"
#include "runtime/text/TextUtilities.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace okvp
{
namespace
{
bool holdsNul (const std::string& path) noexcept { return path.find ('\0') != std::string::npos; }

template <typename Container>
Container readWhole (const std::string& path)
{
    File file (path);
    const auto size = file.getSize();

    // Parentheses select "size zero bytes" for both the vector and the string; braces would select
    // an initializer list of two elements.
    Container bytes (static_cast<std::size_t> (size), 0);
    std::uint64_t offset = 0;
    while (offset < size)
    {
        // File::read takes at most 2^31 - 1 bytes per call. With full reads, a file of 5368709120
        // bytes arrives as 2147483647, 2147483647 and 1073741826.
        const auto chunk = std::min<std::uint64_t> (size - offset, std::numeric_limits<std::int32_t>::max());
        const auto count = file.read (offset, bytes.data() + offset, chunk);
        // A count of 0 before the expected size would repeat the same offset forever, so it ends
        // the read with an exception.
        if (count <= 0)
            throw std::runtime_error ("Short file read: " + path);
        offset += static_cast<std::uint64_t> (count);
    }
    return bytes;
}

// A missing path can come with or without an error code, so it arrives here as none or as
// not_found; pathExists therefore tests for both.
fs::file_type followedType (const std::string& path) noexcept
{
    if (holdsNul (path))
        return fs::file_type::none;
    std::error_code ec;
    const auto status = fs::status (path, ec);
    return ec ? fs::file_type::none : status.type();
}

} // namespace

std::vector<std::uint8_t> readFileBytes (const std::string& path)
{
    return readWhole<std::vector<std::uint8_t>> (path);
}

std::string readFileString (const std::string& path)
{
    return readWhole<std::string> (path);
}

std::string readTextFile (const std::string& path)
{
    const auto bytes = readFileString (path);
    return decodeTextToUtf8 (bytes.data(), bytes.size());
}

bool pathExists (const std::string& path) noexcept
{
    const auto type = followedType (path);
    return type != fs::file_type::none && type != fs::file_type::not_found;
}

bool isRegularFile (const std::string& path) noexcept
{
    return followedType (path) == fs::file_type::regular;
}

bool isDirectoryPath (const std::string& path) noexcept
{
    return followedType (path) == fs::file_type::directory;
}

PathStatus getPathStatus (const std::string& path) noexcept
{
    if (holdsNul (path))
        return {};
    struct stat status {};
    if (::lstat (path.c_str(), &status) != 0)
        return {};
    if (! S_ISREG (status.st_mode))
        return { PathKind::Other, 0 };
    // The cast below would turn a negative size into a huge one.
    if (status.st_size < 0)
        return {};
    return { PathKind::RegularFile, static_cast<std::uint64_t> (status.st_size) };
}

std::vector<std::string> listDirectory (const std::string& directory, bool recursive, const std::string& suffix)
{
    std::vector<std::string> files;
    if (directory.empty() || holdsNul (directory))
        return files;

    // The stack holds the directories of the current route, each with its canonical path,
    // so that a link back to one of them is not followed a second time.
    struct Level
    {
        fs::directory_iterator iterator;
        fs::path canonical;
    };
    std::vector<Level> stack;

    // Adds a level unless the directory cannot be resolved, is already on the route, or yields no
    // entries. When /a/b/link points to /a, its canonical path equals that of the first level and
    // it is skipped. A directory that has left the stack can be entered again through another
    // link, and its files are then listed under both paths.
    const auto push = [&stack] (const fs::path& path) {
        std::error_code ec;
        auto canonical = fs::canonical (path, ec);
        if (ec)
            return;
        for (const auto& level : stack)
            if (level.canonical == canonical)
                return;
        fs::directory_iterator iterator (path, fs::directory_options::skip_permission_denied, ec);
        if (ec || iterator == fs::directory_iterator())
            return;
        stack.push_back ({ std::move (iterator), std::move (canonical) });
    };

    push (directory);
    while (! stack.empty())
    {
        auto& top = stack.back();
        if (top.iterator == fs::directory_iterator())
        {
            stack.pop_back();
            continue;
        }

        // The entry is copied and the iterator advanced before push runs, because push may
        // reallocate the stack and leave top dangling.
        const fs::directory_entry entry = *top.iterator;
        std::error_code ec;
        top.iterator.increment (ec);
        // A failed step ends this directory, but the entry copied above is still handled.
        if (ec)
            top.iterator = fs::directory_iterator();

        // The cached type answers for most entries; for a link the status is queried, following it.
        std::error_code typeError;
        // When the type cannot be determined the answer is false, so a dangling link is listed
        // like a file.
        if (entry.is_directory (typeError))
        {
            if (recursive)
                push (entry.path());
            continue;
        }

        if (endsWithIgnoringAsciiCase (entry.path().filename().string(), suffix))
            files.push_back (entry.path().string());
    }
    return files;
}

// An absolute name gets no special treatment, unlike in fs::path: "/a" and "/b" give "/a//b".
std::string joinPath (const std::string& directory, const std::string& name)
{
    if (directory.empty())
        return name;
    if (directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// A trailing separator counts too: "/a/b/" gives "/a/b", while "/a/b" gives "/a".
std::string parentPath (const std::string& path)
{
    const auto separator = path.find_last_of ("/\\");
    if (separator == std::string::npos)
        return {};
    if (separator == 0)
        return "/";
    return path.substr (0, separator);
}

bool createDirectories (const std::string& path) noexcept
{
    if (path.empty() || holdsNul (path))
        return false;
    std::error_code ec;
    fs::create_directories (path, ec);
    if (ec)
        return false;
    // create_directories also returns false for a directory that already existed, so the outcome
    // is read from the disk.
    return isDirectoryPath (path);
}

bool removePath (const std::string& path) noexcept
{
    if (holdsNul (path))
        return false;
    std::error_code ec;
    // A symbolic link is removed itself and its target stays; a directory with entries gives an
    // error and so false.
    fs::remove (path, ec);
    return ! ec || ec == std::errc::no_such_file_or_directory;
}

bool isPathInside (const std::string& path, const std::string& directory) noexcept
{
    if (holdsNul (path) || holdsNul (directory))
        return false;
    try
    {
        std::error_code ec;
        const auto canonicalPath = fs::canonical (path, ec);
        if (ec)
            return false;
        const auto canonicalDirectory = fs::canonical (directory, ec);
        if (ec || canonicalPath == canonicalDirectory)
            return false;

        // Comparing whole components keeps /data/ab from counting as inside /data/a, which a plain
        // text prefix test would accept.
        auto p = canonicalPath.begin();
        for (const auto& component : canonicalDirectory)
        {
            if (p == canonicalPath.end() || *p != component)
                return false;
            ++p;
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}
} // namespace okvp
