#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace okvp
{
/** A read-only random-access file, owned by one holder (movable, not copyable).

    Reads that continue where the last one ended never seek. The size is the one taken at
    open. One object belongs to one thread at a time; separate objects on the same file are
    independent. */
class File
{
public:
    /** Opens the file; throws std::runtime_error "Cannot read file: " + path. */
    explicit File (const std::string& path);
    ~File();

    File (File&&) noexcept;
    File& operator= (File&&) noexcept;
    File (const File&) = delete;
    File& operator= (const File&) = delete;

    [[nodiscard]] const std::string& getPath() const noexcept { return path; }

    /** The byte size taken when the file was opened (0 when its status could not be read). */
    [[nodiscard]] std::uint64_t getSize() const noexcept { return size; }

    /** Reads up to `length` bytes (at most 2^31 - 1 per call) at `position`. Returns the count
        read: 0 at or past the end and on any I/O failure. Never throws. */
    [[nodiscard]] std::int64_t read (std::uint64_t position, void* destination, std::uint64_t length);

    struct Impl;

private:
    std::string path;
    std::shared_ptr<Impl> impl;
    std::uint64_t size = 0;
};
} // namespace okvp
