#include "runtime/text/Base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace base64_test
{

TEST (EncodeBase64, TestVectorsOfRfc4648)
{
    // RFC 4648, section 10, and the short inputs of every padding length.
    const std::vector<std::pair<std::string, std::string>> vectors {
        { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" }, { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" }, { "a", "YQ==" }, { "ab", "YWI=" }, { "abc", "YWJj" },
        { std::string ("\0\0\0", 3), "AAAA" }, { "\xFF\xFF\xFF", "////" }, { "\xFB\xEF\xBE", "++++" },
    };
    for (const auto& [input, expected] : vectors)
        EXPECT_EQ (okvp::encodeBase64 (input), expected) << input;
}

TEST (EncodeBase64, OutputLengthIsFourCharactersPerStartedGroup)
{
    std::string input;
    for (std::size_t length = 0; length < 64; ++length)
    {
        EXPECT_EQ (okvp::encodeBase64 (input).size(), (length + 2) / 3 * 4);
        input.push_back (static_cast<char> (length * 37));
    }
}

TEST (EncodeBase64, RefusesInputsWhoseOutputWouldPassASigned32BitCount)
{
    // The length is checked before any byte is read, so a small buffer stands in for a huge one.
    const char byte = 0;
    try
    {
        (void) okvp::encodeBase64 (&byte, okvp::base64InputLimit);
        FAIL() << "no length error";
    }
    catch (const std::length_error& e)
    {
        EXPECT_STREQ (e.what(), "Base64 input is too large");
    }
    EXPECT_EQ (okvp::base64InputLimit, 1'610'612'732u);
    EXPECT_LE ((okvp::base64InputLimit - 1 + 2) / 3 * 4, 0x7FFFFFFFu);
}

} // namespace base64_test
