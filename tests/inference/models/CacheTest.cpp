// The model table's rules, the cache options and the choice of the cache folder.

#include "inference/Error.h"
#include "inference/models/Cache.h"
#include "inference/models/ModelDownload.h"
#include "inference/models/Warmup.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace cache_test
{

using namespace se::inference::models;
using se::inference::Error;
using se::inference::ErrorCode;

namespace
{
// The digests have the only form the rules below accept: 64 lowercase hexadecimal characters. They
// differ from each other, so a case can tell a model's digest from that of a part.
const std::string digestA (64, 'a');
const std::string digestB (64, 'b');
const std::string digestC (64, 'c');

/** Runs the action and answers the Error's code and text ("" when nothing was thrown). */
std::pair<int, std::string> failureOf (const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const Error& error)
    {
        // The code becomes a plain int, so one pair comparison checks code and text together.
        return { static_cast<int> (error.code), error.what() };
    }
    // No case below expects the code -1, so it marks success. Only Error is caught above, and an
    // exception of another type leaves this helper and fails the test.
    return { -1, "" };
}

// Sets the folder and the chunk size and leaves the callables as Options has them. An Error from
// the Cache constructor passes through to the caller, which the chunk size test relies on.
Cache cacheIn (const std::string& folder, std::uint64_t chunk = maximumChunkSize)
{
    Options options;
    options.directory = folder;
    options.chunkSize = chunk;
    return Cache (options);
}
} // namespace

TEST (ModelCache, AcceptsChunkSizesFromOneByteTo20MiB)
{
    // 20'971'520 is 20 * 1024 * 1024. Each accepted limit is paired with the nearest refused
    // value: 0 beside 1, and 20'971'521 beside 20'971'520.
    const std::pair<std::uint64_t, bool> cases[] = { { 0, false }, { 1, true }, { 20'971'520, true }, { 20'971'521, false } };
    for (const auto& [chunk, valid] : cases)
    {
        // Constructing the cache is enough to trigger the check, so the result is dropped.
        const auto failure = failureOf ([&] { (void) cacheIn ("/tmp/unused-model-cache", chunk); });
        if (valid)
            EXPECT_EQ (failure.first, -1) << chunk;
        else
            EXPECT_EQ (failure, std::make_pair (4, std::string ("Model cache: invalid chunk size"))) << chunk;
    }
}

TEST (ModelCache, InstallsTheDefaultCallablesAndKeepsARelativeFolderUnchanged)
{
    // A Cache given its folder directly takes a relative one, while the same kind of path in
    // SE_MODEL_CACHE_DIR is refused in the last test.
    const auto cache = cacheIn ("relative/models");
    EXPECT_EQ (cache.options().directory, "relative/models");
    // cacheIn sets neither callable, so a usable one here has to be a default.
    EXPECT_TRUE (cache.options().url);
    EXPECT_TRUE (cache.options().fetch);
}

