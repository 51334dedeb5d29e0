/*
 * Compares the compiled-in table of web files with the files under web/ and checks what lookups do
 * with slashes, case and absent paths. Expected bytes are read through relative paths, so the
 * program must run from the folder that holds web/. A lookup that fails throws, and lookupError
 * turns that exception into a code and a text the cases can compare.
 */
#include "editor/resources/EmbeddedResources.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace embedded_resources_test
{

namespace
{
std::string fileText (const char* path)
{
    // Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty string,
    // not an error.
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** The error code and text a lookup raises, or 0 when it finds the path. */
std::pair<int, std::string> lookupError (std::string_view path)
{
    try
    {
        (void) semacro::lookupEmbeddedResource (path);
        return { 0, {} };
    }
    catch (const std::system_error& e)
    {
        return { e.code().value(), e.what() };
    }
}
} // namespace

TEST (EmbeddedResources, TheTableHoldsThePagesFilesInPathOrder)
{
    const auto& table = semacro::webAssetTable();
    ASSERT_FALSE (table.empty());
    // The strict comparison also rules out two entries with the same path.
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT (table[i - 1].path, table[i].path);
    for (const auto& asset : table)
    {
        EXPECT_EQ (asset.resourceNamespace, "Tessel2Binaries");
        EXPECT_NE (asset.path.front(), '/');
        // The terminator lies one past the counted bytes, so size does not include it.
        EXPECT_EQ (asset.data[asset.size], '\0');
        EXPECT_EQ (std::string (asset.data, asset.size), fileText (("web/" + asset.path).c_str())) << asset.path;
    }
}

TEST (EmbeddedResources, PathsAreNormalisedOnlyInTheirSlashes)
{
    const auto expected = fileText ("web/common/Parameters.json");
    // Without this check an unreadable file would make the expected text empty and hide the cause.
    ASSERT_FALSE (expected.empty());
    for (const char* path : { "common/Parameters.json", "/common//Parameters.json/", "///common///Parameters.json//" })
    {
        const auto found = semacro::lookupEmbeddedResource (path);
        EXPECT_EQ (std::string (found.data, found.size), expected) << path;
    }

    const std::pair<const char*, const char*> missing[] {
        { "Common/Parameters.json", "Common/Parameters.json" },
        { "", "" },
        { "/", "" },
        { "///", "" },
        { "./common/Parameters.json", "./common/Parameters.json" },
        { "common/../common/Parameters.json", "common/../common/Parameters.json" },
    };
    for (const auto& [path, normalised] : missing)
    {
        const auto [code, text] = lookupError (path);
        EXPECT_EQ (code, ENOENT) << path;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test.
        EXPECT_EQ (text.rfind (normalised, 0), 0u) << "the text starts with the normalised path: " << text;
    }
}

TEST (EmbeddedResources, FindingCopiesExactlyTheBytes)
{
    const auto copy = semacro::findEmbeddedResource ("common/Parameters.json");
    EXPECT_EQ (std::string (copy.begin(), copy.end()), fileText ("web/common/Parameters.json"));
    EXPECT_TRUE (semacro::findEmbeddedResource ("no/such/file").empty());
}

} // namespace embedded_resources_test
