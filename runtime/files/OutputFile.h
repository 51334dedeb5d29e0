#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace okvp
{
/** A plain output file that continues an existing file: it is opened without truncation and
    positioned at its end. With seek and truncateHere a caller can resume a partial file at a
    known length and cut off anything behind it. Owns one standard-I/O stream; movable; one
    thread at a time. Whole-file replacement belongs to AtomicOutputFile instead. */
class OutputFile
{
public:
    /** Opens (creating with mode 0666 less the umask) and seeks to the end. Throws
        std::runtime_error "Cannot open output: " + path or "Cannot seek output: " + path. */
    [[nodiscard]] static OutputFile open (const std::string& path);

    OutputFile (OutputFile&&) noexcept = default;
    OutputFile& operator= (OutputFile&&) noexcept = default;

    /** False for a negative offset or a failed seek. */
    bool seek (std::int64_t offset);

    /** True only when every byte was accepted; an empty write succeeds. */
    bool write (const void* data, std::size_t length);

    bool flush();

    /** Flushes and cuts the file at the current position. */
    bool truncateHere();

private:
    struct Closer
    {
        void operator() (std::FILE* f) const noexcept { std::fclose (f); }
    };
    std::unique_ptr<std::FILE, Closer> stream;

    explicit OutputFile (std::FILE* f) : stream (f) {}
};
} // namespace okvp