TEST (ModelCache, ValidatesDescriptionsInTheRulesOrder)
{
    const auto cache = cacheIn ("/cache");
    // Builds a single-file model, whose one part must repeat the model's name, size and digest. A
    // bad value therefore sits in both places, and the expected text shows which check speaks
    // first: an empty digest gives "invalid model hash", not "invalid model part".
    const auto single = [] (std::string name, std::uint64_t size, std::string digest) {
        return ModelDescription { name, size, digest, { Part { name, size, digest } } };
    };
    struct Case
    {
        const char* what;
        ModelDescription description;
        const char* error; // nullptr: valid
    };
    // Part sizes must add up to the model's 10 bytes. With 6, 6 and 1 the sum is already 12 at the
    // second part, which counts as an invalid part; 4 and 5 reach only 9, which is a size
    // mismatch. The name "m.bin" is required for the part of a single-file model but refused for a
    // part of a model with several.
    const Case cases[] = {
        { "a valid single part", single ("m.bin", 10, digestA), nullptr },
        { "a valid multi-part model", { "m.bin", 10, digestA, { { "p1", 4, digestB }, { "p2", 6, digestC } } }, nullptr },
        { "an empty name", single ("", 10, digestA), "invalid model description" },
        { "a name of one dot", single (".", 10, digestA), "invalid model description" },
        { "a name of two dots", single ("..", 10, digestA), "invalid model description" },
        { "a capital letter in the name", single ("Model.bin", 10, digestA), "invalid model description" },
        { "a path separator in the name", single ("a/b", 10, digestA), "invalid model description" },
        { "size 0", { "m.bin", 0, digestA, { { "m.bin", 0, digestA } } }, "invalid model description" },
        { "no parts", { "m.bin", 10, digestA, {} }, "invalid model description" },
        { "an empty digest", single ("m.bin", 10, ""), "invalid model hash" },
        { "a capital hexadecimal digest", single ("m.bin", 10, std::string (64, 'A')), "invalid model hash" },
        { "a short digest", single ("m.bin", 10, std::string (63, 'a')), "invalid model hash" },
        { "a capital hexadecimal part digest", { "m.bin", 10, digestA, { { "p1", 10, std::string (64, 'F') } } }, "invalid model part" },
        { "a part of size 0", { "m.bin", 10, digestA, { { "p1", 0, digestB }, { "p2", 10, digestC } } }, "invalid model part" },
        { "a part with a bad name", { "m.bin", 10, digestA, { { "p/1", 10, digestB } } }, "invalid model part" },
        { "parts that overflow", { "m.bin", 10, digestA, { { "p1", 6, digestB }, { "p2", 6, digestC }, { "p3", 1, digestC } } }, "invalid model part" },
        { "parts that fall short", { "m.bin", 10, digestA, { { "p1", 4, digestB }, { "p2", 5, digestC } } }, "model size mismatch" },
        { "a part named like a multi-part model", { "m.bin", 10, digestA, { { "m.bin", 4, digestB }, { "p2", 6, digestC } } }, "invalid model part" },
        { "duplicate parts", { "m.bin", 10, digestA, { { "p1", 4, digestB }, { "p1", 6, digestC } } }, "duplicate model part" },
        { "a single part of another name", { "m.bin", 10, digestA, { { "other.bin", 10, digestA } } }, "single-file model mismatch" },
        { "a single part of another digest", { "m.bin", 10, digestA, { { "m.bin", 10, digestB } } }, "single-file model mismatch" },
    };
    for (const auto& c : cases)
    {
        // Declared inside the loop, so the path of an earlier valid case cannot make a later one
        // pass.
        std::string path;
        const auto failure = failureOf ([&] { path = validateModelDescription (cache, c.description); });
        if (c.error == nullptr)
        {
            EXPECT_EQ (failure.first, -1) << c.what << ": " << failure.second;
            // A valid description yields the place of the finished file: the cache folder, a slash
            // and the model's name.
            EXPECT_EQ (path, "/cache/m.bin") << c.what;
        }
        else
        {
            EXPECT_EQ (failure, std::make_pair (4, "Model cache: " + std::string (c.error))) << c.what;
        }
    }
}

TEST (ModelCache, TheTableHoldsTheBeatModelWithTheBuildsDigestAndEmptyReserves)
{
    const auto& beat = modelTable()[0].get();
    EXPECT_EQ (beat.name, "beatthis-final0-f32-v1.bin");
    EXPECT_EQ (beat.size, 81'006'464u);
    ASSERT_EQ (beat.parts.size(), 1u);
    // The beat model is a single file, so its part has to agree with it in all three values, or
    // validation would report a single-file mismatch. Only the agreement of the digests is checked
    // here, not their value.
    EXPECT_EQ (beat.parts[0].name, beat.name);
    EXPECT_EQ (beat.parts[0].size, beat.size);
    EXPECT_EQ (beat.parts[0].sha256, beat.sha256);
    const auto cache = cacheIn ("/cache");
    // Slots 1 to 3 are reserves. Validation must refuse them with the text that an empty name,
    // size 0 or a missing part list gives, so a reserve cannot pass as a model.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ (failureOf ([&] { (void) validateModelDescription (cache, modelTable()[static_cast<std::size_t> (i)].get()); }),
                   std::make_pair (4, std::string ("Model cache: invalid model description")));
}

