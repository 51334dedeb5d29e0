#pragma once

// What the model cache's tests share: generated model files served by the loopback test server
// from its answers folder (ranges under /models/<name>, scripted answers, a request log), a cache
// folder, the independent digest (sha256sum), and small probes of the file system.
//
// Tests that configure the process-wide cache through the test hooks rely on CTest running each
// test in a process of its own.

#include "inference/Error.h"
#include "inference/models/Cache.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/types.h>
#include <string>
#include <vector>

namespace t2test::models
{
/** One request the server logged. */
struct LoggedRequest
{
    std::string path;
    std::string range;
    double time = 0.0; // seconds since the epoch
};

/** sha256sum's digest of a file. */
[[nodiscard]] std::string sha256sumOf (const std::filesystem::path& file);

/** Writes the bytes; or generates deterministic bytes (different for each seed) to disk. */
void writeFile (const std::filesystem::path& file, const std::string& bytes);
void writeGeneratedFile (const std::filesystem::path& file, std::uint64_t length, std::uint32_t seed);

/** The names in a folder with their sizes, for "nothing changed" checks. */
[[nodiscard]] std::set<std::pair<std::string, std::uintmax_t>> listing (const std::filesystem::path& folder);

/** The permission bits of a path (not following a final link). */
[[nodiscard]] unsigned permissionsOf (const std::filesystem::path& file);

/** The number of threads this process runs now. */
[[nodiscard]] int threadCount();

/** Runs the action and answers the Error's code and text ({-1, ""} when nothing was thrown). */
[[nodiscard]] std::pair<int, std::string> failureOf (const std::function<void()>& action);

/** Holds a file's exclusive lock from another process (util-linux flock) until released. */
class LockHolder
{
public:
    explicit LockHolder (const std::filesystem::path& lockFile);
    ~LockHolder();
    LockHolder (const LockHolder&) = delete;
    LockHolder& operator= (const LockHolder&) = delete;

    /** True once the other process holds the lock. */
    [[nodiscard]] bool holding() const noexcept { return held; }
    void release();

private:
    pid_t child = -1;
    bool held = false;
};

/** Whether the sanitizers slow this build down. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

/** The loopback server with a fresh answers folder, and a fresh cache folder. */
class ModelServer
{
public:
    /** Plain HTTP, or HTTPS with a test authority's certificate when `secure` (its authority is
        then trusted by the HTTP client). */
    explicit ModelServer (bool secure = false, std::chrono::seconds lifetime = std::chrono::seconds (120));

    [[nodiscard]] const std::string& error() const noexcept;
    [[nodiscard]] const LoopbackServer& server() const noexcept { return *loopback; }

    /** Serves a generated file under /models/<name>; returns its digest (by sha256sum). */
    std::string serve (const std::string& name, std::uint64_t length, std::uint32_t seed);
    [[nodiscard]] std::filesystem::path served (const std::string& name) const { return answers.path() / name; }

    /** The answers of the requests for a name, one JSON object a request (see the server). */
    void script (const std::string& name, const std::vector<std::string>& lines);

    [[nodiscard]] std::vector<LoggedRequest> log() const;

    [[nodiscard]] std::string urlOf (const std::string& name) const;

    /** Options of a cache in the cache folder that downloads from this server. */
    [[nodiscard]] se::inference::models::Options options (std::uint64_t chunkSize) const;

    [[nodiscard]] const std::filesystem::path& cacheFolder() const noexcept { return cache.path(); }

private:
    TemporaryFolder answers;
    TemporaryFolder cache;
    std::unique_ptr<TestCertificateAuthority> authority;
    std::unique_ptr<LoopbackServer> loopback;
    std::string problem;
};
} // namespace t2test::models
