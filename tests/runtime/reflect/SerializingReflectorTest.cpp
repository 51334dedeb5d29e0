/*
 * Checks how serializing::Reflector converts between C++ fields and JSON members, and the integer
 * conversions jsonToInt and jsonToUInt64. The read tests wrap one value in an object, reflect it
 * into a variable with a known start value and look at what is left there. Three outcomes are told
 * apart: the value is converted, the field is kept, or std::invalid_argument is thrown for a
 * string that does not parse. The conversion functions are also called directly, where a misfit
 * raises AccessError instead of leaving a field alone.
 */
#include "runtime/json/Json.h"
#include "runtime/reflect/SerializingReflector.h"
#include "tests/runtime/json/JsonPrinting.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace serializing_reflector_test
{

using Miro::Json::Array;
using Miro::Json::Object;
using Miro::Json::Value;
using serializing::Reflector;

namespace
{
/** Reads the member "v" of {"v": member} into a variable that starts at `initial`. */
template <typename T>
T readMember (Value member, T initial)
{
    // The value is wrapped in an object because fields are looked up by name.
    Value document = Object { { "v", std::move (member) } };
    Reflector reflector (document, Reflector::read, 0);
    // reflect changes `initial` in place, so the result is either the converted member or the
    // untouched start value. Tests pick a start value that differs from the conversion result,
    // such as 7, to tell the two apart.
    reflector.reflect ("v", initial);
    return initial;
}

template <typename T>
std::string conversionError (Value member, T initial)
{
    try
    {
        (void) readMember (std::move (member), initial);
    }
    catch (const std::invalid_argument& e)
    {
        // The text is copied into the returned string before the exception object goes away.
        return e.what();
    }
    return "no error";
}
} // namespace

TEST (SerializingReflector, ReadsMembersOfFittingKindsAndKeepsTheFieldOtherwise)
{
    // double
    EXPECT_EQ (readMember (Value (2.5), 0.0), 2.5);
    EXPECT_EQ (readMember (Value (3), 0.0), 3.0);
    EXPECT_EQ (readMember (Value (true), 0.0), 1.0);
    EXPECT_EQ (readMember (Value ("2.5"), 0.0), 2.5);
    EXPECT_EQ (readMember (Value (" 2.5"), 0.0), 2.5); // leading white space is skipped
    EXPECT_EQ (readMember (Value (nullptr), 7.0), 7.0);
    EXPECT_EQ (readMember (Value (Array { 1 }), 7.0), 7.0);

    // float
    EXPECT_EQ (readMember (Value (0.1), 0.0f), 0.1f);
    EXPECT_EQ (readMember (Value ("0.25"), 0.0f), 0.25f);
    EXPECT_EQ (readMember (Value (false), 7.0f), 0.0f);
    // A number too large for float becomes infinity without an error, unlike the string "1e40",
    // which is refused for a float.
    EXPECT_EQ (readMember (Value (1e300), 0.0f), std::numeric_limits<float>::infinity());

    // int: through jsonToInt, whose errors leave the field.
    EXPECT_EQ (readMember (Value (42), 0), 42);
    // Fractions are cut off towards zero, not rounded.
    EXPECT_EQ (readMember (Value (3.9), 0), 3);
    EXPECT_EQ (readMember (Value (true), 0), 1);
    EXPECT_EQ (readMember (Value ("-17"), 0), -17);
    // 2147483648 is one more than the largest int. As a number it leaves the field at 7; the same
    // digits in a string raise the conversion error.
    EXPECT_EQ (readMember (Value (std::int64_t { 2147483648 }), 7), 7);
    EXPECT_EQ (readMember (Value (1e10), 7), 7);
    EXPECT_EQ (readMember (Value (Object {}), 7), 7);

    // bool: a bool member, or a string in digit form.
    EXPECT_EQ (readMember (Value ("1"), false), true);
    EXPECT_EQ (readMember (Value ("0"), true), false);
    EXPECT_EQ (readMember (Value (true), false), true);
    // The number 1 is not taken as true, although true is taken as 1 for numeric fields.
    EXPECT_EQ (readMember (Value (1), false), false);

    // strings
    EXPECT_EQ (readMember (Value ("text"), std::string ("keep")), "text");
    EXPECT_EQ (readMember (Value (5), std::string ("keep")), "keep");
    EXPECT_EQ (readMember (Value ("gr\xc3\xbc\xc3\x9f"), juce::String ("keep")), juce::String (juce::CharPointer_UTF8 ("gr\xc3\xbc\xc3\x9f")));
    // The byte 0xFF cannot occur in UTF-8 and turns into U+FFFD, the bytes EF BF BD. The literal
    // is split because b is a hex digit and would otherwise join the escape.
    EXPECT_EQ (readMember (Value ("a\xff" "b"), juce::String ("keep")), juce::String (juce::CharPointer_UTF8 ("a\xef\xbf\xbd" "b")));
    EXPECT_EQ (readMember (Value (1), juce::String ("keep")), juce::String ("keep"));
}

TEST (SerializingReflector, StringsThatDoNotConvertRaiseTheConversionError)
{
    // The whole string must be used up by the number: a trailing letter or space is refused,
    // though leading white space is accepted.
    EXPECT_EQ (conversionError (Value ("2.5x"), 0.0), "Invalid conversion: 2.5x");
    EXPECT_EQ (conversionError (Value ("2.5 "), 0.0), "Invalid conversion: 2.5 ");
    EXPECT_EQ (conversionError (Value (""), 0.0), "Invalid conversion: ");
    EXPECT_EQ (conversionError (Value ("nan"), 0.0), "Invalid conversion: nan");
    EXPECT_EQ (conversionError (Value ("1e40"), 0.0f), "Invalid conversion: 1e40");
    // A string for an int has to be an integer in itself, whereas the JSON number 3.9 is cut to 3.
    EXPECT_EQ (conversionError (Value ("4.2"), 0), "Invalid conversion: 4.2");
    EXPECT_EQ (conversionError (Value ("2147483648"), 0), "Invalid conversion: 2147483648");
    EXPECT_EQ (conversionError (Value ("true"), false), "Invalid conversion: true");
    EXPECT_EQ (conversionError (Value ("2"), false), "Invalid conversion: 2");
}

TEST (SerializingReflector, ReadingAnythingButAnObjectLeavesEveryField)
{
    // The last target is an array whose element does have a "v", which shows that the lookup does
    // not reach into elements.
    for (Value target : { Value(), Value (3), Value ("text"), Value (Array { Object { { "v", 1 } } }) })
    {
        Reflector reflector (target, Reflector::read, 1);
        int i = 7;
        std::string s = "keep";
        reflector.reflect ("v", i);
        reflector.reflect ("v", s);
        EXPECT_EQ (i, 7);
        EXPECT_EQ (s, "keep");
    }
}

TEST (SerializingReflector, WritesEachFieldKindIntoAnObject)
{
    // Reflecting the first field has to turn the 5 into an object before it can add a member.
    Value target = 5; // not an object: replaced
    Reflector reflector (target, Reflector::write, 0);
    std::string text = "bytes";
    double real = 0.25;
    float single = 0.1f;
    std::int32_t integer = -3;
    bool flag = true;
    juce::String name = juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9"));
    reflector.reflect ("text", text);
    reflector.reflect ("real", real);
    reflector.reflect ("single", single);
    reflector.reflect ("integer", integer);
    reflector.reflect ("flag", flag);
    reflector.reflect ("name", name);
    integer = 4;
    reflector.reflect ("integer", integer); // replaces

    // The float is stored as its widened value, about 0.100000001490116, so it is compared with
    // the cast and not with 0.1. "integer" appears once, with the later value 4.
    const Value expected = Object { { "text", "bytes" },
                                    { "real", 0.25 },
                                    { "single", static_cast<double> (0.1f) },
                                    { "integer", 4 },
                                    { "flag", true },
                                    { "name", "\xc3\xa9t\xc3\xa9" } };
    EXPECT_EQ (target, expected);
}

TEST (SerializingReflector, IntegerConversions)
{
    const double twoPow31 = 2147483648.0;
    // A null error means the conversion must succeed with `expected`; otherwise `expected` is
    // ignored. The range applies after the fraction is cut: 2147483647.5 gives 2147483647, but
    // 2147483648.0 is refused. The string "1" is refused too, so the reflector has to parse
    // strings itself before it gets to jsonToInt.
    const struct
    {
        Value value;
        std::int64_t expected; // or the error text below
        const char* error;
    } toInt[] = {
        { true, 1, nullptr },
        { false, 0, nullptr },
        { 2147483647, 2147483647, nullptr },
        { std::int64_t { -2147483648 }, -2147483648, nullptr },
        { std::int64_t { 2147483648 }, 0, "JSON integer is out of range" },
        { std::int64_t { -2147483649 }, 0, "JSON integer is out of range" },
        { -twoPow31, -2147483648, nullptr },
        { twoPow31 - 0.5, 2147483647, nullptr },
        { -1.9, -1, nullptr },
        { twoPow31, 0, "JSON integer is out of range" },
        { std::numeric_limits<double>::quiet_NaN(), 0, "JSON integer is out of range" },
        { std::numeric_limits<double>::infinity(), 0, "JSON integer is out of range" },
        { "1", 0, "expected number but value is string" },
        { nullptr, 0, "expected number but value is null" },
    };
    for (const auto& c : toInt)
    {
        SCOPED_TRACE (Miro::Json::toString (c.value));
        if (c.error == nullptr)
        {
            EXPECT_EQ (serializing::jsonToInt (c.value), c.expected);
            continue;
        }
        try
        {
            (void) serializing::jsonToInt (c.value);
            // Reached when no exception came, which would otherwise let the row pass unnoticed.
            ADD_FAILURE();
        }
        catch (const Miro::Json::AccessError& e)
        {
            EXPECT_STREQ (e.what(), c.error);
        }
    }

    // Here a negative fraction is out of range: -0.5 is refused even though cutting it would give
    // 0, while -0.0 passes as 0. Doubles just below 2^64 are 2048 apart, so 18446744073709549568
    // is the last one that fits and the next is 2^64 itself.
    const struct
    {
        Value value;
        std::uint64_t expected;
        const char* error;
    } toUInt64[] = {
        { true, 1, nullptr },
        { std::numeric_limits<std::int64_t>::max(), 9223372036854775807u, nullptr },
        { std::int64_t { -1 }, 0, "JSON integer is out of range" },
        { -0.0, 0, nullptr },
        { -0.5, 0, "JSON integer is out of range" },
        { 18446744073709549568.0, 18446744073709549568u, nullptr }, // the largest double below 2^64
        { 18446744073709551616.0, 0, "JSON integer is out of range" },
        { 1.9, 1, nullptr },
        { Array {}, 0, "expected number but value is array" },
    };
    for (const auto& c : toUInt64)
    {
        SCOPED_TRACE (Miro::Json::toString (c.value));
        if (c.error == nullptr)
        {
            EXPECT_EQ (serializing::jsonToUInt64 (c.value), c.expected);
            continue;
        }
        try
        {
            (void) serializing::jsonToUInt64 (c.value);
            ADD_FAILURE();
        }
        catch (const Miro::Json::AccessError& e)
        {
            EXPECT_STREQ (e.what(), c.error);
        }
    }
}

} // namespace serializing_reflector_test