TEST (ModelCache, ThePartialMetaTextHasThreeLinesWithoutAFinalLineFeed)
{
    const auto cache = cacheIn ("/cache");
    // The lines are the part's digest, its size and the cache's chunk size, here the default of
    // cacheIn. The numbers are plain decimal digits without separators.
    EXPECT_EQ (partialMetaText (cache, Part { "m.bin", 81'006'464, digestA }), digestA + "\n81006464\n20971520");
}

TEST (ModelCacheFolder, AnEmptyVariableSelectsTheMakersModelsFolderInTheUsersDataFolder)
{
    ::setenv ("SE_MODEL_CACHE_DIR", "", 1);
    // The folder tests do not restore the environment, so each one sets or clears the variables it
    // depends on.
    const auto data = t2test::testHome() / "data-home";
    ::setenv ("XDG_DATA_HOME", data.c_str(), 1);
    EXPECT_EQ (defaultModelDirectory(), (data / "Orvane" / "Models").string());
    ::unsetenv ("SE_MODEL_CACHE_DIR");
    // With the variable removed the answer must be the same as with an empty one.
    EXPECT_EQ (defaultModelDirectory(), (data / "Orvane" / "Models").string());
}

TEST (ModelCacheFolder, AnAbsoluteVariableIsUsedUnchanged)
{
    ::setenv ("SE_MODEL_CACHE_DIR", "/some/where/../models/", 1);
    // The text is compared exactly: neither the ".." nor the final slash may be tidied away.
    EXPECT_EQ (defaultModelDirectory(), "/some/where/../models/");
}

TEST (ModelCacheFolder, WithNoHomeTheDataFolderCannotBeFound)
{
    ::unsetenv ("SE_MODEL_CACHE_DIR");
    ::unsetenv ("XDG_DATA_HOME");
    ::setenv ("HOME", "", 1);
    // Both variables that could name a folder are removed first and HOME is empty, so the lookup
    // has nothing left in the environment to use.
    const auto failure = failureOf ([] { (void) defaultModelDirectory(); });
    // The password database may still know a home; only without one is there nothing to join.
    if (failure.first != -1)
        EXPECT_EQ (failure, std::make_pair (4, std::string ("Cannot find application data")));
    else
        EXPECT_FALSE (defaultModelDirectory().starts_with ("Orvane"));
}

TEST (ModelCacheFolder, ARelativeVariableFailsEveryUseOfTheDefaultCacheAndCreatesNothing)
{
    const auto before = t2test::testHome();
    ::setenv ("SE_MODEL_CACHE_DIR", "models/cache", 1);
    // One expected value serves all the calls below, because each entry point has to report the
    // same folder error.
    const auto expected = std::make_pair (4, std::string ("SE_MODEL_CACHE_DIR must be absolute"));
    EXPECT_EQ (failureOf ([] { (void) defaultModelDirectory(); }), expected);
    EXPECT_EQ (failureOf ([] { (void) defaultCache(); }), expected);
    EXPECT_EQ (failureOf ([] { (void) ensure (Model::beatThis, {}); }), expected);
    // The broken cache is reported before the value is looked at.
    EXPECT_EQ (failureOf ([] { (void) ensure (static_cast<Model> (4), {}); }), expected);
    EXPECT_EQ (failureOf ([] { (void) mapModel (Model::beatThis); }), expected);
    // A relative folder would be created below the current directory, so that is where both checks
    // look.
    EXPECT_FALSE (std::filesystem::exists ("models"));
    EXPECT_FALSE (std::filesystem::exists (std::filesystem::current_path() / "models" / "cache"));

    // A corrected environment is honoured by the next call.
    ::setenv ("SE_MODEL_CACHE_DIR", (t2test::testHome() / "fixed").c_str(), 1);
    // The failed calls above must not leave a broken default cache behind, so this check has to
    // come after them.
    EXPECT_EQ (defaultCache().options().directory, (t2test::testHome() / "fixed").string());
}

} // namespace cache_test
