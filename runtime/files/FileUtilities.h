#pragma once

#include <cstdint>
#include <string>
#include <vector>

/* File access over byte-string paths (UTF-8, taken unchanged, never normalised).

   The throwing operations throw std::runtime_error with a short sentence fragment followed by
   the path; the tests and probes never throw. A path holding a NUL byte names nothing: the
   operating system would see it cut short at the NUL, so it is reported missing or unreadable.
   No operation locks; any thread may call them. */

namespace okvp
{
enum class PathKind
{
    Missing = 0,     // nothing there, not examinable, or a path holding a NUL byte
    RegularFile = 1,
    Other = 2        // exists but is not a regular file; a symbolic link is Other
};

struct PathStatus
{
    PathKind kind = PathKind::Missing;
    std::uint64_t size = 0; // the byte size of a regular file, else 0

    friend bool operator== (const PathStatus&, const PathStatus&) = default;
};

/** The whole file. Throws "Cannot read file: " + path, or "Short file read: " + path when the
    file delivers fewer bytes than its size at open (a file that grows yields its first bytes). */
[[nodiscard]] std::vector<std::uint8_t> readFileBytes (const std::string& path);
[[nodiscard]] std::string readFileString (const std::string& path);

/** The file's bytes passed through decodeTextToUtf8; throws as readFileBytes. */
[[nodiscard]] std::string readTextFile (const std::string& path);

/** Following links; false on any error. */
[[nodiscard]] bool pathExists (const std::string& path) noexcept;
[[nodiscard]] bool isRegularFile (const std::string& path) noexcept;
[[nodiscard]] bool isDirectoryPath (const std::string& path) noexcept;

/** Not following a final link (lstat). Never throws. */
[[nodiscard]] PathStatus getPathStatus (const std::string& path) noexcept;

/** Every non-directory entry below `directory` whose file name ends with `suffix` (ASCII
    letters compared without case), depth first in the order the file system yields entries,
    unsorted. Directories are entered only when `recursive`; a directory already on the current
    route (a symbolic-link cycle) is not entered again. Errors shorten the list. */
[[nodiscard]] std::vector<std::string> listDirectory (const std::string& directory, bool recursive,
                                                      const std::string& suffix);

/** The directory, "/" unless it is empty or already ends with "/", then the name. */
[[nodiscard]] std::string joinPath (const std::string& directory, const std::string& name);

/** The text before the last "/" or "\\"; "/" when that is the first byte; empty without one. */
[[nodiscard]] std::string parentPath (const std::string& path);

/** Creates the directory and its missing parents; true when it is a directory afterwards. */
[[nodiscard]] bool createDirectories (const std::string& path) noexcept;

/** Removes a file or an empty directory; true when removed or when nothing was there. */
bool removePath (const std::string& path) noexcept;

/** True when both exist and the directory's canonical components lead the path's; a path is
    not inside itself. */
[[nodiscard]] bool isPathInside (const std::string& path, const std::string& directory) noexcept;
} // namespace okvp
