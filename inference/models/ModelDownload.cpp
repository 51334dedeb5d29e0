/*
 * Brings a model into the cache folder and maps it for reading. ensureModel takes a lock file,
 * then fetches each missing part in ranged chunks into a ".part" file, checks its SHA-256 and
 * renames it into place; a model of several parts is then joined, checked again and published the
 * same way. Interrupted downloads resume at a chunk boundary if the ".meta" file beside them still
 * matches. mapModel sits on top: it verifies or obtains the file within a time budget and keeps
 * one mapping per model until exit. Cancellation is polled between blocks, chunks and waits.
 */
#include "inference/models/ModelDownload.h"

#include "inference/Error.h"
#include "inference/models/ModelCacheSettings.h"
#include "inference/models/Sha256.h"
#include "runtime/files/AtomicOutputFile.h"
#include "runtime/files/File.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/files/OutputFile.h"
#include "runtime/http/HttpClient.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace se::inference::models
{
namespace
{
// Also the grain of cancellation while hashing and joining, as keepGoing is asked once per block.
constexpr std::size_t streamBlockSize = 262'144;

bool exists (const std::string& path)
{
    return okvp::getPathStatus (path).kind != okvp::PathKind::Missing;
}

void removeIfPresent (const std::string& path)
{
    if (exists (path) && ! okvp::removePath (path))
        throwModelCacheError ("cannot remove invalid partial file");
}

// Anything but a regular file counts as a mismatch and is not read.
bool metaMatches (const std::string& metaPath, const std::string& text)
{
    if (okvp::getPathStatus (metaPath).kind != okvp::PathKind::RegularFile)
        return false;
    return okvp::readFileString (metaPath) == text;
}

// The output must already stand at offset, and offset must lie below the part's size. length
// returns the bytes written, by which the caller advances.
void downloadChunk (const Cache& cache, const Part& part, std::uint64_t offset, okvp::OutputFile& output,
                    const std::string& partialPath, const KeepGoing& keepGoing, std::uint64_t& length)
{
    throwIfDownloadCancelled (keepGoing);
    // The last chunk is shorter: for a part of 50,000,000 bytes at offset 41,943,040 with 20 MiB
    // chunks, length is 8,056,960 and last is 49,999,999.
    length = std::min (cache.options().chunkSize, part.size - offset);
    const auto first = offset;
    const auto last = offset + length - 1;

    // Two retries after the first request, so at most three fetches, with waits of 250 and 500 ms
    // between them.
    int attemptsLeft = 2;
    std::uint32_t delay = 250;
    bool accepted = false;
    Response response;
    for (;;)
    {
        throwIfDownloadCancelled (keepGoing);
        const auto address = cache.options().url (part);
        response = cache.options().fetch (address, first, last, keepGoing);
        // Asked before the response is judged, so that a transfer stopped by the caller is
        // reported as cancelled and not as a failed download.
        throwIfDownloadCancelled (keepGoing);
        if (response.status == 206 && response.error.empty())
        {
            accepted = true;
            break;
        }
        // An answer that asking again is unlikely to change, such as 404 or a 200 that ignored the
        // range, ends the loop at once. Status 0, 408, 429, 5xx and broken transfers are retried.
        const bool final = response.status != 0 && response.status != 206 && response.status < 500
                        && response.status != 408 && response.status != 429 && response.error.empty();
        if (final || attemptsLeft == 0)
            break;
        sleepUnlessCancelled (keepGoing, delay);
        --attemptsLeft;
        delay += 250;
    }

    const auto expectedRange = "bytes " + std::to_string (first) + "-" + std::to_string (last) + "/" + std::to_string (part.size);
    const auto encoding = findHeader (response, "content-encoding");
    // Status 206 alone is not enough: the range must be the one asked for, with the expected total
    // size, and the body must be complete and unencoded. A missing Content-Range fails, because
    // findHeader then returns an empty text; a missing Content-Encoding passes.
    if (! accepted || response.body.size() != length || findHeader (response, "content-range") != expectedRange
        || ! (encoding.empty() || encoding == "identity"))
        throwModelCacheError ("download failed or server returned an invalid byte range for " + part.name);

    // Flushed first, because the sync goes through a second descriptor and cannot reach bytes
    // still buffered in the output.
    if (! output.write (response.body.data(), response.body.size()) || ! output.flush())
        throwModelCacheError ("cannot save downloaded chunk");
    syncPartialFile (partialPath);
}

void ensurePart (const Cache& cache, const Part& part, const KeepGoing& keepGoing)
{
    const auto path = okvp::joinPath (cache.options().directory, part.name);
    // A part published by an earlier, interrupted run is reused as it is.
    if (readAndVerifyModel (path, part.size, part.sha256, keepGoing))
        return;

    const auto partial = path + ".part";
    const auto meta = partial + ".meta";
    const auto text = partialMetaText (cache, part);
    // The old bytes go before the new meta text is written. In the other order, a stop in between
    // would leave stale data beside a meta file that vouches for it.
    if (! metaMatches (meta, text))
    {
        removeIfPresent (partial);
        okvp::writeFileAtomically (meta, text);
    }

    // Catches a download that was complete but stopped before it was published.
    if (readAndVerifyModel (partial, part.size, part.sha256, keepGoing))
    {
        publishModelFile (partial, path);
        removeIfPresent (meta);
        return;
    }

    const auto status = okvp::getPathStatus (partial);
    if (status.kind == okvp::PathKind::Other)
        throwModelCacheError ("partial file is not a regular file");
    const auto existing = status.size;
    // Rounds down to a whole chunk: 30,000,000 bytes with 20 MiB chunks resume at 20,971,520. A
    // file that already has the full size or more has just failed verification, so it starts again
    // at 0.
    std::uint64_t offset = existing < part.size ? existing - existing % cache.options().chunkSize : 0;

    {
        // The inner scope closes the output before the file is renamed.
        auto output = okvp::OutputFile::open (partial);
        // Cuts off the incomplete chunk behind the resume point.
        if (! output.seek (static_cast<std::int64_t> (offset)) || ! output.truncateHere())
            throwModelCacheError ("cannot resume partial file");

        while (offset < part.size)
        {
            std::uint64_t length = 0;
            downloadChunk (cache, part, offset, output, partial, keepGoing, length);
            offset += length;
        }

        // Hashes the whole file, since its first chunks may come from an earlier run.
        if (! readAndVerifyModel (partial, part.size, part.sha256, keepGoing))
        {
            if (! output.seek (0) || ! output.truncateHere() || ! output.flush())
                throwModelCacheError ("cannot discard corrupt download");
            throwModelCacheError ("SHA-256 mismatch for " + part.name);
        }
    }

    throwIfDownloadCancelled (keepGoing);
    // Published before the meta file goes: a stop in between leaves only a stray meta file,
    // whereas the other order could leave a finished partial that the next run discards.
    publishModelFile (partial, path);
    removeIfPresent (meta);
}

// Expects every part to be published already and joins them in the description's order. It always
// starts from an empty file; an interrupted assembly is not resumed.
void assemble (const Cache& cache, const ModelDescription& description, const std::string& modelPath,
               const KeepGoing& keepGoing)
{
    const auto assembly = modelPath + ".part";
    removeIfPresent (assembly);
    {
        std::optional<okvp::OutputFile> output;
        try
        {
            output.emplace (okvp::OutputFile::open (assembly));
        }
        catch (const std::runtime_error&)
        {
            throwModelCacheError ("cannot assemble model");
        }
        if (! output->seek (0) || ! output->truncateHere())
            throwModelCacheError ("cannot assemble model");

        std::vector<char> buffer (streamBlockSize);
        for (const auto& part : description.parts)
        {
            okvp::File input (okvp::joinPath (cache.options().directory, part.name));
            for (std::uint64_t position = 0; position < part.size;)
            {
                throwIfDownloadCancelled (keepGoing);
                const auto want = std::min<std::uint64_t> (streamBlockSize, part.size - position);
                const auto got = input.read (position, buffer.data(), want);
                // A short read is an error too, since the part was verified at its full size.
                if (got != static_cast<std::int64_t> (want) || ! output->write (buffer.data(), want))
                    throwModelCacheError ("cannot assemble model part");
                position += want;
            }
        }
        if (! output->flush())
            throwModelCacheError ("cannot flush assembled model");
        syncPartialFile (assembly);
    }

    // The parts passed their own digests, but only this one covers their order and the model as a
    // whole.
    if (! readAndVerifyModel (assembly, description.size, description.sha256, keepGoing))
        throwModelCacheError ("assembled model SHA-256 mismatch");
    publishModelFile (assembly, modelPath);
    // Deleted only once the model is in place, so a failure before this point leaves the parts for
    // the next attempt.
    for (const auto& part : description.parts)
        removeIfPresent (okvp::joinPath (cache.options().directory, part.name));
}

/** One read-only shared mapping; unmaps exactly its range when it goes. */
class ModelMapping
{
public:
    ModelMapping() = default;
    ModelMapping (void* start, std::size_t length) noexcept : address (start), size (length) {}
    // Swapping with the fresh null members leaves other empty, so its destructor unmaps nothing.
    ModelMapping (ModelMapping&& other) noexcept { swap (other); }
    ModelMapping& operator= (ModelMapping&& other) noexcept
    {
        // The previous mapping moves into old and is unmapped on return.
        ModelMapping old (std::move (*this));
        swap (other);
        return *this;
    }
    ~ModelMapping()
    {
        if (address != nullptr)
            ::munmap (address, size);
    }

    [[nodiscard]] const void* get() const noexcept { return address; }

private:
    void swap (ModelMapping& other) noexcept
    {
        std::swap (address, other.address);
        std::swap (size, other.size);
    }

    void* address = nullptr;
    std::size_t size = 0;
};

// One mutex per model, so a slow download of one does not hold up the mapping of another. It
// guards done and mapping.
struct MappingEntry
{
    std::mutex mutex;
    bool done = false;
    ModelMapping mapping;
};

/** The text of a budget: whole seconds as an integer, else with the fraction. */
std::string secondsText (std::chrono::milliseconds budget)
{
    const auto ms = budget.count();
    if (ms % 1000 == 0)
        return std::to_string (ms / 1000);
    // Adding 1000 keeps the leading zeros of the fraction: 2050 ms gives "2." and "050", trimmed
    // to "2.05". The remainder is not zero here, so trimming stops before the point.
    auto text = std::to_string (ms / 1000) + "." + std::to_string (1000 + ms % 1000).substr (1);
    while (text.back() == '0')
        text.pop_back();
    return text;
}

// The caller has checked the index. The first check of an existing file runs without a time limit;
// the budget covers only ensureModel.
ModelMapping mapVerifiedModel (Model model)
{
    const auto& cache = defaultCache();
    const auto& description = modelTable()[static_cast<std::size_t> (model)].get();
    auto path = validateModelDescription (cache, description);

    // The published file only ever appears by renaming a verified one, so it can be checked
    // without the lock; usually the analysis has just ensured it.
    if (! readAndVerifyModel (path, description.size, description.sha256, {}))
    {
        // This runs on threads that others join (the analysis worker), so neither the wait for
        // another downloader's lock nor a download of our own may last without bound.
        const auto budget = detail::mapModelBudget();
        const auto deadline = std::chrono::steady_clock::now() + budget;
        const KeepGoing withinBudget = [deadline] { return std::chrono::steady_clock::now() < deadline; };
        try
        {
            path = ensureModel (cache, description, withinBudget);
        }
        catch (const Error& error)
        {
            // withinBudget is the only thing that can cancel here, so this code means the budget
            // ran out. Other errors pass through unchanged.
            if (error.code != ErrorCode::cancelled)
                throw;
            throwModelCacheError ("model download or lock wait took longer than " + secondsText (budget) + " s");
        }
    }

    const int fd = ::open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throwModelCacheError ("cannot open model mapping");
    // The mapping outlives the descriptor, and it keeps the old file's contents even if another
    // file is later renamed over the path.
    void* address = ::mmap (nullptr, description.size, PROT_READ, MAP_SHARED, fd, 0);
    ::close (fd);
    if (address == MAP_FAILED)
        throwModelCacheError ("cannot map model");
    return ModelMapping (address, description.size);
}
} // namespace

DownloadLock& DownloadLock::operator= (DownloadLock&& other) noexcept
{
    if (this != &other)
    {
        // Closing the descriptor gives up the lock held so far; -1 marks an object that holds
        // none.
        if (fd >= 0)
            ::close (fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

// Releases the lock by closing its descriptor. The lock file stays on disk, so later callers
// contend for the same file.
DownloadLock::~DownloadLock()
{
    if (fd >= 0)
        ::close (fd);
}

void throwModelCacheError (const std::string& text)
{
    throw Error (ErrorCode::modelUnavailable, "Model cache: " + text);
}

void throwIfDownloadCancelled (const KeepGoing& keepGoing)
{
    if (keepGoing && ! keepGoing())
        throw Error (ErrorCode::cancelled, "Model download cancelled");
}

// Sleeps in steps of at most 10 ms, so 25 ms becomes 10, 10 and 5, and a cancellation is noticed
// within about one step. The final check also covers a wait of 0.
void sleepUnlessCancelled (const KeepGoing& keepGoing, std::uint32_t milliseconds)
{
    for (std::uint32_t left = milliseconds; left > 0;)
    {
        throwIfDownloadCancelled (keepGoing);
        const auto step = std::min<std::uint32_t> (left, 10);
        std::this_thread::sleep_for (std::chrono::milliseconds (step));
        left -= step;
    }
    throwIfDownloadCancelled (keepGoing);
}

// Returns false for a file that is absent, of another kind or size, or has the wrong digest; a
// failed read or a cancellation throws. Kind and size come first, so an unfinished file is usually
// rejected without hashing.
bool readAndVerifyModel (const std::string& path, std::uint64_t size, const std::string& sha256, const KeepGoing& keepGoing)
{
    const auto status = okvp::getPathStatus (path);
    if (status.kind != okvp::PathKind::RegularFile || status.size != size)
        return false;

    okvp::File file (path);
    Sha256 hash;
    std::vector<char> buffer (streamBlockSize);
    for (std::uint64_t position = 0; position < size;)
    {
        throwIfDownloadCancelled (keepGoing);
        const auto want = std::min<std::uint64_t> (streamBlockSize, size - position);
        if (file.read (position, buffer.data(), want) != static_cast<std::int64_t> (want))
            throwModelCacheError ("cannot read model");
        hash.update (buffer.data(), want);
        position += want;
    }
    throwIfDownloadCancelled (keepGoing);
    return hash.finish() == sha256;
}

DownloadLock acquireDownloadLock (const std::string& lockPath, const KeepGoing& keepGoing)
{
    const int fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throwModelCacheError ("cannot open download lock");
    // Owns the descriptor from here on, so the throws below close it.
    DownloadLock lock (fd);
    for (;;)
    {
        // Polled without blocking, because a blocking flock could not ask keepGoing while another
        // holder is busy.
        if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
        {
            throwIfDownloadCancelled (keepGoing);
            return lock;
        }
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR)
            throwModelCacheError ("cannot acquire download lock");
        sleepUnlessCancelled (keepGoing, 50);
    }
}

void syncPartialFile (const std::string& path)
{
    const int fd = ::open (path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throwModelCacheError ("cannot sync partial file");
    const bool synced = ::fsync (fd) == 0;
    ::close (fd);
    if (! synced)
        throwModelCacheError ("cannot persist partial file");
}

// The source must already be verified and synced. Permissions change before the rename, so the
// target appears read-only from the start, and the rename replaces an old file in one step.
void publishModelFile (const std::string& source, const std::string& target)
{
    if (::chmod (source.c_str(), 0444) != 0 || ::rename (source.c_str(), target.c_str()) != 0)
        throwModelCacheError ("cannot publish model");
    auto folder = okvp::parentPath (target);
    if (folder.empty())
        folder = ".";
    // Makes the rename itself durable. Failure is ignored, because the file is already in place
    // under its final name.
    const int fd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        (void) ::fsync (fd);
        ::close (fd);
    }
}

// Header names are case-insensitive, but the map keeps the server's spelling, so each is lowered
// before comparing. An absent header and an empty one look the same to the caller.
std::string findHeader (const Response& response, const std::string& lowerCaseName)
{
    for (const auto& [name, value] : response.headers)
    {
        std::string lowered = name;
        std::transform (lowered.begin(), lowered.end(), lowered.begin(),
                        [] (char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c; });
        if (lowered == lowerCaseName)
            return value;
    }
    return {};
}

std::string defaultModelUrl (const Part& part)
{
    const auto host = detail::modelDownloadHost();
    if (host.empty())
        return {};
    return "https://" + host + "/models/" + part.name;
}

Response defaultRangeFetch (const std::string& address, std::uint64_t first, std::uint64_t last, const KeepGoing& keepGoing)
{
    // Status 0 with an error text makes downloadChunk treat this like a failed connection.
    if (address.empty())
        return Response { 0, {}, "No model download server is configured", {} };

    HttpSimpleRequest request;
    request.url = address;
    request.method = "GET";
    request.headers["Range"] = "bytes=" + std::to_string (first) + "-" + std::to_string (last);
    // A compressed body would not have the length of the range asked for.
    request.headers["Accept-Encoding"] = "identity";
    request.timeoutMs = 60'000;
    request.followRedirects = true;
    // Both ends are included, so 0 to 99 allows 100 bytes. This also bounds a server that ignores
    // the range and sends the whole file.
    request.maxResponseBytes = static_cast<std::int64_t> (last - first + 1);

    auto answer = performCancellableRequest (request, keepGoing);
    Response response;
    response.status = answer.statusCode;
    response.body = std::move (answer.body);
    response.error = std::move (answer.error);
    for (auto& [name, value] : answer.headers)
        response.headers.emplace (name, std::move (value));
    return response;
}

std::string ensureModel (const Cache& cache, const ModelDescription& description, const KeepGoing& keepGoing)
{
    // Validation comes before the folder is created, so a malformed description leaves the disk
    // untouched.
    const auto modelPath = validateModelDescription (cache, description);
    throwIfDownloadCancelled (keepGoing);
    if (! okvp::createDirectories (cache.options().directory))
        throwModelCacheError ("cannot create model directory");
    const auto lock = acquireDownloadLock (modelPath + ".lock", keepGoing);

    // Checked under the lock, since another process may have finished the model while this one
    // waited.
    if (readAndVerifyModel (modelPath, description.size, description.sha256, keepGoing))
        return modelPath;

    for (const auto& part : description.parts)
        ensurePart (cache, part, keepGoing);

    // A single part has already been published at modelPath, as validation requires it to bear the
    // model's name.
    if (description.parts.size() > 1)
        assemble (cache, description, modelPath, keepGoing);
    return modelPath;
}

// The pointer stays valid until static objects are destroyed at exit. The entry's lock is held
// through a download, so concurrent callers for one model wait and then share the mapping; a
// failure leaves done false and the next call tries again.
const void* mapModel (Model model)
{
    // Unmapped in the order 3, 2, 1, 0 at exit (an array's elements go in reverse order).
    static std::array<MappingEntry, modelCount> modelMappings;
    const auto index = static_cast<std::int32_t> (model);
    if (index < 0 || index >= modelCount)
        throwModelCacheError ("unknown model mapping");

    auto& entry = modelMappings[static_cast<std::size_t> (index)];
    const std::scoped_lock lock (entry.mutex);
    if (! entry.done)
    {
        entry.mapping = mapVerifiedModel (model);
        entry.done = true;
    }
    return entry.mapping.get();
}
} // namespace se::inference::models
