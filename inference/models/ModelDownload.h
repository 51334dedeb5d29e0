#pragma once

#include "inference/models/Cache.h"

#include <cstdint>
#include <string>

/* Putting a model into the cache folder: a lock file keeps downloaders of one model apart
   (threads and processes alike), each part is fetched in ranged requests of one chunk, resumed
   from its partial file after an interruption, verified with SHA-256 and published under its
   final name only by renaming a verified file. None of this runs on the audio thread; every
   operation blocks the calling thread. */
namespace se::inference::models
{
/** Holds the download lock of one model while it lives (the open lock file's descriptor).
    Movable, not copyable. */
class DownloadLock
{
public:
    explicit DownloadLock (int descriptor) noexcept : fd (descriptor) {}
    DownloadLock (DownloadLock&& other) noexcept : fd (other.fd) { other.fd = -1; }
    DownloadLock& operator= (DownloadLock&& other) noexcept;
    DownloadLock (const DownloadLock&) = delete;
    DownloadLock& operator= (const DownloadLock&) = delete;
    ~DownloadLock();

private:
    int fd = -1;
};

/** Makes sure the model lies verified in the cache's folder and returns its path. Throws Error
    (code 2 when keepGoing answers false, else code 4 "Model cache: ...") and the file
    utilities' own errors. Any thread but the audio thread. */
[[nodiscard]] std::string ensureModel (const Cache& cache, const ModelDescription& description, const KeepGoing& keepGoing);

/** True when the path is a regular file (not a link) of that size whose SHA-256 is the digest.
    Throws only for cancellation, a short read ("Model cache: cannot read model") and a file
    that cannot be opened. */
[[nodiscard]] bool readAndVerifyModel (const std::string& path, std::uint64_t size, const std::string& sha256,
                                       const KeepGoing& keepGoing);

/** Waits for the lock file's exclusive lock, consulting keepGoing every 10 ms, with no time
    limit of its own. */
[[nodiscard]] DownloadLock acquireDownloadLock (const std::string& lockPath, const KeepGoing& keepGoing);

/** Throws Error code 2 "Model download cancelled" when keepGoing is set and answers false. */
void throwIfDownloadCancelled (const KeepGoing& keepGoing);

/** Waits the time in steps of at most 10 ms, checking keepGoing before each and at the end. */
void sleepUnlessCancelled (const KeepGoing& keepGoing, std::uint32_t milliseconds);

/** Throws Error code 4 "Model cache: " + text. */
[[noreturn]] void throwModelCacheError (const std::string& text);

/** Forces a file's data to disk. */
void syncPartialFile (const std::string& path);

/** Makes the source read-only (0444) and renames it over the target. */
void publishModelFile (const std::string& source, const std::string& target);

/** The value of the first header whose name, lowered, equals the lower-case name; else empty. */
[[nodiscard]] std::string findHeader (const Response& response, const std::string& lowerCaseName);

/** "https://" + the download host + "/models/" + the part's name; empty when the build
    configures no download server. */
[[nodiscard]] std::string defaultModelUrl (const Part& part);

/** One ranged GET through the HTTP client, certificates checked, the answer bounded to the
    range's length. An empty address answers at once with status 0 and an error. */
[[nodiscard]] Response defaultRangeFetch (const std::string& address, std::uint64_t first, std::uint64_t last,
                                          const KeepGoing& keepGoing);

/** The first byte of the model's file, mapped read-only for the rest of the process. The first
    call for a model maps the verified published file, ensuring it first when it does not
    verify; that wait for the lock and the download is bounded (10 s), after which it throws
    Error code 4 and a later call tries again. Concurrent callers of one model wait for the one
    running attempt. Any thread but the audio thread. */
[[nodiscard]] const void* mapModel (Model model);
} // namespace se::inference::models
