// The CPU beat model on the generated weight file through the real mapping path: construction
// and its retry, the forward pass's checks, cancellation and progress schedule, the head's
// logits, concurrent calls and the heap it holds. Each test runs in a process of its own
// (CTest), before anything has used the default model cache.

#include "tests/inference/beat/programs/BeatWeightsFixture.h"

#include "inference/beat/BeatThisNetwork.h"
#include "inference/beat/Final0WeightFile.h"
#include "inference/beat/NativeBeatThisModel.h"
#include "inference/kernels/Kernels.h"
#include "inference/models/ModelCacheTestHooks.h"
#include "inference/models/ModelTable.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using se::bar::NativeBeatThisModel;
using se::inference::Error;
using se::inference::ErrorCode;
namespace fs = std::filesystem;

namespace
{
// Each frame holds 128 values in a row, so value j of frame f sits at f * 128 + j. A fixed seed
// repeats the same values within one build, but the standard leaves the algorithm of
// normal_distribution to the library. Tests may therefore compare two runs with each other, not
// with logits written down as literals.
std::vector<float> normalFeatures (std::uint64_t frames, std::uint32_t seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<float> distribution (0.0f, 1.0f);
    std::vector<float> features (frames * 128);
    for (auto& v : features)
        v = distribution (generator);
    return features;
}

// Catches only Error; another exception type passes through and fails the test. A call that raises
// nothing yields audioFormat, a code that no test here expects, so a missing exception shows up as
// a wrong code in the caller's comparison.
template <typename Call>
Error errorOf (Call&& call)
{
    try
    {
        call();
    }
    catch (const Error& error)
    {
        return error;
    }
    return Error (ErrorCode::audioFormat, "no error");
}

// Compares representations, not values: 0.0f and -0.0f count as different, and two NaNs with equal
// bits count as the same. The size test must come first because it bounds the memcmp.
bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

/** Every report the callback saw. */
struct Reports
{
    std::vector<double> fractions;
    std::vector<std::string> stages;
    std::size_t cancelAt = 0; // the report (from 1) that answers false; 0 never

    se::bar::ProgressCallback callback()
    {
        // The callback holds a pointer to this object, so the Reports must outlive the call it is
        // handed to and must not be moved meanwhile.
        return [this] (const char* stage, double fraction)
        {
            stages.emplace_back (stage);
            fractions.push_back (fraction);
            // The report has already been stored, so size() is its own number. With cancelAt = 1
            // the first report evaluates 1 < 1 and answers false; with 40, reports 1 to 39 answer
            // true and the 40th cancels.
            return cancelAt == 0 || fractions.size() < cancelAt;
        };
    }
};

// Sets up the default cache before the test body builds a model. The setting belongs to the
// process and must precede the first use of that cache, which is why these tests cannot share a
// process.
class GeneratedBeatModel : public ::testing::Test
{
protected:
    void SetUp() override { t2test::beat::useGeneratedModel(); }
};
} // namespace

TEST_F (GeneratedBeatModel, ConstructsOverTheMappedFileWithItsIdentityAndBound)
{
    const NativeBeatThisModel model;
    EXPECT_STREQ (model.identity(), "Beat This! final0/native-f32-v1");
    EXPECT_STREQ (NativeBeatThisModel::modelIdentity(), "Beat This! final0/native-f32-v1");
    // The literal pins the figure for 1500 frames, the longest block that infer accepts. A change
    // to the model's working storage that moves this figure has to update it here.
    EXPECT_EQ (model.workingMemoryBytes (1500), 148'635'648u);

    // modelTensor on the mapping points at the directory's offsets.
    const auto mapped = se::bar::detail::mappedFinal0();
    // Compares addresses rather than contents, so a tensor that had been copied out of the mapping
    // would fail even with equal values.
    for (const auto& entry : se::bar::detail::final0Directory())
        ASSERT_EQ (reinterpret_cast<const std::byte*> (se::bar::detail::modelTensor (entry.name, entry.rows, entry.cols)),
                   mapped.data() + entry.offset);
}

