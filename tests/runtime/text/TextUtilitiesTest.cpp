/*
 * Checks the text functions byte by byte: decoding text of unknown encoding to UTF-8, decoding and
 * appending single code points, classifying white space and truncating to a number of characters.
 * Most of it is tables of inputs and expected results, chosen at the edges of the valid ranges.
 * The single code point decoder and the encoder are also checked against each other over the whole
 * Unicode range. Results with unprintable bytes are compared or reported as hex, so that a failure
 * shows which byte differs.
 */
#include "runtime/text/TextUtilities.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace text_utilities_test
{

using namespace std::string_literals;

namespace
{
// Builds a string from byte values, including zeros; a plain literal converted to std::string
// would end at its first NUL.
std::string bytes (std::initializer_list<int> values)
{
    std::string s;
    for (const int v : values)
        s.push_back (static_cast<char> (v));
    return s;
}

std::string hex (const std::string& s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that a byte such as 0xE9 gives the digits E and 9; as a
    // negative char it would index outside the table.
    for (const unsigned char c : s)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

struct DecodeCase
{
    const char* what;
    std::string input;
    std::string expected;
};

// Names the case in test listings (the default would print the object's raw bytes).
void PrintTo (const DecodeCase& c, std::ostream* os)
{
    // Characters other than letters and digits become underscores, so "single NUL" is listed as
    // single_NUL. The cast is needed because isalnum is undefined for negative values.
    for (const char ch : std::string (c.what))
        *os << (std::isalnum (static_cast<unsigned char> (ch)) ? ch : '_');
}

class DecodeTextToUtf8 : public testing::TestWithParam<DecodeCase> {};
} // namespace

TEST_P (DecodeTextToUtf8, GivesTheExpectedUtf8)
{
    const auto& c = GetParam();
    // Both sides go through hex so that a mismatch can be read even where the bytes do not print.
    EXPECT_EQ (hex (okvp::decodeTextToUtf8 (c.input)), hex (c.expected)) << c.what;
}

// The cases follow the order of the choice. A lone byte is its own code point, so 0x80 gives
// U+0080, yet within longer text that is not UTF-8 it is the Windows-1252 euro sign. One bad byte
// changes the reading of the whole text: C3 A9 FF yields three characters, not an e-acute and a
// remainder. In UTF-16LE, 3D D8 00 DE is the pair D83D DE00, or 0x10000 + (0x3D << 10) + 0x200 =
// U+1F600. Unpaired surrogates are kept as three bytes each.
INSTANTIATE_TEST_SUITE_P (
    Cases, DecodeTextToUtf8,
    testing::Values (
        DecodeCase { "empty", "", "" },
        DecodeCase { "single NUL", bytes ({ 0x00 }), "" },
        DecodeCase { "single ASCII byte", "A", "A" },
        DecodeCase { "single high byte is its own code point", bytes ({ 0xE9 }), "\xC3\xA9" },
        DecodeCase { "single 0x80 is U+0080, not the euro sign", bytes ({ 0x80 }), "\xC2\x80" },
        DecodeCase { "UTF-8 mark dropped, text ends at NUL", bytes ({ 0xEF, 0xBB, 0xBF, 0x41, 0x00, 0x42 }), "A" },
        DecodeCase { "only a UTF-8 mark", bytes ({ 0xEF, 0xBB, 0xBF }), "" },
        DecodeCase { "two bytes of a mark are Windows-1252", bytes ({ 0xEF, 0xBB }), "\xC3\xAF\xC2\xBB" },
        DecodeCase { "valid UTF-8 unchanged", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80" },
        DecodeCase { "Windows-1252 text", bytes ({ 0x63, 0x61, 0x66, 0xE9 }), "caf\xC3\xA9" },
        DecodeCase { "euro and an unassigned byte", bytes ({ 0x41, 0x80, 0x81 }), "A\xE2\x82\xAC\x07" },
        DecodeCase { "all five unassigned bytes give BEL", bytes ({ 0x81, 0x8D, 0x8F, 0x90, 0x9D }), "\x07\x07\x07\x07\x07" },
        DecodeCase { "invalid after valid UTF-8 turns the whole text", "\xC3\xA9\xFF", "\xC3\x83\xC2\xA9\xC3\xBF" },
        DecodeCase { "valid text before the NUL wins over bytes after it", bytes ({ 0x41, 0x00, 0xFF }), "A" },
        DecodeCase { "overlong form is not UTF-8", bytes ({ 0xC0, 0x80 }), "\xC3\x80\xE2\x82\xAC" },
        DecodeCase { "UTF-16LE with a surrogate pair", bytes ({ 0xFF, 0xFE, 0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE }), "A\xF0\x9F\x98\x80" },
        DecodeCase { "UTF-16BE ends at a zero unit", bytes ({ 0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42 }), "A" },
        DecodeCase { "UTF-16 mark alone", bytes ({ 0xFF, 0xFE }), "" },
        DecodeCase { "UTF-16 trailing odd byte ignored", bytes ({ 0xFF, 0xFE, 0x41, 0x00, 0x42 }), "A" },
        DecodeCase { "UTF-16 high surrogate without its pair in the data", bytes ({ 0xFF, 0xFE, 0x3D, 0xD8 }), "\xED\xA0\xBD" },
        DecodeCase { "UTF-16 lone low surrogate", bytes ({ 0xFE, 0xFF, 0xDC, 0x00, 0x00, 0x41 }), "\xED\xB0\x80" "A" },
        DecodeCase { "UTF-16 high surrogate before a non-surrogate", bytes ({ 0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00 }), "\xED\xA0\xBD" "A" }));

TEST (DecodeUtf8CodePoint, ValidAndInvalidSequences)
{
    struct Case
    {
        std::string input;
        std::size_t position;
        bool valid;
        std::uint32_t codePoint;
        std::size_t length;
    };
    // An invalid sequence reports its first byte as the code point and length 1, so a caller can
    // step over one byte and go on. At or past the end the code point is 0, still with length 1.
    // Valid rows sit on the limits of each length: U+0080 is the first two-byte value, U+0800 the
    // first of three bytes and U+10FFFF the last of four. As a worked value, E2 82 AC gives (2 <<
    // 12) + (2 << 6) + 0x2C = 0x20AC.
    const std::vector<Case> cases {
        { "\x7F", 0, true, 0x7F, 1 },
        { "\xE2\x82\xAC", 0, true, 0x20AC, 3 },
        { "\xF0\x9F\x98\x80", 0, true, 0x1F600, 4 },
        { "\xF4\x8F\xBF\xBF", 0, true, 0x10FFFF, 4 },
        { "\xEF\xBF\xBF", 0, true, 0xFFFF, 3 },
        { "\xC2\x80", 0, true, 0x80, 2 },
        { "\xE0\xA0\x80", 0, true, 0x800, 3 },
        { "ab\xC3\xA9", 2, true, 0xE9, 2 },
        { "\xC0\x80", 0, false, 0xC0, 1 },         // overlong
        { "\xC1\xBF", 0, false, 0xC1, 1 },         // overlong
        { "\xE0\x9F\xBF", 0, false, 0xE0, 1 },     // overlong three-byte form
        { "\xF0\x8F\xBF\xBF", 0, false, 0xF0, 1 }, // overlong four-byte form
        { "\xED\xA0\x80", 0, false, 0xED, 1 },     // surrogate
        { "\xF4\x90\x80\x80", 0, false, 0xF4, 1 }, // above U+10FFFF
        { "\xF8\x88\x80\x80\x80", 0, false, 0xF8, 1 },
        { "\x80", 0, false, 0x80, 1 },             // stray continuation byte
        { "\xE2\x82", 0, false, 0xE2, 1 },         // truncated
        { "\xE2\x41\xAC", 0, false, 0xE2, 1 },     // not a continuation byte
        { "a", 1, false, 0, 1 },                   // at the end
        { "a", 7, false, 0, 1 },                   // beyond the end
    };
    for (const auto& c : cases)
    {
        const auto r = okvp::decodeUtf8CodePoint (c.input.data(), c.input.size(), c.position);
        EXPECT_EQ (r.valid, c.valid) << hex (c.input);
        EXPECT_EQ (r.codePoint, c.codePoint) << hex (c.input);
        EXPECT_EQ (r.length, c.length) << hex (c.input);
    }
}

TEST (AppendUtf8, RoundTripsEveryScalarValueThroughTheDecoder)
{
    // Every code point's encoding must decode to itself with the length the encoder chose,
    // and the length must be the shortest form: 1 byte below 0x80, 2 below 0x800, 3 up to 0xFFFF.
    std::string text;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp)
    {
        // Surrogates are left out because the two functions differ on them: appendUtf8 writes D800
        // as ED A0 80, which the decoder refuses.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        // appendUtf8 adds to the string, so the previous encoding has to go first.
        text.clear();
        okvp::appendUtf8 (text, cp);
        const std::size_t expectedLength = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp <= 0xFFFF ? 3 : 4;
        // Assertions end the test at the first mismatch; with over a million values, expectations
        // could flood the output.
        ASSERT_EQ (text.size(), expectedLength) << cp;
        const auto r = okvp::decodeUtf8CodePoint (text.data(), text.size(), 0);
        ASSERT_TRUE (r.valid) << cp;
        ASSERT_EQ (r.codePoint, cp);
        ASSERT_EQ (r.length, expectedLength);
    }
}

TEST (AppendUtf8, WritesASurrogateAsThreeBytes)
{
    // The leading x shows that existing text is kept in front of the new bytes.
    std::string text = "x";
    okvp::appendUtf8 (text, 0xD800);
    EXPECT_EQ (text, "x\xED\xA0\x80");
}

TEST (IsUnicodeWhitespace, MatchesTheWhiteSpaceProperty)
{
    const std::vector<std::uint32_t> spaces { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    // Many of these are direct neighbours of a space, such as 0x84 and 0x86 around 0x85, or 0x200B
    // after 0x200A, to catch a range that is one too wide.
    const std::vector<std::uint32_t> others { 0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1,
                                              0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 0x10FFFF };
    for (const auto c : spaces)
        EXPECT_TRUE (okvp::isUnicodeWhitespace (c)) << std::hex << c;
    for (const auto c : others)
        EXPECT_FALSE (okvp::isUnicodeWhitespace (c)) << std::hex << c;
}

TEST (TruncateUtf8, CopiesWholeCharactersAndDropsTheRest)
{
    struct Case
    {
        std::string input;
        std::uint64_t count;
        std::string expected;
    };
    // The count is in characters that are kept, not in bytes. Tab, line feed and carriage return
    // are dropped without using it up: "a<tab>bc" with 2 gives "ab", not "a". Broken bytes are not
    // counted either, so E2 82 before "a" and an e-acute still leaves room for both. Delete (0x7F)
    // stays. A count beyond the end simply gives all that is left. Literals are split where the
    // next letter would be read as part of a hex escape.
    const std::vector<Case> cases {
        { "a\tbc", 2, "ab" },
        { "ab\xE2", 10, "ab" },
        { "abc", 0, "" },
        { "", 3, "" },
        { "a\nb\rc\x7F", 100, "abc\x7F" },
        { "\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC" },
        { "\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80" },
        { "\xC0\x80" "a", 5, "a" },         // overlong lead dropped, then the lone continuation byte
        { "\xE0\x9F\xBF" "a", 5, "a" },     // overlong three-byte form
        { "\xED\xA0\x80" "x", 5, "x" },     // surrogate
        { "\xED\x9F\xBF", 5, "\xED\x9F\xBF" }, // U+D7FF is allowed
        { "\xF0\x8F\xBF\xBF" "y", 5, "y" }, // overlong four-byte form
        { "\xF4\x90\x80\x80" "y", 5, "y" }, // above U+10FFFF
        { "\xF4\x8F\xBF\xBF", 5, "\xF4\x8F\xBF\xBF" },
        { "\xF5\x80\x80\x80" "z", 5, "z" },
        { "\xE2\x82" "a\xC3\xA9", 2, "a\xC3\xA9" }, // truncated sequence before valid text
    };
    for (const auto& c : cases)
        EXPECT_EQ (hex (okvp::truncateUtf8 (c.input, c.count)), hex (c.expected)) << hex (c.input) << "count " << c.count;
}

} // namespace text_utilities_test
