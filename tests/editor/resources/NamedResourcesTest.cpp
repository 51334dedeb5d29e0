/*
 * Checks the store of named binary resources from three sides: its lists of identifiers and file
 * names, the bytes it returns compared with the source files, and its refusal of names that merely
 * hash alike. The last case goes through the process-wide holder, which is asked by file name and
 * must hand back the store's own pointers. The source files are opened by relative path, so the
 * working directory matters.
 */
#include "editor/resources/BinaryData.h"
#include "editor/resources/NamedResourceLookup.h"
#include "runtime/core/GlobalBinaryDataHolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace named_resources_test
{

namespace
{
std::string fileText (const char* path)
{
    // A path that does not open gives an empty string, which the caller has to rule out before
    // comparing.
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// The hashes, worked out by hand in Python: h = 31 h + c over the bytes, modulo 2^32.
static_assert (semacro::detail::namedResourceHash ("phone_wav") == 3266302107u);
static_assert (semacro::detail::namedResourceHash ("aicjpmww_json") == 3266302107u);
// The two endings weigh the same: 'a','v' gives 97 * 31 + 118 = 3125 and 'b','W' gives 98 * 31 +
// 87 = 3125. A lookup must therefore compare the text after the hash.
static_assert (semacro::detail::namedResourceHash ("phone_wbW") == 3266302107u);
static_assert (semacro::detail::namedResourceHash ("") == 0u);
} // namespace

TEST (NamedResources, ListsTheThreeResourcesWithTheirFileNames)
{
    // Fatal on a mismatch, because the loop below indexes three entries.
    ASSERT_EQ (BinaryData::namedResourceListSize, 3);
    const char* const identifiers[] { "licenses_txt", "NS10NEWShort_wav", "phone_wav" };
    const char* const files[] { "licenses.txt", "NS10NEWShort.wav", "phone.wav" };
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_STREQ (BinaryData::namedResourceList[i], identifiers[i]);
        EXPECT_STREQ (BinaryData::originalFilenames[i], files[i]);
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (identifiers[i]), files[i]);
    }
    // This lookup takes identifiers, so a file name with its dot finds nothing.
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("NS10NEWShort.wav"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("phone_wbW"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename (""), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename (nullptr), nullptr);
}

TEST (NamedResources, HoldTheSourceFilesBytesFollowedByANul)
{
    const std::pair<const char*, const char*> resources[] {
        { "licenses_txt", "editor/resources/licenses.txt" },
        { "NS10NEWShort_wav", "processor/resources/monitor/NS10NEWShort.wav" },
        { "phone_wav", "processor/resources/monitor/phone.wav" },
    };
    for (const auto& [identifier, path] : resources)
    {
        const auto expected = fileText (path);
        ASSERT_FALSE (expected.empty()) << path;
        // A starting value no resource can have shows whether the call wrote the size.
        int size = -1;
        const char* data = BinaryData::getNamedResource (identifier, size);
        ASSERT_NE (data, nullptr) << identifier;
        EXPECT_EQ (size, static_cast<int> (std::filesystem::file_size (path)));
        EXPECT_EQ (std::string (data, static_cast<std::size_t> (size)), expected) << identifier;
        EXPECT_EQ (data[size], '\0');
    }
    int size = 0;
    // These compare addresses: the lookup returns the stored array itself, not a copy.
    EXPECT_EQ (BinaryData::getNamedResource ("phone_wav", size), BinaryData::phone_wav);
    EXPECT_EQ (size, BinaryData::phone_wavSize);
    EXPECT_EQ (BinaryData::getNamedResource ("licenses_txt", size), BinaryData::licenses_txt);
    EXPECT_EQ (size, BinaryData::licenses_txtSize);
}

TEST (NamedResources, OnlyTheExactIdentifierFindsAResource)
{
    // "phone_wbW" and "aicjpmww_json" share the hash of "phone_wav"; a page-chosen name of the
    // "<name>_json" form must never reach the impulse response.
    for (const char* identifier : { "phone.wav", "", static_cast<const char*> (nullptr), "phone_wbW", "aicjpmww_json",
                                    "Phone_wav", "phone_wav ", "licenses" })
    {
        // The size starts at a wrong value, so a refusal has to reset it to 0 and not just return
        // null.
        int size = 123;
        EXPECT_EQ (BinaryData::getNamedResource (identifier, size), nullptr) << (identifier ? identifier : "null");
        EXPECT_EQ (size, 0);
    }
}

TEST (NamedResources, TheProcessWideLookupForwardsToTheStore)
{
    auto* holder = core::GlobalBinaryDataHolder::getInstance();
    ASSERT_NE (holder, nullptr);
    int size = 0;
    EXPECT_EQ (holder->getNamedResource ("phone.wav", size), BinaryData::phone_wav);
    EXPECT_EQ (size, BinaryData::phone_wavSize);
    EXPECT_EQ (holder->getNamedResource ("NS10NEWShort.wav", size), BinaryData::NS10NEWShort_wav);
    EXPECT_EQ (size, BinaryData::NS10NEWShort_wavSize);
    size = 5;
    // Written with an underscore for its dot, this name has the same hash as "phone_wav", so it
    // tests the exact comparison through the holder too.
    EXPECT_EQ (holder->getNamedResource ("aicjpmww.json", size), nullptr);
    EXPECT_EQ (size, 0);
}

} // namespace named_resources_test