// Does not use the GeneratedBeatModel fixture, because that would point the cache at a folder
// which already holds the file. This test needs an empty folder first and the file later, within
// one process.
TEST (BeatModelConstruction, ASecondConstructionSucceedsOnceTheFileIsInPlace)
{
    t2test::TemporaryFolder cache;
    se::inference::models::Options options;
    options.directory = cache.path().string();
    // Every download attempt fails at once with an error text, so the file can only arrive through
    // the copy made further down.
    options.fetch = [] (const std::string&, std::uint64_t, std::uint64_t, const se::inference::models::KeepGoing&)
    {
        se::inference::models::Response response;
        response.error = "no network in this test";
        return response;
    };
    // The top-level domain "invalid" is reserved and never resolves, so even a real request to
    // this address would reach no host.
    options.url = [] (const se::inference::models::Part& part) { return "https://models.invalid/" + part.name; };
    se::inference::models::testhooks::setDefaultCacheOptions (options);
    se::inference::models::testhooks::setBeatModelSha256 (t2test::beat::generatedModelDigest());
    se::inference::models::testhooks::setMapModelBudget (std::chrono::seconds (5));

    // The folder is still empty and the fetch fails, so construction has to raise. The model is
    // local to the lambda, and nothing of the failed attempt may stop the later construction.
    const auto first = errorOf ([] { const NativeBeatThisModel model; });
    EXPECT_EQ (first.code, ErrorCode::modelUnavailable) << first.what();

    const auto target = cache.path() / se::inference::models::beatModelFileName;
    fs::copy_file (t2test::beat::generatedModel(), target);
    // Without further options, permissions() replaces the whole mode, so the copy ends up readable
    // by everyone and writable by no one.
    fs::permissions (target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // Same process, same cache settings: this passes only if the earlier failure was not kept as
    // the final answer. The short infer call afterwards shows that the weights can be used, not
    // just that the constructor returned.
    const NativeBeatThisModel model;
    EXPECT_STREQ (model.identity(), "Beat This! final0/native-f32-v1");
    const auto features = normalFeatures (3, 4);
    EXPECT_EQ (model.infer (features.data(), 3, {}).beat.size(), 3u);
}

// The cases fix the order of the checks: zero frames return empty logits even for a null pointer,
// then the frame limit, then the missing pointer, then the scan for nonfinite values. All of it
// comes before the report at 0.
TEST_F (GeneratedBeatModel, ChecksFramesAndFeaturesBeforeAnyReport)
{
    const NativeBeatThisModel model;

    Reports none;
    const auto empty = model.infer (nullptr, 0, none.callback());
    EXPECT_TRUE (empty.beat.empty());
    EXPECT_TRUE (empty.downbeat.empty());
    EXPECT_TRUE (none.fractions.empty()) << "0 frames report nothing";

    const auto many = normalFeatures (1501, 1);
    Reports tooMany;
    const auto limit = errorOf ([&] { (void) model.infer (many.data(), 1501, tooMany.callback()); });
    EXPECT_EQ (limit.code, ErrorCode::resourceLimit);
    EXPECT_STREQ (limit.what(), "Model block exceeds 1500 frames");
    EXPECT_TRUE (tooMany.fractions.empty());
    // Null pointer and too many frames together: the answer is resourceLimit, so the count is
    // checked before the pointer.
    EXPECT_EQ (errorOf ([&] { (void) model.infer (nullptr, 1501, {}); }).code, ErrorCode::resourceLimit);

    const auto missing = errorOf ([&] { (void) model.infer (nullptr, 4, {}); });
    EXPECT_EQ (missing.code, ErrorCode::invalidInput);
    EXPECT_STREQ (missing.what(), "Missing model feature data");

    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        auto features = normalFeatures (7, 2);
        // Index 6 * 128 + 127 = 895 is the last of the 7 * 128 = 896 values, so a scan that stops
        // early would miss it.
        features[6 * 128 + 127] = bad;
        Reports reports;
        const auto nonFinite = errorOf ([&] { (void) model.infer (features.data(), 7, reports.callback()); });
        EXPECT_EQ (nonFinite.code, ErrorCode::invalidInput);
        EXPECT_STREQ (nonFinite.what(), "Model features must be finite");
        EXPECT_TRUE (reports.fractions.empty()) << "raised before the report at 0";
    }
}

