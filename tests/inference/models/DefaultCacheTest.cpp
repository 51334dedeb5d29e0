// The process-wide cache configured through the test hooks: the default address over HTTPS,
// the mapping and its bounded wait, and the download lock held by another process. Each test
// runs in a process of its own (CTest), before anything has used the default cache.

#include "inference/models/ModelCacheTestHooks.h"
#include "inference/models/ModelDownload.h"
#include "inference/models/Warmup.h"

#include "tests/inference/models/ModelServerFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace default_cache_test
{

using namespace se::inference::models;
using namespace t2test::models;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{
const auto beatName = std::string (beatModelFileName);

// Reads the whole file in binary mode, so no byte is translated. A file that cannot be opened
// gives an empty string.
std::string contentsOf (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    return std::string (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char> {});
}

/** Serves a generated beat model and points the default cache at the server and a folder. */
class BeatModelCache : public ::testing::Test
{
protected:
    // A sanitizer build gets ten times the duration, 1200 seconds instead of 120, because it runs
    // much slower.
    explicit BeatModelCache (bool secure = false) : models (secure, std::chrono::seconds (sanitized ? 1200 : 120)) {}

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // server.
        ASSERT_EQ (models.error(), "") << "the loopback server did not start";
        digest = models.serve (beatName, beatModelSize, 77);
        ASSERT_EQ (digest.size(), 64u);
        // The generated file cannot match the digest in the model table, so the hook replaces it.
        // This must happen before the first download or mapping.
        testhooks::setBeatModelSha256 (digest);
    }

    /** The default cache downloads from the server through a callable of its own. */
    void useServerAddress (std::uint64_t chunkSize = maximumChunkSize)
    {
        testhooks::setDefaultCacheOptions (models.options (chunkSize));
    }

    // Puts the complete model into the cache folder, readable by all and writable by nobody, as if
    // an earlier run had downloaded it. copy_file throws if the file is already there.
    void publishModel()
    {
        const auto path = models.cacheFolder() / beatName;
        fs::copy_file (models.served (beatName), path);
        fs::permissions (path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    // The lock lies beside the model and adds ".lock" to its full name. The tests that hold it
    // work only while the cache locks this same path.
    [[nodiscard]] fs::path lockFile() const { return models.cacheFolder() / (beatName + ".lock"); }

    ModelServer models;
    std::string digest;
};

// TEST_F builds its fixture without arguments, so the secure server needs a class of its own.
class SecureBeatModelCache : public BeatModelCache
{
protected:
    SecureBeatModelCache() : BeatModelCache (true) {}
};
} // namespace

TEST_F (SecureBeatModelCache, TheDefaultAddressDownloadsTheBeatModelOverVerifiedHttps)
{
    // Only the folder is set, so the address and the transfer are the defaults, unlike in the
    // tests that call useServerAddress.
    Options options;
    options.directory = models.cacheFolder().string();
    testhooks::setDefaultCacheOptions (options);
    testhooks::setModelDownloadHost ("localhost:" + std::to_string (models.server().port()));

    const auto path = ensure (Model::beatThis, {});
    EXPECT_EQ (path, (models.cacheFolder() / beatName).string());
    EXPECT_EQ (sha256sumOf (path), digest);
    const auto log = models.log();
    // Three full chunks of 20'971'520 bytes cover 62'914'560 of the 81'006'464 bytes, and a fourth
    // request brings the remaining 18'091'904.
    ASSERT_EQ (log.size(), 4u);
    for (const auto& request : log)
        EXPECT_EQ (request.path, "/models/beatthis-final0-f32-v1.bin");
    // Both ends of a range are inclusive, so the first chunk ends at 20971519 and the last one at
    // the model's size minus one.
    EXPECT_EQ (log[0].range, "bytes=0-20971519");
    EXPECT_EQ (log[3].range, "bytes=62914560-81006463");

    // Mapped once, read in place.
    const auto* mapped = static_cast<const char*> (mapModel (Model::beatThis));
    ASSERT_NE (mapped, nullptr);
    EXPECT_EQ (mapModel (Model::beatThis), mapped);
    const auto served = contentsOf (models.served (beatName));
    EXPECT_EQ (std::memcmp (mapped, served.data(), served.size()), 0);
    // Still four requests: the mapping used the file that ensure had downloaded.
    EXPECT_EQ (models.log().size(), 4u);
}

TEST_F (BeatModelCache, TheFirstChunkOfTheBeatModelAcceptsOnlyItsExactRange)
{
    useServerAddress();
    // The total of a shifted part, then the exact text.
    models.script (beatName, { R"({"range": "bytes 0-20971519/81006465"})", "{}" });
    // The scripted total of 81006465 is one byte too large while the range itself is right, so the
    // total must be compared as well.
    EXPECT_EQ (failureOf ([] { (void) ensure (Model::beatThis, {}); }),
               std::make_pair (4, "Model cache: download failed or server returned an invalid byte range for " + beatName));
    // The bad answer ends the call at once, with no retry and no request for the later chunks.
    EXPECT_EQ (models.log().size(), 1u);
    // The failure is not remembered: the next call gets the exact answer and completes the model.
    EXPECT_EQ (sha256sumOf (ensure (Model::beatThis, {})), digest);
}

TEST_F (BeatModelCache, TwoThreadsMappingAtOnceDownloadOnceAndShareTheAddress)
{
    useServerAddress();
    // The default budget is ten seconds, which a real download on a slow build could exceed.
    testhooks::setMapModelBudget (std::chrono::seconds (300));
    // Each thread writes its own pointer, and both are read only after the joins, so no lock is
    // needed.
    const void* first = nullptr;
    const void* second = nullptr;
    std::thread a ([&] { first = mapModel (Model::beatThis); });
    std::thread b ([&] { second = mapModel (Model::beatThis); });
    a.join();
    b.join();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first, second);
    // Four requests make one download; a second one would bring the count to eight.
    EXPECT_EQ (models.log().size(), 4u);
    EXPECT_EQ (std::memcmp (first, contentsOf (models.served (beatName)).data(), 4096), 0);
}

TEST_F (BeatModelCache, AnUnknownModelHasNoMapping)
{
    useServerAddress();
    // The model table's slots tested elsewhere are 0 to 3, so 4 is the first value past them.
    EXPECT_EQ (failureOf ([] { (void) mapModel (static_cast<Model> (4)); }),
               std::make_pair (4, std::string ("Model cache: unknown model mapping")));
}

TEST_F (BeatModelCache, ACancelledWaitForAnotherProcesssLockEndsPromptlyAndChangesNothing)
{
    useServerAddress();
    LockHolder holder (lockFile());
    ASSERT_TRUE (holder.holding()) << "util-linux flock did not take the lock";
    // Listed after the lock is taken, because the lock file may appear only then.
    const auto before = listing (models.cacheFolder());

    // The callback answers true to go on and turns false after 200 ms, in the middle of the wait.
    const auto stopAt = Clock::now() + std::chrono::milliseconds (200);
    Clock::time_point thrownAt;
    const auto failure = failureOf ([&] {
        try
        {
            (void) ensure (Model::beatThis, [&] { return Clock::now() < stopAt; });
        }
        catch (...)
        {
            // The time is taken where the exception arrives, and the rethrow lets failureOf still
            // read its code and text.
            thrownAt = Clock::now();
            throw;
        }
    });
    EXPECT_EQ (failure, std::make_pair (2, std::string ("Model download cancelled")));
    // Far below the ten seconds the wait would otherwise take, with room for a loaded machine.
    EXPECT_LT (thrownAt - stopAt, std::chrono::milliseconds (500));
    EXPECT_EQ (listing (models.cacheFolder()), before);
    EXPECT_TRUE (models.log().empty());
}

TEST_F (BeatModelCache, MappingAPublishedModelDoesNotWaitForTheLock)
{
    useServerAddress();
    // With this short budget, a mapping that did wait for the lock would fail after a second
    // instead of passing late.
    testhooks::setMapModelBudget (std::chrono::seconds (1));
    publishModel();
    LockHolder holder (lockFile());
    ASSERT_TRUE (holder.holding());
    const auto* mapped = static_cast<const char*> (mapModel (Model::beatThis));
    ASSERT_NE (mapped, nullptr);
    EXPECT_EQ (mapped[12345], contentsOf (models.served (beatName))[12345]);
    EXPECT_TRUE (models.log().empty());
}

TEST_F (BeatModelCache, MappingGivesUpOnAHeldLockAfterItsBudgetAndTriesAgainLater)
{
    useServerAddress();
    testhooks::setMapModelBudget (std::chrono::seconds (1));
    LockHolder holder (lockFile());
    ASSERT_TRUE (holder.holding());
    const auto before = listing (models.cacheFolder());

    const auto start = Clock::now();
    EXPECT_EQ (failureOf ([] { (void) mapModel (Model::beatThis); }),
               std::make_pair (4, std::string ("Model cache: model download or lock wait took longer than 1 s")));
    // Only a lower limit is checked, since a loaded machine may take longer.
    EXPECT_GE (Clock::now() - start, std::chrono::milliseconds (1000));
    EXPECT_EQ (listing (models.cacheFolder()), before);

    // The lock must be free before the second try, which now really downloads and so needs the
    // larger budget.
    holder.release();
    testhooks::setMapModelBudget (std::chrono::seconds (300));
    const auto* mapped = static_cast<const char*> (mapModel (Model::beatThis));
    ASSERT_NE (mapped, nullptr);
    EXPECT_EQ (models.log().size(), 4u);
    EXPECT_EQ (sha256sumOf (models.cacheFolder() / beatName), digest);
}

TEST_F (BeatModelCache, MappingWaitsTenSecondsForAHeldLockUnlessToldOtherwise)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the default budget is checked once, in the faster builds";
#endif
    // No budget is set here, so the default applies and appears in the message as 10 s.
    useServerAddress();
    LockHolder holder (lockFile());
    ASSERT_TRUE (holder.holding());
    const auto start = Clock::now();
    EXPECT_EQ (failureOf ([] { (void) mapModel (Model::beatThis); }),
               std::make_pair (4, std::string ("Model cache: model download or lock wait took longer than 10 s")));
    EXPECT_GE (Clock::now() - start, std::chrono::seconds (10));
}

} // namespace default_cache_test
