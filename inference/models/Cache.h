#pragma once

#include "inference/models/ModelTable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace se::inference::models
{
/** Asked at every cancellation point of a cache operation; false stops it with Error code 2
    "Model download cancelled". An empty callable never stops anything. */
using KeepGoing = std::function<bool()>;

/** The answer to one ranged request: the HTTP status (0 when no HTTP answer came), the body,
    an error text (empty when the transfer completed) and the headers as the server named them. */
struct Response
{
    std::int32_t status = 0;
    std::string body;
    std::string error;
    std::map<std::string, std::string> headers;
};

/** The largest (and the default cache's) number of bytes asked for by one request. */
inline constexpr std::uint64_t maximumChunkSize = 20'971'520;

/** The configuration of one cache. */
struct Options
{
    /** The cache folder; empty selects defaultModelDirectory(). */
    std::string directory;
    /** Bytes per ranged request and the grain at which a download resumes: 1 to 20 MiB. */
    std::uint64_t chunkSize = maximumChunkSize;
    /** Where a part is downloaded from; empty selects defaultModelUrl. Called from several
        threads at once. */
    std::function<std::string (const Part&)> url;
    /** Fetches the inclusive byte range [first, last] of an address; empty selects
        defaultRangeFetch. Called from several threads at once. */
    std::function<Response (const std::string& address, std::uint64_t first, std::uint64_t last, const KeepGoing& keepGoing)> fetch;
};

/** A cache folder with its chunk size and transfer functions. Immutable after construction,
    so one cache serves any number of threads at once. */
class Cache
{
public:
    /** Resolves an empty folder to the default one and installs the default callables. Throws
        Error code 4: "Model cache: invalid chunk size", or the default folder's errors. Does
        not touch the disk. */
    explicit Cache (Options options);

    [[nodiscard]] const Options& options() const noexcept { return settings; }

private:
    Options settings;
};

/** The process-wide cache (default folder, 20 MiB chunks, default callables), built by the
    first call; a failed construction reaches the caller and the next call tries again. Any
    thread. */
[[nodiscard]] const Cache& defaultCache();

/** "SE_MODEL_CACHE_DIR" when it is set and not empty (it must begin with "/": else Error code 4
    "SE_MODEL_CACHE_DIR must be absolute"), otherwise the maker's "Models" folder below the
    user's data folder (Error code 4 "Cannot find application data" when there is none). Reads
    only the environment; any thread. */
[[nodiscard]] std::string defaultModelDirectory();

/** Checks a description against the table's rules and returns the path of its model file in
    the cache folder. Throws Error code 4 with "Model cache: " and the broken rule. Any thread. */
[[nodiscard]] std::string validateModelDescription (const Cache& cache, const ModelDescription& description);

/** The partial meta text of a part in a cache: digest, size and chunk size on three lines,
    without a final line feed. */
[[nodiscard]] std::string partialMetaText (const Cache& cache, const Part& part);
} // namespace se::inference::models