TEST_F (GeneratedBeatModel, CancelsAtTheFirstReportOrALaterOne)
{
    const NativeBeatThisModel model;
    const auto features = normalFeatures (5, 3);

    Reports first;
    first.cancelAt = 1;
    const auto cancelled = errorOf ([&] { (void) model.infer (features.data(), 5, first.callback()); });
    EXPECT_EQ (cancelled.code, ErrorCode::cancelled);
    EXPECT_STREQ (cancelled.what(), "Analysis cancelled");
    ASSERT_EQ (first.fractions.size(), 1u);
    EXPECT_EQ (first.fractions[0], 0.0);
    EXPECT_EQ (first.stages[0], "model");

    Reports later;
    // Relies on a call with five frames making at least 40 reports. With fewer, nothing would be
    // cancelled and both checks at the end would fail.
    later.cancelAt = 40;
    // Room for 64 entries is taken before counting starts. Otherwise the recorder's own vectors
    // would grow during the call and show up as bytes still held.
    later.fractions.reserve (64);
    later.stages.reserve (64);
    bool laterCancelled = false;
    {
        t2test::AllocationCounter counter;
        // Caught here instead of through errorOf, which would hand back an Error that is still
        // alive during the count. The exception is gone once the handler ends, before bytesHeld is
        // read.
        try
        {
            (void) model.infer (features.data(), 5, later.callback());
        }
        catch (const Error& error)
        {
            laterCancelled = error.code == ErrorCode::cancelled;
        }
        EXPECT_EQ (counter.bytesHeld(), 0) << "a cancelled call frees its scratch";
    }
    EXPECT_TRUE (laterCancelled);
    EXPECT_EQ (later.fractions.size(), 40u) << "no report after the one that cancelled";
}

