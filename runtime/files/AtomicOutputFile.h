#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace okvp
{
/** Writes a whole file so that readers see either the complete old content or the complete new
    content. The data goes to "<target>.t2-tmp-<n>" beside the target (n from a process-wide
    counter, the file created exclusively), and commit() moves it onto the target in one step:
    a rename, or a hard link when overwriting is not allowed. Before that step the temporary file
    is flushed and synced, and the folder is synced after it, so that a power loss leaves the old
    or the new content rather than an empty file. An object that is destroyed uncommitted
    removes its temporary file. One object belongs to one thread. */
class AtomicOutputFile
{
public:
    /** Creates the temporary file. With allowOverwrite, an existing target is resolved to its
        canonical path, so a symbolic link stays a link and the file it points to is replaced.
        Throws std::runtime_error "Output already exists: " + target (allowOverwrite false and
        the target exists) or "Cannot create output: " + target (a creation error, or 128
        temporary names in a row already taken). */
    [[nodiscard]] static std::unique_ptr<AtomicOutputFile> open (const std::string& target, bool allowOverwrite = true);

    ~AtomicOutputFile();
    AtomicOutputFile (const AtomicOutputFile&) = delete;
    AtomicOutputFile& operator= (const AtomicOutputFile&) = delete;

    /** Returns the count accepted. After a short write every later write is a no-op and
        commit() fails. Writes nothing once committed. */
    std::size_t write (const void* data, std::size_t length);

    /** Moves the content onto the target, which keeps its permission bits when it existed.
        Throws std::runtime_error "Output already closed", "Output write failed", "Cannot
        preserve output permissions", "Cannot commit output" or "Cannot commit output (target
        may exist)"; after a failure the target is untouched. */
    void commit();

private:
    struct Closer
    {
        void operator() (std::FILE* f) const noexcept { std::fclose (f); }
    };

    std::string targetPath;
    std::string temporaryPath;
    std::unique_ptr<std::FILE, Closer> stream;
    bool failed = false;
    bool allowOverwrite = true;

    AtomicOutputFile() = default;
};

/** Creates the parent folders, then writes the whole file through an AtomicOutputFile. Throws
    std::runtime_error "Cannot create output directory", "Cannot write file: " + path, or a
    message of AtomicOutputFile; after any failure the old target is unchanged and no temporary
    file is left. */
void writeFileAtomically (const std::string& path, const void* data, std::size_t length);
void writeFileAtomically (const std::string& path, const std::string& contents);
} // namespace okvp
