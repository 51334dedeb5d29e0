// The warm-up thread and the ensure entry point over the process-wide cache. Each test runs in a
// process of its own (CTest), configuring the default cache through the test hooks first.

#include "inference/models/Warmup.h"

#include "inference/models/ModelCacheTestHooks.h"
#include "inference/models/ModelDownload.h"

#include "tests/inference/models/ModelServerFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace warmup_test
{

using namespace se::inference::models;
using namespace t2test::models;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{
const auto beatName = std::string (beatModelFileName);

/** The threads of this process before a warm-up starts. A thread is started and joined first,
    so that helpers that some runtimes (ThreadSanitizer's) start with the first thread are
    counted too. */
int threadsBefore()
{
    std::thread ([] {}).join();
    return threadCount();
}

/** Waits until every thread started since `threads` was counted has ended. */
bool threadsEndBackTo (int threads)
{
    return t2test::waitUntil ([threads] { return threadCount() <= threads; }, std::chrono::seconds (sanitized ? 600 : 60));
}

class WarmupDownload : public ::testing::Test
{
protected:
    WarmupDownload() : models (false, std::chrono::seconds (sanitized ? 1200 : 120)) {}

    void SetUp() override
    {
        ASSERT_EQ (models.error(), "") << "the loopback server did not start";
        digest = models.serve (beatName, beatModelSize, 91);
        testhooks::setBeatModelSha256 (digest);
    }

    ModelServer models;
    std::string digest;
};
} // namespace

TEST_F (WarmupDownload, DestroyedDuringASlowDownloadItReturnsPromptlyAndLeavesThePartialFile)
{
    // 64 KiB chunks trickled 8 KiB every 100 ms: each takes most of a second.
    testhooks::setDefaultCacheOptions (models.options (65'536));
    models.script (beatName, { R"({"trickle": [8192, 100]})" });
    const auto partial = models.cacheFolder() / (beatName + ".part");

    std::optional<Warmup> warmup;
    warmup.emplace (std::initializer_list<Model> { Model::beatThis });
    ASSERT_TRUE (t2test::waitUntil ([&] {
        std::error_code error;
        return fs::file_size (partial, error) >= 65'536 && ! error;
    }, std::chrono::seconds (sanitized ? 300 : 30)));
    const auto start = Clock::now();
    warmup.reset();
    // Waiting for the chunk in flight would take most of a second; the bound leaves room for a
    // loaded two-core machine (100 ms was missed there by a scheduling delay).
    EXPECT_LT (Clock::now() - start, std::chrono::milliseconds (sanitized ? 1000 : 500));

    EXPECT_TRUE (fs::exists (partial));
    EXPECT_EQ (fs::file_size (partial) % 65'536, 0u);
    EXPECT_TRUE (fs::exists (partial.string() + ".meta"));
    EXPECT_FALSE (fs::exists (models.cacheFolder() / beatName));
}

TEST_F (WarmupDownload, TwoWarmupsAtOnceDownloadOnceWhileTheOtherVerifies)
{
    testhooks::setDefaultCacheOptions (models.options (maximumChunkSize));
    const int threads = threadsBefore();
    {
        const Warmup first { Model::beatThis };
        const Warmup second { Model::beatThis };
        ASSERT_TRUE (threadsEndBackTo (threads)) << "the warm-up threads did not finish";
    }
    EXPECT_EQ (models.log().size(), 4u);
    EXPECT_EQ (sha256sumOf (models.cacheFolder() / beatName), digest);
    // What the warm-up left is found complete.
    EXPECT_EQ (ensure (Model::beatThis, {}), (models.cacheFolder() / beatName).string());
    EXPECT_EQ (models.log().size(), 4u);
}

TEST_F (WarmupDownload, EnsureOfAValueOutsideTheTableIsAnUnknownModel)
{
    testhooks::setDefaultCacheOptions (models.options (maximumChunkSize));
    EXPECT_EQ (failureOf ([] { (void) ensure (static_cast<Model> (4), {}); }),
               std::make_pair (4, std::string ("Model cache: unknown model")));
    EXPECT_TRUE (models.log().empty());
}

TEST (Warmup, OfAnEmptyListOnlyJoins)
{
    const int threads = threadsBefore();
    {
        const Warmup warmup {};
    }
    // A joined thread can stay listed in /proc for a moment after the join returns: the kernel
    // wakes the joiner before it has removed the thread.
    EXPECT_TRUE (threadsEndBackTo (threads));
    EXPECT_FALSE (fs::exists (t2test::testHome() / ".local" / "share" / "Orvane"));
}

TEST (Warmup, WithoutTheBuildsDigestTouchesNeitherTheDiskNorTheNetwork)
{
    if (! modelTable()[0].get().sha256.empty())
        GTEST_SKIP() << "this build names the beat model's digest";
    ModelServer models;
    ASSERT_EQ (models.error(), "");
    // The default folder, and an address that would reach the loopback server.
    Options options;
    options.url = [base = models.server().url ("/models/")] (const Part& part) { return base + part.name; };
    testhooks::setDefaultCacheOptions (options);

    const int threads = threadsBefore();
    {
        const Warmup warmup { Model::beatThis };
        ASSERT_TRUE (threadsEndBackTo (threads));
    }
    EXPECT_EQ (failureOf ([] { (void) ensure (Model::beatThis, {}); }),
               std::make_pair (4, std::string ("Model cache: invalid model hash")));
    EXPECT_EQ (failureOf ([] { (void) mapModel (Model::beatThis); }),
               std::make_pair (4, std::string ("Model cache: invalid model hash")));
    EXPECT_EQ (defaultCache().options().directory, (t2test::testHome() / ".local" / "share" / "Orvane" / "Models").string());
    EXPECT_FALSE (fs::exists (t2test::testHome() / ".local" / "share" / "Orvane" / "Models"));
    EXPECT_TRUE (models.log().empty());
}

} // namespace warmup_test