TEST_F (GeneratedBeatModel, ReportsTheScheduleInOrder)
{
    const NativeBeatThisModel model;
    const std::uint64_t frames = 33;
    const auto features = normalFeatures (frames, 5);
    Reports reports;
    const auto logits = model.infer (features.data(), frames, reports.callback());
    ASSERT_EQ (logits.beat.size(), frames);

    // The expected list has 32 steps: 2 at the start, 3 blocks of 5, one at 0.45, 6 layers of 2,
    // and 2 at the end. Block b = 1 gives 0.18, 0.21, 0.23, 0.26 and 0.28; layer l = 5 gives 0.87
    // and 0.91.
    std::vector<double> expected { 0.0, 0.02 };
    for (int b = 0; b < 3; ++b)
    {
        const double base = 0.05 + 0.13 * b;
        for (const double offset : { 0.0, 0.03, 0.05, 0.08, 0.1 })
            expected.push_back (base + offset);
    }
    expected.push_back (0.45);
    for (int l = 0; l < 6; ++l)
    {
        expected.push_back (0.47 + 0.08 * l);
        expected.push_back (0.51 + 0.08 * l);
    }
    expected.push_back (0.99);
    expected.push_back (1.0);

    // A step may report the same fraction several times, so runs of equal neighbours shrink to one
    // entry. Only neighbours are merged: a fraction that came back later would add an entry and
    // break the size check.
    std::vector<double> collapsed;
    for (const double f : reports.fractions)
        if (collapsed.empty() || collapsed.back() != f)
            collapsed.push_back (f);
    ASSERT_EQ (collapsed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR (collapsed[i], expected[i], 1e-12) << "report group " << i;
    for (const auto& stage : reports.stages)
        ASSERT_EQ (stage, "model");

    // The number of stem reports is 32 * frames / 128 rounded up. For 33 frames that is 1056 / 128
    // = 8.25, hence 9; the 33rd frame forces the partial last one.
    const auto stemReports = std::count (reports.fractions.begin(), reports.fractions.end(), 0.02);
    EXPECT_EQ (stemReports, static_cast<long> ((32 * frames + 127) / 128));
}

// Calls inferBeatThis directly on bytes in memory, so neither the model cache nor its digest takes
// part and the weights can be altered freely.
TEST (BeatModelHead, ZeroHeadWeightsGiveTheBiasAndAnOverflowRaises)
{
    auto bytes = t2test::beat::generatedModelBytes();
    const auto& directory = se::bar::detail::final0Directory();
    // The pointer leads into bytes, which must not be resized while weight or bias is in use. The
    // name has to exist in the directory, since the search result is dereferenced directly.
    const auto find = [&] (const char* name)
    {
        const auto entry = std::find_if (directory.begin(), directory.end(), [&] (const auto& e) { return e.name == name; });
        return reinterpret_cast<float*> (bytes.data() + entry->offset);
    };
    float* weight = find ("task_heads.beat_downbeat_lin.weight");
    float* bias = find ("task_heads.beat_downbeat_lin.bias");
    std::fill (weight, weight + 512 * 2, 0.0f);
    bias[0] = 0.5f;
    bias[1] = -1.0f;
    se::bar::detail::validateFinal0Header (bytes);

    const std::uint64_t frames = 6;
    const auto features = normalFeatures (frames, 8);
    const auto logits = se::bar::detail::inferBeatThis (bytes, features.data(), frames, {}, &se::inference::kernels::linear);
    ASSERT_EQ (logits.beat.size(), frames);
    // With zero weights only the biases remain. The beat logit is the sum of both outputs, 0.5 +
    // (-1.0) = -0.5, while the downbeat logit is the second output alone, -1.0.
    for (std::uint64_t t = 0; t < frames; ++t)
    {
        EXPECT_EQ (logits.beat[t], -0.5f);
        EXPECT_EQ (logits.downbeat[t], -1.0f);
    }

    // Each bias is finite by itself, but 3e38 + 3e38 exceeds the largest float, about 3.4e38, so
    // the beat sum becomes infinite. The next call reads the new values because bias points into
    // bytes.
    bias[0] = 3e38f;
    bias[1] = 3e38f;
    const auto overflow = errorOf ([&]
    { (void) se::bar::detail::inferBeatThis (bytes, features.data(), frames, {}, &se::inference::kernels::linear); });
    EXPECT_EQ (overflow.code, ErrorCode::invalidModel);
    EXPECT_STREQ (overflow.what(), "Nonfinite model logits");
}

TEST_F (GeneratedBeatModel, TwoThreadsGetTheLogitsOfTheirCallsAlone)
{
    const NativeBeatThisModel model;
    const auto a = normalFeatures (32, 11), b = normalFeatures (32, 12);
    const auto aloneA = model.infer (a.data(), 32, {});
    const auto aloneB = model.infer (b.data(), 32, {});

    se::bar::Logits togetherA, togetherB;
    // Both threads share the one const model but write to separate Logits, which are read only
    // after both joins. Scratch shared between calls could mix their results, and the bitwise
    // comparison would show it.
    std::thread first ([&] { togetherA = model.infer (a.data(), 32, {}); });
    std::thread second ([&] { togetherB = model.infer (b.data(), 32, {}); });
    first.join();
    second.join();
    EXPECT_TRUE (sameBits (togetherA.beat, aloneA.beat));
    EXPECT_TRUE (sameBits (togetherA.downbeat, aloneA.downbeat));
    EXPECT_TRUE (sameBits (togetherB.beat, aloneB.beat));
    EXPECT_TRUE (sameBits (togetherB.downbeat, aloneB.downbeat));
    // Makes sure the two inputs really give different logits; otherwise swapped results would go
    // unnoticed.
    EXPECT_FALSE (sameBits (aloneA.beat, aloneB.beat));
}

TEST_F (GeneratedBeatModel, HoldsLessHeapThanItsBoundFor1500Frames)
{
    if (t2test::beat::sanitized)
        GTEST_SKIP() << "1500 frames take too long under the sanitizers";
    const NativeBeatThisModel model;
    const auto features = normalFeatures (1500, 13);
    std::int64_t peak = 0;
    {
        // Starts after the model and the features exist, so the peak covers what the call itself
        // takes, including the logits it returns.
        t2test::AllocationCounter counter;
        const auto logits = model.infer (features.data(), 1500, {});
        peak = counter.peakBytesHeld();
        ASSERT_EQ (logits.beat.size(), 1500u);
        for (std::size_t t = 0; t < 1500; ++t)
            ASSERT_TRUE (std::isfinite (logits.beat[t]) && std::isfinite (logits.downbeat[t]));
    }
    std::printf ("peak heap held by a 1500-frame call: %lld bytes (bound %llu)\n", static_cast<long long> (peak),
                 static_cast<unsigned long long> (NativeBeatThisModel::workingBytesUpperBound (1500)));
    RecordProperty ("peak_bytes", std::to_string (peak));
    // A peak of zero would also stay below the bound, so this first shows that the counter saw the
    // call's allocations.
    EXPECT_GT (peak, 0);
    EXPECT_LT (peak, static_cast<std::int64_t> (NativeBeatThisModel::workingBytesUpperBound (1500)));
}
