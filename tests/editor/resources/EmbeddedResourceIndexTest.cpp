/*
 * Checks the web files built into the program, first through the real table and then through small
 * tables made for the purpose. The real entries are compared with an exact list of paths and, for
 * some, with the bytes of the source files under web/, so the tests must run in the directory that
 * holds it. The made-up tables go to an index through a callback that counts its calls, which
 * shows when the index is built. A failed build must leave nothing behind and be tried again,
 * while a successful one is kept and shared by all threads.
 */
#include "editor/resources/EmbeddedResourceIndex.h"
#include "editor/resources/EmbeddedResources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace embedded_resource_index_test
{

namespace
{
// A file that can't be opened gives an empty string, so a caller should check for that before
// comparing.
std::string fileText (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Gives 0 when the call returns normally. Only std::system_error is turned into a code; any other
// exception passes through and fails the test.
int errorCodeOf (auto&& call)
{
    try
    {
        call();
        return 0;
    }
    catch (const std::system_error& e)
    {
        return e.code().value();
    }
}
} // namespace

TEST (EmbeddedResourceIndex, EmbedsExactlyThePagesFortyOneFiles)
{
    const std::set<std::string> expected {
        "common/Parameters.json", "common/css/style.css", "common/fonts/Poppins/OFL.txt",
        "common/fonts/Poppins/Poppins-Bold.ttf", "common/fonts/Poppins/Poppins-Light.ttf",
        "common/fonts/Poppins/Poppins-Regular.ttf", "common/fonts/Poppins/Poppins-SemiBold.ttf",
        "common/img/TORQALogo.png", "common/img/OrvaneLogoWhite.svg", "common/img/natural_white.svg",
        "common/img/resize-right.svg", "common/img/trash.svg", "dist/assets/MaterialStudio.css",
        "dist/assets/MaterialStudio.js", "dist/assets/Poppins-Bold.ttf", "dist/assets/Poppins-Light.ttf",
        "dist/assets/Poppins-Regular.ttf", "dist/assets/Poppins-SemiBold.ttf", "dist/assets/SharedSystems.js",
        "dist/assets/WebGLRenderer.js", "dist/assets/WebGPURenderer.js", "dist/assets/black-base-color.png",
        "dist/assets/black-normal.png", "dist/assets/black-roughness.png", "dist/assets/browserAll.js",
        "dist/assets/colorToUniform.js", "dist/assets/index.css", "dist/assets/index.js",
        "dist/assets/ink-base-color.png", "dist/assets/ink-normal.png", "dist/assets/ink-roughness.png",
        "dist/assets/rubber-base-color.png", "dist/assets/rubber-normal.png", "dist/assets/rubber-roughness.png",
        "dist/assets/silver-base-color.png", "dist/assets/silver-normal.png", "dist/assets/silver-roughness.png",
        "dist/assets/webworkerAll.js", "dist/index.html", "dist/licenses.html", "img/Tessel2Logo.svg",
    };
    // Checks the list itself: a path written twice above would vanish in the set and leave fewer
    // than 41.
    ASSERT_EQ (expected.size(), 41u);
    std::set<std::string> embedded;
    for (const auto& asset : semacro::webAssetTable())
    {
        embedded.insert (asset.path);
        EXPECT_GT (asset.size, 0u) << asset.path;
    }
    EXPECT_EQ (embedded, expected);
    // The set hides repeated paths, so the table's own size is compared as well.
    EXPECT_EQ (semacro::webAssetTable().size(), 41u);
}

TEST (EmbeddedResourceIndex, SlashRunsAreFoldedButCaseIsKept)
{
    const auto expected = fileText ("web/common/css/style.css");
    ASSERT_FALSE (expected.empty());
    // Leading, doubled and trailing slashes must all lead to the same entry as the plain path.
    for (const char* path : { "/common//css///style.css/", "/common//css///style.css", "common/css/style.css" })
    {
        const auto found = semacro::lookupEmbeddedResource (path);
        EXPECT_EQ (std::string (found.data, found.size), expected) << path;
    }
    // Same slashes as the first spelling, with only the capital C different, so the failure is due
    // to case alone.
    EXPECT_EQ (errorCodeOf ([] { (void) semacro::lookupEmbeddedResource ("/Common//css///style.css/"); }), ENOENT);
}

TEST (EmbeddedResourceIndex, TheTwoBoldFacesAreSeparateEntriesWithEqualBytes)
{
    const auto a = semacro::lookupEmbeddedResource ("dist/assets/Poppins-Bold.ttf");
    const auto b = semacro::lookupEmbeddedResource ("common/fonts/Poppins/Poppins-Bold.ttf");
    // Different addresses with equal contents: the font is stored once per path, not shared.
    EXPECT_NE (a.data, b.data);
    EXPECT_EQ (std::string (a.data, a.size), std::string (b.data, b.size));
}

TEST (EmbeddedResourceIndex, FindingTheEntryDocumentCopiesItsGeneratedSize)
{
    const auto copy = semacro::findEmbeddedResource ("dist/index.html");
    EXPECT_EQ (copy.size(), std::filesystem::file_size ("web/dist/index.html"));
    // The copy must have the size of the entry in the table, with no terminating zero added.
    EXPECT_EQ (copy.size(), semacro::lookupEmbeddedResource ("dist/index.html").size);
    EXPECT_EQ (std::string (copy.begin(), copy.end()), fileText ("web/dist/index.html"));
}

TEST (EmbeddedResourceIndex, ADuplicatePathFailsAndALaterCallTriesAgain)
{
    static const char bytes[] = "abc";
    // Each entry is one byte of "abc", so the address tells which entry was found. The third
    // repeats the path of the first. The table is changed later in the test, and the index sees
    // that because the callback returns a reference.
    static std::vector<semacro::EmbeddedAsset> table {
        { bytes, 1, "a", "Tessel2Binaries" },
        { bytes + 1, 1, "b", "Tessel2Binaries" },
        { bytes + 2, 1, "a", "Tessel2Binaries" },
    };
    int builds = 0;
    semacro::detail::EmbeddedResourceIndex index ([&]() -> const std::vector<semacro::EmbeddedAsset>& {
        ++builds;
        return table;
    });

    std::string text;
    try
    {
        index.ensure();
    }
    catch (const std::system_error& e)
    {
        EXPECT_EQ (e.code().value(), EEXIST);
        text = e.what();
    }
    // True only if the text begins with "a", the repeated path. If ensure had not thrown, the text
    // would be empty and this would fail too.
    EXPECT_EQ (text.rfind ("a", 0), 0u) << text;
    // Nothing of the failed build is kept: "b" was inserted before the failure.
    EXPECT_EQ (errorCodeOf ([&] { (void) index.lookup ("b"); }), EEXIST);
    // The lookup of "b" ran the build a second time instead of using what the first had inserted.
    EXPECT_EQ (builds, 2);

    // Removes the second "a", so the third build succeeds on the same index object.
    table.pop_back();
    EXPECT_EQ (errorCodeOf ([&] { index.ensure(); }), 0);
    EXPECT_EQ (builds, 3);
    EXPECT_EQ (index.lookup ("/b/").data, bytes + 1);
    EXPECT_EQ (errorCodeOf ([&] { (void) index.lookup ("c"); }), ENOENT);
    // Once a build has succeeded, neither lookups, even one that finds nothing, nor ensure call
    // the callback again.
    index.ensure();
    EXPECT_EQ (builds, 3);
}

TEST (EmbeddedResourceIndex, ConcurrentFirstCallersBuildOnce)
{
    static const std::vector<semacro::EmbeddedAsset> table {
        { "x", 1, "common/x", "Tessel2Binaries" },
        { "y", 1, "common/y", "Tessel2Binaries" },
    };
    // Atomic because the callback runs on whichever thread builds the index, and a faulty index
    // could run it on several.
    std::atomic<int> builds { 0 };
    semacro::detail::EmbeddedResourceIndex index ([&]() -> const std::vector<semacro::EmbeddedAsset>& {
        builds.fetch_add (1);
        return table;
    });
    // Holds the threads back until all are started, so their first lookups come close together and
    // compete for the build.
    std::atomic<bool> go { false };
    std::atomic<int> found { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back ([&, i] {
            while (! go.load())
                std::this_thread::yield();
            // Even threads ask for one path and odd ones for the other with doubled slashes. An
            // exception leaving a thread would end the whole program.
            const auto resource = index.lookup (i % 2 == 0 ? "common/x" : "//common//y");
            if (resource.size == 1 && *resource.data == (i % 2 == 0 ? 'x' : 'y'))
                found.fetch_add (1);
        });
    go.store (true);
    for (auto& thread : threads)
        thread.join();
    // One build must serve all eight threads, and each must have found its own byte.
    EXPECT_EQ (builds.load(), 1);
    EXPECT_EQ (found.load(), 8);
}

} // namespace embedded_resource_index_test
