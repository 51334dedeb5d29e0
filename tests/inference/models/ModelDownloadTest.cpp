// Downloads from the loopback server into a cache folder: the ranged requests and their
// retries, the refusal of inexact answers, resuming, republishing and multi-part assembly.

#include "inference/models/ModelDownload.h"

#include "tests/inference/models/ModelServerFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace model_download_test
{

using namespace se::inference::models;
using namespace t2test::models;
namespace fs = std::filesystem;

namespace
{
// A missing file reads as an empty string, so comparing two contents proves little unless one side
// is known to exist.
std::string contentsOf (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    return std::string (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char> {});
}

ModelDescription singlePart (const std::string& name, std::uint64_t size, const std::string& digest)
{
    // The whole and its one part share name, size and digest, so the partial file is named after
    // the model, as in m.bin.part.
    return ModelDescription { name, size, digest, { Part { name, size, digest } } };
}

// The tests compare this exact text next to error code 4, so a change to the wording of the
// message fails them.
std::string rangeFailure (const std::string& name)
{
    return "Model cache: download failed or server returned an invalid byte range for " + name;
}

std::vector<std::string> rangesOf (const std::vector<LoggedRequest>& log)
{
    std::vector<std::string> ranges;
    // Log order is kept, so a comparison also checks the order in which the chunks were requested.
    for (const auto& request : log)
        ranges.push_back (request.range);
    return ranges;
}

// Each test gets its own server, answers folder and cache folder, so the log starts empty and no
// file is left over from another test.
class ModelDownload : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, which matters because urlOf and
    // options go through a server object that may not exist after an error.
    void SetUp() override { ASSERT_EQ (models.error(), "") << "the loopback server did not start"; }

    ModelServer models;
};
} // namespace

