/*
 * Pins the exact text that Json::toString produces for a Value and, in several tests, feeds that
 * text back to Json::parse to see whether the value survives. Most of the checks are tables that
 * pair a value with its expected text, and SCOPED_TRACE names the row when one fails. The tests
 * share no variables, and the one that changes the process-wide C locale restores it before it
 * ends.
 */
#include "runtime/json/Json.h"
#include "tests/runtime/json/JsonPrinting.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace json_writer_test
{

using namespace Miro;
using Json::Array;
using Json::Object;
using Json::Value;

TEST (JsonWriter, WritesCompactAndIndentedText)
{
    // The last row gives its keys as b, a and expects a, b, so the text does not follow the order
    // of the initializer. Empty containers stay on one line even inside an indented parent.
    const struct
    {
        Value value;
        std::string compact;
        std::string indented; // at indent 2
    } cases[] = {
        { Value(), "null", "null" },
        { true, "true", "true" },
        { false, "false", "false" },
        { 0, "0", "0" },
        { -42, "-42", "-42" },
        { std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "-9223372036854775808" },
        { "text", "\"text\"", "\"text\"" },
        { Array {}, "[]", "[]" },
        { Object {}, "{}", "{}" },
        { Array { 1, Array { 2, 3 }, Object {} }, "[1,[2,3],{}]", "[\n  1,\n  [\n    2,\n    3\n  ],\n  {}\n]" },
        { Object { { "b", Array {} }, { "a", Object { { "x", nullptr } } } },
          R"({"a":{"x":null},"b":[]})",
          "{\n  \"a\": {\n    \"x\": null\n  },\n  \"b\": []\n}" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.compact);
        EXPECT_EQ (Json::toString (c.value), c.compact);
        // Zero and negative indents select the same compact form as leaving the argument out.
        EXPECT_EQ (Json::toString (c.value, 0), c.compact);
        EXPECT_EQ (Json::toString (c.value, -3), c.compact);
        EXPECT_EQ (Json::toString (c.value, 2), c.indented);
    }
}

TEST (JsonWriter, IndentsByTheGivenCountAndWritesEmptyContainersShort)
{
    // Depth multiplies the indent: the elements of "list" sit two levels down, so they get 8
    // spaces at indent 4 and 2 spaces at indent 1.
    const Value value = Object { { "list", Array { 1, Array {} } }, { "empty", Object {} } };
    EXPECT_EQ (Json::toString (value, 4),
               "{\n    \"empty\": {},\n    \"list\": [\n        1,\n        []\n    ]\n}");
    EXPECT_EQ (Json::toString (value, 1), "{\n \"empty\": {},\n \"list\": [\n  1,\n  []\n ]\n}");
    EXPECT_EQ (Json::toString (Array {}, 4), "[]");
    EXPECT_EQ (Json::toString (Object {}, 4), "{}");
}

TEST (JsonWriter, WritesDoublesWithTheFewestDigitsThatReadBack)
{
    // Integral doubles that fit a signed 64-bit integer are written without point or exponent, so
    // 3.0 gives 3 and -0.0 loses its sign. NaN and the infinities have no JSON number form and
    // become null.
    const struct
    {
        double value;
        const char* text;
    } cases[] = {
        { 0.1, "0.1" },
        { 1.0 / 3.0, "0.3333333333333333" },              // 16 digits
        { 0.1 + 0.2, "0.30000000000000004" },             // 17 digits
        { 2.5, "2.5" },
        { -1.5e-7, "-1.5e-07" },
        { 1e20, "1e+20" },                                // integral but outside the 64-bit range
        { 9223372036854775808.0, "9.223372036854776e+18" }, // 2^63
        { -9223372036854775808.0, "-9223372036854775808" }, // -2^63 is in range
        { 3.0, "3" },
        { -0.0, "0" },
        { 1e15, "1000000000000000" },
        { std::numeric_limits<double>::max(), "1.7976931348623157e+308" },
        { std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (Json::toString (c.value), c.text);
        // Rows written as null hold no number to read back, so they are skipped. The row for -0.0
        // passes because 0.0 and -0.0 compare equal.
        if (std::isfinite (c.value))
        {
            EXPECT_EQ (Json::parse (c.text).asDouble(), c.value);
        }
    }
}

TEST (JsonWriter, UsesADotWhateverTheLocale)
{
    // A locale with a decimal comma, when the machine has one; the C locale otherwise.
    const std::string previous = std::setlocale (LC_ALL, nullptr);
    // A failed setlocale returns null and leaves the current locale alone, so names that are not
    // installed can be tried in turn.
    for (const char* name : { "de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8" })
        if (std::setlocale (LC_ALL, name) != nullptr)
            break;
    EXPECT_EQ (Json::toString (Array { 0.25, 1.5e-7 }), "[0.25,1.5e-07]");
    EXPECT_EQ (Json::parse ("0.25").asDouble(), 0.25);
    // The earlier name was copied into a std::string because later setlocale calls may overwrite
    // the buffer that the query returned.
    std::setlocale (LC_ALL, previous.c_str());
}

TEST (JsonWriter, EscapesOnlyQuotesBackslashesAndControlBytes)
{
    // The NUL row uses the count constructor because a plain literal would end at the NUL. The
    // last literal is split because \x takes every hex digit that follows, so an unsplit \x0bb
    // would be one escape.
    const struct
    {
        std::string bytes;
        std::string text;
    } cases[] = {
        { "\"\\", R"("\"\\")" },
        { "\b\t\n\f\r", R"("\b\t\n\f\r")" },
        { "\x01", R"("\u0001")" },
        { "\x1f", R"("\u001f")" },
        { std::string (1, '\0'), R"("\u0000")" },
        { "/\x7f\xe9\xc3\xa9", "\"/\x7f\xe9\xc3\xa9\"" }, // "/", DEL and bytes above 0x7F unchanged
        { "a\x0b" "b", R"("a\u000bb")" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (Json::toString (c.bytes), c.text);
        EXPECT_EQ (Json::parse (c.text), Value (c.bytes));
    }
}

TEST (JsonWriter, ListsMembersInByteOrderOfTheKeys)
{
    // Read in one order, written in byte order: unsigned bytes, a prefix before its extensions.
    const auto value = Json::parse (R"({"b":1,"\u00e9":2,"ab":3,"a":4,"B":5,"":6,"a\u0000":7})");
    // B is 0x42 and a is 0x61, so B comes first; "a" followed by NUL precedes "ab" because 0 is
    // below 0x62. The two UTF-8 bytes C3 A9 come last only when compared as unsigned values, since
    // as signed chars they would be negative and lead B.
    EXPECT_EQ (Json::toString (value), "{\"\":6,\"B\":5,\"a\":4,\"a\\u0000\":7,\"ab\":3,\"b\":1,\"\xc3\xa9\":2}");
}

TEST (JsonWriter, DoublesAndIntegersRoundTripThroughText)
{
    // 1.0 reads as a double, is written as 1, and that reads as an integer.
    const auto one = Json::parse ("1.0");
    // The spelling decides the kind here, not the value: 1.0 is integral and still reads as a
    // double.
    ASSERT_TRUE (one.isDouble());
    EXPECT_EQ (Json::toString (one), "1");
    EXPECT_TRUE (Json::parse (Json::toString (one)).isInteger());

    // 2^63 reads as a double and keeps its value through text.
    const auto big = Json::parse ("9223372036854775808");
    EXPECT_EQ (Json::toString (big), "9.223372036854776e+18");
    EXPECT_EQ (Json::parse (Json::toString (big)), big);
}

} // namespace json_writer_test
