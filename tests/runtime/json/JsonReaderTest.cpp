#include "runtime/json/Json.h"
#include "tests/runtime/json/JsonPrinting.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace json_reader_test
{

using namespace Miro;
using Json::Array;
using Json::Object;
using Json::Value;

namespace
{
struct AcceptCase
{
    std::string text;
    Value expected;
};

struct ErrorCase
{
    std::string text;
    std::size_t position;
    std::string detail;
};

std::string nested (int depth, const std::string& open, const std::string& close, const std::string& inner = "")
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}
} // namespace

TEST (JsonReader, ReadsTheDialect)
{
    const AcceptCase cases[] = {
        // Literals and white space: exactly space, tab, line feed and carriage return.
        { "null", Value() },
        { "true", true },
        { "false", false },
        { " \t\n\r1 \t\n\r", 1 },

        // Integers that fit 64 bits stay integers; others and every fraction or exponent are doubles.
        { "0", 0 },
        { "-0", 0 },
        { "9223372036854775807", std::numeric_limits<std::int64_t>::max() },
        { "-9223372036854775808", std::numeric_limits<std::int64_t>::min() },
        { "9223372036854775808", 9223372036854775808.0 },
        { "-9223372036854775809", -9223372036854775809.0 },
        { "1.0", 1.0 },
        { "1e2", 100.0 },
        { "1E+2", 100.0 },
        { "25e-2", 0.25 },
        { "0e-999", 0.0 },
        { "4.9e-324", 4.9406564584124654e-324 }, // subnormal results are accepted
        { "1.7976931348623157e308", std::numeric_limits<double>::max() },

        // Strings: escapes decoded, everything else byte for byte without an encoding check.
        { R"("a\"b\\c\/d")", "a\"b\\c/d" },
        { R"("\b\f\n\r\t")", "\b\f\n\r\t" },
        { R"("\u0041\u00e9\u20AC\uD83D\uDE00")", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" },
        { R"("\u0000")", std::string (1, '\0') },
        { "\"\x01\n\x7f\xff\xc3\"", "\x01\n\x7f\xff\xc3" },
        { "\"\"", "" },

        // Containers.
        { "[]", Array {} },
        { "[ ]", Array {} },
        { "{ }", Object {} },
        { R"([1, [2, 3], {}])", Array { 1, Array { 2, 3 }, Object {} } },
        { R"({"b": 1, "a": [true, null]})", Object { { "a", Array { true, nullptr } }, { "b", 1 } } },

        // The first occurrence of a key wins.
        { R"({"a": 1, "a": 2})", Object { { "a", 1 } } },
        { R"({"a": 1, "b": 2, "a": {"x": 3}})", Object { { "a", 1 }, { "b", 2 } } },

        // Comments wherever white space may stand.
        { "// leading\n3", 3 },
        { "3 // to the end", 3 },
        { "3 // line\r", 3 },
        { "/* a */ [1, /* , */ 2 /**/] /* b */", Array { 1, 2 } },
        { "/*/ */1", 1 }, // the star of the opening pair does not close the comment
        { "/***/1", 1 },
        { R"({ /*k*/ "a" /*c*/ : /*v*/ 1 /*e*/ })", Object { { "a", 1 } } },
        { "[1//x\n,2]", Array { 1, 2 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        Value parsed;
        ASSERT_NO_THROW (parsed = Json::parse (c.text));
        EXPECT_EQ (parsed, c.expected) << Json::toString (parsed);
    }
}

TEST (JsonReader, KeepsTheSignOfNegativeZeroDoubles)
{
    const auto value = Json::parse ("-0.0");
    ASSERT_TRUE (value.isDouble());
    EXPECT_TRUE (std::signbit (value.asDouble()));
}

TEST (JsonReader, ReportsEveryErrorWithItsPosition)
{
    const ErrorCase cases[] = {
        // End of input and comments.
        { "", 0, "unexpected end of input" },
        { "  /* c */ // d", 14, "unexpected end of input" },
        { "/* abc", 0, "unterminated block comment" },
        { "1 /*/", 2, "unterminated block comment" },
        { "/", 0, "unexpected character '/'" },
        { "1 /x", 2, "unexpected character '/'" },

        // Values.
        { "x", 0, "unexpected character 'x'" },
        { "[1,]", 3, "unexpected character ']'" },
        { "tru", 0, "expected 'false'" },
        { "t", 0, "expected 'false'" },
        { "[fals]", 1, "expected 'false'" },
        { "nul", 0, "expected 'null'" },
        { "True", 0, "unexpected character 'T'" },
        { "  {} x", 5, "unexpected trailing content" },
        { "truex", 4, "unexpected trailing content" },
        { "[truex]", 5, "expected ']' but got 'x'" },
        { "01", 1, "unexpected trailing content" },

        // Numbers.
        { "-", 1, "unexpected end of number" },
        { "-a", 1, "invalid number" },
        { "-.5", 1, "invalid number" },
        { "1.", 2, "expected digit after decimal point" },
        { "1.e5", 2, "expected digit after decimal point" },
        { "1e", 2, "expected digit in exponent" },
        { "1e+", 3, "expected digit in exponent" },
        { "[1E-x]", 4, "expected digit in exponent" },
        { "1e400", 5, "failed to parse number" },
        { "-1e400", 6, "failed to parse number" },
        { "[1e-400]", 7, "failed to parse number" },
        { "2.4703282292062327e-324", 23, "failed to parse number" }, // rounds to zero

        // Strings.
        { "\"abc", 4, "expected '\"' but reached end of input" },
        { "\"ab\\\"", 5, "expected '\"' but reached end of input" },
        { "\"\\", 2, "unexpected end of string escape" },
        { "\"\\x\"", 3, "invalid escape character 'x'" },
        { "\"\\U0041\"", 3, "invalid escape character 'U'" },
        { "\"\\u12\"", 3, "unexpected end of unicode escape" },
        { "\"\\u12G4\"", 7, "invalid unicode escape" },
        { "\"\\uD83Dx\"", 7, "expected a low surrogate escape after a high surrogate" },
        { "\"\\uD83D\"", 7, "expected a low surrogate escape after a high surrogate" },
        { "\"\\uD83D\\u0041\"", 13, "expected a low surrogate after a high surrogate" },
        { "\"\\uD83D\\uD83D\"", 13, "expected a low surrogate after a high surrogate" },
        { "\"\\uD83D\\u00\"", 9, "unexpected end of unicode escape" },
        { "\"\\uDE00\"", 7, "unpaired low surrogate in unicode escape" },

        // Arrays and objects: the expected-punctuation details.
        { "[1 2]", 3, "expected ']' but got '2'" },
        { "[1", 2, "expected ']' but reached end of input" },
        { "{", 1, "expected '\"' but reached end of input" },
        { "{1:2}", 1, "expected '\"' but got '1'" },
        { "{\"a\" 1}", 5, "expected ':' but got '1'" },
        { "{\"a\"", 4, "expected ':' but reached end of input" },
        { "{\"a\":1", 6, "expected '}' but reached end of input" },
        { "{\"a\":1 \"b\":2}", 7, "expected '}' but got '\"'" },
        { "{\"a\":1,}", 7, "expected '\"' but got '}'" },
        // A dropped duplicate is still read in full.
        { "{\"a\":1,\"a\":}", 11, "unexpected character '}'" },
        { "{\"a\":1,\"a\":[1e999]}", 17, "failed to parse number" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        try
        {
            (void) Json::parse (c.text);
            ADD_FAILURE() << "parsed without an error";
        }
        catch (const Json::ParseError& e)
        {
            EXPECT_EQ (e.position(), c.position);
            EXPECT_EQ (e.detail(), c.detail);
            EXPECT_EQ (std::string (e.what()),
                       "JSON parse error at position " + std::to_string (c.position) + ": " + c.detail);
        }
    }
}

TEST (JsonReader, ParseErrorsBelongToTheLibrarysErrorFamily)
{
    EXPECT_THROW ((void) Json::parse ("["), Json::Error);
    EXPECT_THROW ((void) Json::parse ("["), std::runtime_error);
    try
    {
        (void) Json::parse ("  {} x");
    }
    catch (const Json::Error& e)
    {
        EXPECT_STREQ (e.what(), "JSON parse error at position 5: unexpected trailing content");
    }
}

TEST (JsonReader, ReadsOnlyTheGivenRange)
{
    const std::string text = "[1, 2]garbage";
    EXPECT_EQ (Json::parse (text.data(), 6), (Array { 1, 2 }));
    EXPECT_THROW ((void) Json::parse (text.data(), 5), Json::ParseError);
    EXPECT_THROW ((void) Json::parse (nullptr, 0), Json::ParseError);
}

TEST (JsonReader, LimitsNestingDepth)
{
    const auto limit = Json::maxNestingDepth;

    // At the limit, arrays and objects alike are read.
    auto deepest = Json::parse (nested (limit, "[", "]"));
    for (int i = 1; i < limit; ++i)
        deepest = Value (deepest.asArray().at (0));
    EXPECT_EQ (deepest, Array {});
    EXPECT_NO_THROW ((void) Json::parse (nested (limit, "{\"a\":", "}", "1")));
    EXPECT_NO_THROW ((void) Json::parse (nested (limit / 2, "[{\"k\":", "}]", "1")));

    // One more level fails at the bracket that opens it; far deeper text never exhausts the stack.
    const std::string detail = "nesting is deeper than " + std::to_string (limit) + " levels";
    const struct
    {
        std::string text;
        std::size_t position;
    } tooDeep[] = {
        { nested (limit + 1, "[", "]"), static_cast<std::size_t> (limit) },
        { nested (limit + 1, "{\"a\":", "}", "1"), static_cast<std::size_t> (limit) * 5 },
        { std::string (1'000'000, '['), static_cast<std::size_t> (limit) },
        { nested (200'000, "{\"\":", ""), static_cast<std::size_t> (limit) * 4 },
    };
    for (const auto& c : tooDeep)
    {
        try
        {
            (void) Json::parse (c.text);
            ADD_FAILURE() << "no error at depth " << c.text.size();
        }
        catch (const Json::ParseError& e)
        {
            EXPECT_EQ (e.position(), c.position);
            EXPECT_EQ (e.detail(), detail);
        }
    }
}

TEST (JsonReader, SurvivesHugeAndHostileInput)
{
    // A million digits: too large for an integer, and infinite as a double.
    EXPECT_THROW ((void) Json::parse (std::string (1'000'000, '7')), Json::ParseError);
    // A million fractional zeros before a one underflows to zero; a zero is exact zero.
    EXPECT_THROW ((void) Json::parse ("0." + std::string (1'000'000, '0') + "1"), Json::ParseError);
    EXPECT_EQ (Json::parse ("0." + std::string (1'000'000, '0')), Value (0.0));
    EXPECT_EQ (Json::parse ("0e-99999999999999999999999"), Value (0.0));
    EXPECT_THROW ((void) Json::parse ("1e-99999999999999999999999"), Json::ParseError);
    EXPECT_THROW ((void) Json::parse ("1e99999999999999999999999"), Json::ParseError);

    // Many escapes in one string, and an escaped quote in a long run, are read in full.
    std::string escaped = "\"";
    std::string expected;
    for (int i = 0; i < 100'000; ++i)
    {
        escaped += (i % 3 == 0) ? "\\\"" : (i % 3 == 1) ? "\\n" : "x";
        expected += (i % 3 == 0) ? '"' : (i % 3 == 1) ? '\n' : 'x';
    }
    escaped += "\"";
    EXPECT_EQ (Json::parse (escaped), Value (expected));

    // Every byte value on its own either reads or fails cleanly.
    for (int b = 0; b < 256; ++b)
    {
        const char byte = static_cast<char> (b);
        try
        {
            const auto value = Json::parse (&byte, 1);
            EXPECT_TRUE (value.isInteger()) << b;
        }
        catch (const Json::ParseError& e)
        {
            EXPECT_LE (e.position(), 1u) << b;
        }
    }
}

// Text of many one-element arrays must cost memory in proportion to what it holds: the reader
// grows each array as its elements arrive instead of reserving ahead.
TEST (JsonReader, ManyTinyArraysCostMemoryInProportionToTheirElements)
{
    constexpr std::size_t count = 20'000;
    std::string text = "[";
    Array expected;
    for (std::size_t i = 0; i < count; ++i)
    {
        text += i == 0 ? "[7]" : ",[7]";
        expected.push_back (Value (Array { Value (7) }));
    }
    text += "]";

    Value read;
    std::size_t bytes = 0;
    {
        t2test::AllocationCounter counter;
        read = Json::parse (text);
        bytes = counter.bytesAllocated();
    }
    EXPECT_EQ (read, Value (std::move (expected)));

    // What the document holds: one value in each small array and one slot of the outer array for
    // each of them. Growing by doubling at most doubles the outer array's cumulative cost; four
    // times the held values leaves room for that and for the reader's own bookkeeping.
    const std::size_t heldValues = 2 * count + 1;
    EXPECT_LE (bytes, 4 * heldValues * sizeof (Value)) << bytes << " bytes for " << text.size() << " bytes of text";
}

TEST (JsonReader, ArraysOfEverySmallSizeReadTheirElementsInOrder)
{
    for (int size = 1; size <= 40; ++size)
    {
        std::string text = "[";
        Array expected;
        for (int i = 0; i < size; ++i)
        {
            text += (i == 0 ? "" : ", ") + std::to_string (i * 3 - 5);
            expected.push_back (Value (i * 3 - 5));
        }
        text += "]";
        EXPECT_EQ (Json::parse (text), Value (std::move (expected))) << text;
    }
}

} // namespace json_reader_test