TEST_F (ModelDownload, FetchesEveryChunkWithAnExactRangeAndPublishesAReadOnlyVerifiedFile)
{
    const auto digest = models.serve ("m.bin", 10'000, 1);
    const Cache cache (models.options (4096));
    const auto path = ensureModel (cache, singlePart ("m.bin", 10'000, digest), {});

    EXPECT_EQ (path, (models.cacheFolder() / "m.bin").string());
    EXPECT_EQ (contentsOf (path), contentsOf (models.served ("m.bin")));
    // Range ends are inclusive. With 4096-byte chunks, 10,000 bytes split into 4096 + 4096 + 1808,
    // so the last range stops at 9999 and is not extended to a full chunk.
    EXPECT_EQ (rangesOf (models.log()), (std::vector<std::string> { "bytes=0-4095", "bytes=4096-8191", "bytes=8192-9999" }));
    for (const auto& request : models.log())
        EXPECT_EQ (request.path, "/models/m.bin");
    EXPECT_EQ (permissionsOf (path), 0444u);
    EXPECT_EQ (permissionsOf (path + ".lock"), 0600u);
    // The complete listing shows that the partial file and its meta are gone, while the empty lock
    // file stays.
    EXPECT_EQ (listing (models.cacheFolder()), (std::set<std::pair<std::string, std::uintmax_t>> { { "m.bin", 10'000 }, { "m.bin.lock", 0 } }));

    // A second ensure verifies the published file and asks for nothing.
    EXPECT_EQ (ensureModel (cache, singlePart ("m.bin", 10'000, digest), {}), path);
    EXPECT_EQ (models.log().size(), 3u);
}

TEST_F (ModelDownload, RetriesTransientAnswersTwiceWithGrowingWaitsAndGivesUpOnFinalOnes)
{
    struct Case
    {
        const char* what;
        std::uint64_t size;
        std::vector<std::string> script;
        bool succeeds;
        std::size_t requests;
    };
    // A 503 is worth another try and a 404 is not. A 200 with 10,000 bytes overruns the 4096-byte
    // chunk and is tried three times, while one with 3000 bytes fits and is refused at once.
    const Case cases[] = {
        { "503, 503, 206", 3000, { R"({"status": 503})", R"({"status": 503})", "{}" }, true, 3 },
        { "three 503s", 3000, { R"({"status": 503})" }, false, 3 },
        { "404", 3000, { R"({"status": 404})" }, false, 1 },
        { "a whole-file 200 longer than the chunk", 10'000, { R"({"status": 200})" }, false, 3 },
        { "a whole-file 200 that fits in the chunk", 3000, { R"({"status": 200})" }, false, 1 },
    };
    std::uint32_t seed = 10;
    for (const auto& c : cases)
    {
        // A new name for each case keeps a model or partial file of an earlier case from
        // influencing the next.
        const std::string name = "retry-" + std::to_string (seed) + ".bin";
        const auto digest = models.serve (name, c.size, seed++);
        models.script (name, c.script);
        // The log covers the whole test, so the requests of this case are those after the count
        // taken here.
        const auto before = models.log().size();
        const Cache cache (models.options (4096));
        const auto failure = failureOf ([&] { (void) ensureModel (cache, singlePart (name, c.size, digest), {}); });
        const auto log = models.log();
        const std::vector<LoggedRequest> mine (log.begin() + static_cast<std::ptrdiff_t> (before), log.end());
        if (c.succeeds)
            EXPECT_EQ (failure.first, -1) << c.what << ": " << failure.second;
        else
            EXPECT_EQ (failure, std::make_pair (4, rangeFailure (name))) << c.what;
        ASSERT_EQ (mine.size(), c.requests) << c.what;
        // A retry asks for the same range again: 3000 bytes give min(3000, 4096) - 1 and so
        // bytes=0-2999, and 10,000 bytes give bytes=0-4095.
        for (const auto& request : mine)
            EXPECT_EQ (request.range, "bytes=0-" + std::to_string (std::min<std::uint64_t> (c.size, 4096) - 1)) << c.what;
        // The waits between the attempts are at least 250 ms and 500 ms.
        if (mine.size() == 3)
        {
            // The bounds sit 5 ms under the nominal waits, which leaves room for small
            // inaccuracies in the logged times.
            EXPECT_GE (mine[1].time - mine[0].time, 0.245) << c.what;
            EXPECT_GE (mine[2].time - mine[1].time, 0.495) << c.what;
        }
    }
}

TEST_F (ModelDownload, RefusesAnswersThatAreNotExactlyTheRangeAskedFor)
{
    // 10,000 bytes in one chunk of 16 KiB: the expected range text is "bytes 0-9999/10000".
    struct Case
    {
        const char* what;
        std::string script;
        bool accepted;
    };
    // The header name may come in any letter case, but its value must match character for
    // character: a second space or a capital B is enough for a refusal.
    const Case cases[] = {
        { "a gzip content encoding", R"({"encoding": "gzip"})", false },
        { "an identity content encoding", R"({"encoding": "identity"})", true },
        { "the total of another file", R"({"range": "bytes 0-9999/20000"})", false },
        { "a shifted range", R"({"range": "bytes 1-10000/10000"})", false },
        { "different spacing", R"({"range": "bytes  0-9999/10000"})", false },
        { "another letter case in the value", R"({"range": "Bytes 0-9999/10000"})", false },
        { "no range at all", R"({"rangeName": "X-Not-A-Range"})", false },
        { "a short body", R"({"short": 1})", false },
        { "the header name in mixed case", R"({"rangeName": "CoNtEnT-rAnGe"})", true },
        { "the header name in lower case", R"({"rangeName": "content-range"})", true },
    };
    std::uint32_t seed = 40;
    for (const auto& c : cases)
    {
        const std::string name = "exact-" + std::to_string (seed) + ".bin";
        const auto digest = models.serve (name, 10'000, seed++);
        models.script (name, { c.script });
        const auto before = models.log().size();
        // The chunk is larger than the file, so one request covers it and the scripted answer
        // decides the whole outcome.
        const Cache cache (models.options (16'384));
        const auto failure = failureOf ([&] { (void) ensureModel (cache, singlePart (name, 10'000, digest), {}); });
        if (c.accepted)
            EXPECT_EQ (failure.first, -1) << c.what << ": " << failure.second;
        else
            EXPECT_EQ (failure, std::make_pair (4, rangeFailure (name))) << c.what;
        // A single request even for a refusal shows that these inexact answers are final and are
        // not retried like a 503.
        EXPECT_EQ (models.log().size() - before, 1u) << c.what;
        EXPECT_EQ (fs::exists (models.cacheFolder() / name), c.accepted) << c.what;
    }
}

TEST_F (ModelDownload, ResumesAPartialFileAtItsLastWholeChunkAfterCuttingItThere)
{
    // The largest chunks over a file of almost four of them. The sanitizer builds scale every
    // length down 64 times (chunks of 320 KiB): the same cut, resume and verification, without
    // hashing 81 MB under instrumentation.
#ifdef T2_SANITIZED
    constexpr std::uint64_t scale = 64;
#else
    constexpr std::uint64_t scale = 1;
#endif
    constexpr std::uint64_t chunk = maximumChunkSize / scale;
    constexpr std::uint64_t size = 81'006'464 / scale;
    // A division with a remainder would shift the chunk borders, so both must be exact: 81,006,464
    // / 64 is 1,265,726.
    static_assert (chunk * scale == maximumChunkSize && size * scale == 81'006'464);
    const auto digest = models.serve ("big.bin", size, 7);
    const Cache cache (models.options (chunk));
    const auto partial = models.cacheFolder() / "big.bin.part";
    // The first 45,000,000 bytes (scaled) already arrived, the last 3,056,960 of them past the
    // second chunk; they are spoiled so that a resume that kept them would not verify.
    {
        // Two chunks of 20,971,520 bytes end at 41,943,040, which is where the resume has to cut
        // this file at full scale.
        auto bytes = contentsOf (models.served ("big.bin")).substr (0, 45'000'000 / scale);
        // Inverting a byte always changes it, so any kept stretch of 4096 bytes would break the
        // digest. The step shrinks with the scale, so both kinds of build spoil 747 bytes.
        for (std::size_t i = 2 * chunk; i < bytes.size(); i += 4096 / scale)
            bytes[i] = static_cast<char> (~bytes[i]);
        writeFile (partial, bytes);
    }
    // Without a matching meta the download would restart at zero and take four requests instead of
    // two.
    writeFile (partial.string() + ".meta", partialMetaText (cache, Part { "big.bin", size, digest }));

    const auto path = ensureModel (cache, singlePart ("big.bin", size, digest), {});
    const auto range = [] (std::uint64_t first, std::uint64_t last) { return "bytes=" + std::to_string (first) + "-" + std::to_string (last); };
    // The first two chunks are not asked for again. The third is fetched whole, including the
    // bytes that had already arrived.
    EXPECT_EQ (rangesOf (models.log()), (std::vector<std::string> { range (2 * chunk, 3 * chunk - 1), range (3 * chunk, size - 1) }));
    if constexpr (scale == 1)
    {
        // Literal numbers check the ranges independently of chunk and size, and they hold only at
        // full scale.
        EXPECT_EQ (rangesOf (models.log()), (std::vector<std::string> { "bytes=41943040-62914559", "bytes=62914560-81006463" }));
    }
    EXPECT_EQ (sha256sumOf (path), digest);
    EXPECT_FALSE (fs::exists (partial));
    EXPECT_FALSE (fs::exists (partial.string() + ".meta"));
}

TEST_F (ModelDownload, RestartsFromZeroWhenTheMetaDiffersOrThePartialFileIsTooLong)
{
    const auto digest = models.serve ("m.bin", 10'000, 3);
    const Cache cache (models.options (4096));
    const auto partial = models.cacheFolder() / "m.bin.part";
    const auto meta = partialMetaText (cache, Part { "m.bin", 10'000, digest });
    // The lambdas run later, inside the loop, and capture by reference, so the locals they use
    // must outlive this array.
    const std::pair<const char*, std::function<void()>> cases[] = {
        { "a meta that ends in a line feed", [&] {
             // Two whole chunks of right bytes could be resumed at 8192 under a matching meta, so
             // a first request at 0 has to come from the meta.
             writeFile (partial, contentsOf (models.served ("m.bin")).substr (0, 8192));
             writeFile (partial.string() + ".meta", meta + "\n");
         } },
        { "a meta of another chunk size", [&] {
             writeFile (partial, contentsOf (models.served ("m.bin")).substr (0, 8192));
             // The digest, the part size and the chunk size stand on a line each, with 8192 where
             // this cache uses 4096.
             writeFile (partial.string() + ".meta", digest + "\n10000\n8192");
         } },
        { "a partial file longer than the part", [&] {
             // This makes 10,004 bytes for a part of 10,000 under a matching meta, so the length
             // alone forces the restart.
             writeFile (partial, contentsOf (models.served ("m.bin")) + "tail");
             writeFile (partial.string() + ".meta", meta);
         } },
    };
    for (const auto& [what, prepare] : cases)
    {
        // The model published by the previous case would verify, and no request would follow. In
        // the first case there is nothing to remove, which is no error.
        fs::remove (models.cacheFolder() / "m.bin");
        prepare();
        const auto before = models.log().size();
        const auto path = ensureModel (cache, singlePart ("m.bin", 10'000, digest), {});
        const auto log = models.log();
        // The test stops here if no request was made, because log[before] would then lie past the
        // end.
        ASSERT_GT (log.size(), before) << what;
        EXPECT_EQ (log[before].range, "bytes=0-4095") << what;
        EXPECT_EQ (log.size() - before, 3u) << what;
        EXPECT_EQ (sha256sumOf (path), digest) << what;
    }
}

TEST_F (ModelDownload, PublishesACompleteVerifiedPartialFileWithoutARequest)
{
    const auto digest = models.serve ("m.bin", 10'000, 4);
    const Cache cache (models.options (4096));
    const auto partial = models.cacheFolder() / "m.bin.part";
    // The partial file already has its full 10,000 bytes, so no range is left to ask for; what
    // remains is to check the digest and publish it read-only.
    writeFile (partial, contentsOf (models.served ("m.bin")));
    writeFile (partial.string() + ".meta", partialMetaText (cache, Part { "m.bin", 10'000, digest }));

    const auto path = ensureModel (cache, singlePart ("m.bin", 10'000, digest), {});
    EXPECT_TRUE (models.log().empty());
    EXPECT_EQ (sha256sumOf (path), digest);
    EXPECT_EQ (permissionsOf (path), 0444u);
    EXPECT_FALSE (fs::exists (partial));
    EXPECT_FALSE (fs::exists (partial.string() + ".meta"));
}

TEST_F (ModelDownload, DownloadsACorruptedPublishedModelAgainAndRenamesItOverTheOldOne)
{
    const auto digest = models.serve ("m.bin", 10'000, 5);
    const Cache cache (models.options (4096));
    const auto path = ensureModel (cache, singlePart ("m.bin", 10'000, digest), {});
    // The published file has mode 0444, so the owner needs the write bit back before the stream
    // can open it for writing.
    fs::permissions (path, fs::perms::owner_write, fs::perm_options::add);
    {
        // Opening for both input and output does not truncate, so the size stays 10,000 and the
        // damage shows only in the digest.
        std::fstream file (path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp (5000);
        // XOR with a nonzero value always yields a different byte.
        file.put ('\x5a' ^ contentsOf (models.served ("m.bin"))[5000]);
    }
    ASSERT_NE (sha256sumOf (path), digest);

    EXPECT_EQ (ensureModel (cache, singlePart ("m.bin", 10'000, digest), {}), path);
    // Three requests belong to the first download and three to the second, so the good chunks of
    // the spoiled file were not reused.
    EXPECT_EQ (models.log().size(), 6u);
    EXPECT_EQ (sha256sumOf (path), digest);
    EXPECT_EQ (permissionsOf (path), 0444u);
}

TEST_F (ModelDownload, ReplacesASymbolicLinkInPlaceOfTheModelAndLeavesItsTargetAlone)
{
    const auto digest = models.serve ("m.bin", 10'000, 6);
    const Cache cache (models.options (4096));
    // The link points at a file with the right bytes, which still never counts as the model.
    const auto elsewhere = models.cacheFolder() / "elsewhere";
    fs::create_directory (elsewhere);
    const auto target = elsewhere / "real.bin";
    writeFile (target, contentsOf (models.served ("m.bin")));
    fs::create_symlink (target, models.cacheFolder() / "m.bin");

    const auto path = ensureModel (cache, singlePart ("m.bin", 10'000, digest), {});
    EXPECT_EQ (models.log().size(), 3u);
    EXPECT_FALSE (fs::is_symlink (path));
    EXPECT_EQ (sha256sumOf (path), digest);
    EXPECT_EQ (contentsOf (target), contentsOf (models.served ("m.bin")));
    // A permission change that followed the link would have taken the owner's write bit from the
    // target.
    EXPECT_EQ (permissionsOf (target) & 0200u, 0200u);
}

TEST_F (ModelDownload, RefusesAPartialPathThatIsNoRegularFile)
{
    const auto digest = models.serve ("m.bin", 10'000, 8);
    const Cache cache (models.options (4096));
    // The meta matches, so the refusal comes from the directory at the partial path.
    writeFile (models.cacheFolder() / "m.bin.part.meta", partialMetaText (cache, Part { "m.bin", 10'000, digest }));
    fs::create_directory (models.cacheFolder() / "m.bin.part");
    EXPECT_EQ (failureOf ([&] { (void) ensureModel (cache, singlePart ("m.bin", 10'000, digest), {}); }),
               std::make_pair (4, std::string ("Model cache: partial file is not a regular file")));
    EXPECT_TRUE (models.log().empty());
}

TEST_F (ModelDownload, AssemblesAMultiPartModelAndRemovesItsParts)
{
    ModelDescription description { "multi.bin", 0, "", {} };
    std::string whole;
    // 5000 bytes need two chunks, 4096 fill one exactly, 1 is the smallest nonempty part and 3000
    // stay below a chunk.
    const std::uint64_t sizes[] = { 5000, 4096, 1, 3000 };
    for (int i = 0; i < 4; ++i)
    {
        const auto name = "multi-part" + std::to_string (i);
        const auto digest = models.serve (name, sizes[i], 100u + static_cast<std::uint32_t> (i));
        description.parts.push_back (Part { name, sizes[i], digest });
        // The parts are joined in list order, so the expected bytes must grow in the same order;
        // the size ends at 12,097.
        whole += contentsOf (models.served (name));
        description.size += sizes[i];
    }
    // The joined file is written only so that sha256sum can hash it; no part carries this name.
    writeFile (models.served ("multi-whole"), whole);
    description.sha256 = sha256sumOf (models.served ("multi-whole"));

    const Cache cache (models.options (4096));
    const auto path = ensureModel (cache, description, {});
    EXPECT_EQ (contentsOf (path), whole);
    EXPECT_EQ (permissionsOf (path), 0444u);
    EXPECT_EQ (models.log().size(), 2u + 1u + 1u + 1u);
    EXPECT_EQ (listing (models.cacheFolder()),
               (std::set<std::pair<std::string, std::uintmax_t>> { { "multi.bin", whole.size() }, { "multi.bin.lock", 0 } }));
}

TEST_F (ModelDownload, ACorruptedPartFailsItsDigestAndEmptiesItsPartialFile)
{
    ModelDescription description { "multi.bin", 0, std::string (64, '0'), {} };
    for (int i = 0; i < 4; ++i)
    {
        const auto name = "piece" + std::to_string (i);
        const auto digest = models.serve (name, 3000, 200u + static_cast<std::uint32_t> (i));
        description.parts.push_back (Part { name, 3000, digest });
        description.size += 3000;
    }
    // The corrupt answer gets past the range checks, so the failure shows up as a digest mismatch
    // and not as a range failure.
    models.script ("piece2", { R"({"corrupt": true})" });
    const Cache cache (models.options (4096));
    EXPECT_EQ (failureOf ([&] { (void) ensureModel (cache, description, {}); }),
               std::make_pair (4, std::string ("Model cache: SHA-256 mismatch for piece2")));
    const auto partial = models.cacheFolder() / "piece2.part";
    ASSERT_TRUE (fs::exists (partial));
    // With the file emptied, the next attempt has no bad bytes to resume after and starts this
    // part at zero.
    EXPECT_EQ (fs::file_size (partial), 0u);
    EXPECT_TRUE (fs::exists (partial.string() + ".meta"));
    // The parts before it stay published for the next attempt.
    EXPECT_TRUE (fs::exists (models.cacheFolder() / "piece0"));
    EXPECT_TRUE (fs::exists (models.cacheFolder() / "piece1"));
}

// This is a plain TEST without the fixture, so no loopback server runs and the default functions
// are called directly.
TEST (ModelDownloadAddress, WithNoServerConfiguredTheDefaultFetchAnswersAtOnceWithoutAConnection)
{
    EXPECT_EQ (defaultModelUrl (Part { "m.bin", 1, std::string (64, 'a') }), "");
    const auto response = defaultRangeFetch ("", 0, 99, {});
    // Zero is no HTTP status, so a caller can tell this result from a server's answer.
    EXPECT_EQ (response.status, 0);
    EXPECT_EQ (response.error, "No model download server is configured");
    EXPECT_TRUE (response.body.empty());
}

TEST (ModelDownloadAddress, FindsHeadersInAnyLetterCaseInTheMapsOrder)
{
    Response response;
    response.headers = { { "Content-Range", "bytes 0-1/2" }, { "X-Other", "1" } };
    EXPECT_EQ (findHeader (response, "content-range"), "bytes 0-1/2");
    // An absent header gives an empty string and no error.
    EXPECT_EQ (findHeader (response, "content-encoding"), "");
    response.headers = { { "CONTENT-ENCODING", "gzip" } };
    EXPECT_EQ (findHeader (response, "content-encoding"), "gzip");
}

} // namespace model_download_test
