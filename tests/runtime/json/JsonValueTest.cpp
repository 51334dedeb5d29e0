/*
 * Checks Json::Value as a data structure, without parsing text: construction, typed access, number
 * conversion, editing, copying, moving and comparison. Most numeric and access rules are laid out
 * as tables whose rows run under a scoped trace, so a failure names its row. Failures come in
 * distinct families that callers can tell apart: typed accessors throw AccessError, structural
 * operations on the wrong kind throw std::bad_variant_access, and missing keys or indices throw
 * std::out_of_range.
 */
#include "runtime/json/Json.h"
#include "tests/runtime/json/JsonPrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>

namespace json_value_test
{

using namespace Miro;
using Json::Array;
using Json::Kind;
using Json::Object;
using Json::Value;

// Integer types of either width or signedness share Kind::Integer, and float widens to
// Kind::Double. A character pointer must become a string although C++ would readily convert it to
// bool.
TEST (JsonValue, EachConstructorGivesItsKind)
{
    const struct
    {
        Value value;
        Kind kind;
        const char* name;
    } cases[] = {
        { Value(), Kind::Null, "null" },
        { nullptr, Kind::Null, "null" },
        { true, Kind::Bool, "bool" },
        { std::int32_t { -7 }, Kind::Integer, "number" },
        { std::int64_t { 1 } << 40, Kind::Integer, "number" },
        { 5LL, Kind::Integer, "number" },
        { 5u, Kind::Integer, "number" },
        { 2.5, Kind::Double, "number" },
        { 2.5f, Kind::Double, "number" },
        { "c text", Kind::String, "string" },
        { std::string ("string"), Kind::String, "string" },
        { std::string_view ("view"), Kind::String, "string" },
        { Array { 1 }, Kind::Array, "array" },
        { Object { { "a", 1 } }, Kind::Object, "object" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (c.value.kind(), c.kind);
        // Kind's enumerators must stay in the same order as the variant's alternatives; reordering
        // one without the other breaks this equality.
        EXPECT_EQ (static_cast<int> (c.value.kind()), static_cast<int> (c.value.variant().index()));
        // kindName gives "number" for integers and doubles alike, so it is coarser than kind().
        EXPECT_STREQ (Json::kindName (c.value), c.name);
        EXPECT_EQ (c.value.isNull(), c.kind == Kind::Null);
        EXPECT_EQ (c.value.isBool(), c.kind == Kind::Bool);
        EXPECT_EQ (c.value.isInteger(), c.kind == Kind::Integer);
        EXPECT_EQ (c.value.isNumber(), c.kind == Kind::Integer || c.kind == Kind::Double);
        EXPECT_EQ (c.value.isString(), c.kind == Kind::String);
        EXPECT_EQ (c.value.isArray(), c.kind == Kind::Array);
        EXPECT_EQ (c.value.isObject(), c.kind == Kind::Object);
    }
}

TEST (JsonValue, TypedAccessorsNameTheExpectedAndTheHeldKind)
{
    // The values are const, so the accessors are exercised through their const forms.
    const Value null, flag = true, integer = 3, real = 2.5, text = "x", array = Array {}, object = Object {};
    const struct
    {
        // Each access is wrapped in a function so that the loop can run it inside its own try
        // block.
        std::function<void()> access;
        const char* message;
    } cases[] = {
        { [&] { (void) integer.asBool(); }, "expected bool but value is number" },
        { [&] { (void) text.asInt64(); }, "expected number but value is string" },
        { [&] { (void) flag.asInt64(); }, "expected number but value is bool" },
        { [&] { (void) real.asInt64(); }, "expected integer but value is a number with no exact 64-bit integer representation" },
        { [&] { (void) null.asDouble(); }, "expected number but value is null" },
        { [&] { (void) flag.asFloat(); }, "expected number but value is bool" },
        { [&] { (void) integer.asString(); }, "expected string but value is number" },
        { [&] { (void) array.getString(); }, "expected string but value is array" },
        { [&] { (void) object.asArray(); }, "expected array but value is object" },
        { [&] { (void) array.asObject(); }, "expected object but value is array" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        try
        {
            c.access();
            // Reached only when the access did not throw; another exception type would escape the
            // handler below and fail the test.
            ADD_FAILURE() << "no error";
        }
        catch (const Json::AccessError& e)
        {
            EXPECT_STREQ (e.what(), c.message);
        }
    }

    EXPECT_TRUE (flag.asBool());
    EXPECT_EQ (text.asString(), "x");
    // Reading an integer as a double is a permitted conversion, unlike reading a bool as a number.
    EXPECT_EQ (integer.asDouble(), 3.0);
}

TEST (JsonValue, ConvertsDoublesToIntegersOnlyWhenExact)
{
    // 2^63 is one more than the largest 64-bit integer, and that largest integer has no exact
    // double: it rounds up to 2^63. A range check must therefore exclude this value while
    // accepting -2^63, which is exactly the minimum.
    const double twoPow63 = 9223372036854775808.0;
    const struct
    {
        double value;
        bool exact;
        // Read only when exact is true; the other rows expect an AccessError.
        std::int64_t expected;
    } cases[] = {
        { 3.0, true, 3 },
        { -0.0, true, 0 },
        { -twoPow63, true, std::numeric_limits<std::int64_t>::min() },
        { 9007199254740993.0, true, 9007199254740992 }, // the double nearest to 2^53 + 1
        { twoPow63, false, 0 },
        { 2.5, false, 0 },
        { -1e300, false, 0 },
        { std::numeric_limits<double>::infinity(), false, 0 },
        { std::numeric_limits<double>::quiet_NaN(), false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        if (c.exact)
            EXPECT_EQ (Value (c.value).asInt64(), c.expected);
        else
            EXPECT_THROW ((void) Value (c.value).asInt64(), Json::AccessError);
    }
    // Integers become the nearest double.
    EXPECT_EQ (Value (std::int64_t { 9007199254740993 }).asDouble(), 9007199254740992.0);
}

// Narrowing does not throw: values too large become an infinity of the same sign, and 1e-50, far
// below the smallest subnormal float, becomes zero.
TEST (JsonValue, NarrowsToFloatAsIeeeRounds)
{
    const float largest = std::numeric_limits<float>::max();
    const float infinity = std::numeric_limits<float>::infinity();
    const struct
    {
        double value;
        float expected;
    } cases[] = {
        { 0.1, 0.1f },
        { -2.0, -2.0f },
        { 1e300, infinity },
        { -1e300, -infinity },
        { 3.4028235e38, largest },         // just above FLT_MAX, rounds down to it
        { 3.4028235677973366e38, infinity }, // FLT_MAX + half an ulp rounds up
        { 1e-50, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        EXPECT_EQ (Value (c.value).asFloat(), c.expected);
    }
    // 16777217 is 2^24 + 1, halfway between the neighbouring floats 16777216 and 16777218; the tie
    // goes to the even one, 16777216.
    EXPECT_EQ (Value (16777217).asFloat(), 16777216.0f);
}

TEST (JsonValue, StructureOperations)
{
    // ensureObject replaces other content and keeps an object.
    Value value = 5;
    // The first call discards the 5 and starts an empty object; the second finds an object and
    // must keep "a".
    value.ensureObject()["a"] = 1;
    value.ensureObject()["b"] = 2;
    // The parentheses around the initializer keep the macro from splitting it at its commas.
    EXPECT_EQ (value, (Object { { "a", 1 }, { "b", 2 } }));

    // append: null becomes an array; other kinds but array are the wrong alternative.
    Value list;
    list.append (1);
    // The appended null is returned by reference, so the chained call turns that element itself
    // into an array. The list goes from [1] to [1, null] to [1, [3]].
    list.append (Value()).append (3); // append returns the new element
    EXPECT_EQ (list, (Array { 1, Array { 3 } }));
    // At this point value is an object, which append does not convert, unlike null.
    EXPECT_THROW (value.append (1), std::bad_variant_access);
    Value number = 1;
    EXPECT_THROW (number.append (1), std::bad_variant_access);

    // at: wrong kind and missing key are errors distinct from AccessError.
    EXPECT_EQ (value.at ("a"), Value (1));
    // The reference returned by at writes through to the stored member, as the const read on the
    // next line confirms.
    value.at (std::string ("b")) = "changed";
    EXPECT_EQ (std::as_const (value).at ("b"), Value ("changed"));
    EXPECT_THROW ((void) value.at ("missing"), std::out_of_range);
    EXPECT_THROW ((void) list.at ("a"), std::bad_variant_access);

    // operator[]: 32- and 64-bit indices; never a read outside the array.
    Value array = Array { 10, 20 };
    EXPECT_EQ (array[1], Value (20));
    EXPECT_EQ (array[std::uint64_t { 0 }], Value (10));
    array[std::int32_t { 0 }] = 11;
    EXPECT_EQ (std::as_const (array)[0], Value (11));
    EXPECT_THROW ((void) array[2], std::out_of_range);
    // A negative index is reported as out of range; it neither counts from the end nor wraps to
    // some element.
    EXPECT_THROW ((void) array[-1], std::out_of_range);
    EXPECT_THROW ((void) value[0], std::bad_variant_access);
}

TEST (JsonValue, FindsMembersByTextViewWithoutAnObjectOfItsOwn)
{
    // The key of four bytes has a zero byte after its "k", and a plain "k" is present too. A
    // lookup that stopped at the zero byte would find 3 instead of 2.
    Value value = Object { { "a", 1 }, { std::string ("k\0ey", 4), 2 }, { "k", 3 } };
    auto& object = value.asObject();
    ASSERT_NE (Json::findMember (object, std::string_view ("k\0ey", 4)), nullptr);
    EXPECT_EQ (*Json::findMember (object, std::string_view ("k\0ey", 4)), Value (2));
    EXPECT_EQ (*Json::findMember (std::as_const (object), "k"), Value (3));
    // Absence is a null pointer here, not an exception as with at.
    EXPECT_EQ (Json::findMember (object, "missing"), nullptr);
    *value.find ("a") = 5;
    EXPECT_EQ (value.at ("a"), Value (5));
    // find also gives null on a value that is not an object, so callers need not check the kind
    // first.
    EXPECT_EQ (Value (Array {}).find ("a"), nullptr);
}

TEST (JsonValue, CopiesDeeplyAndMovesStorage)
{
    // At 100 characters the text is too long for the usual small-string buffer, so its bytes live
    // on the heap and a move can keep their address.
    const std::string longText (100, 'x');
    Value original = Object { { "list", Array { 1, longText } } };

    Value copy = original;
    // Changing a nested element of the copy must not reach the original, so the copy has to extend
    // below the top level.
    copy.at ("list")[1] = "changed";
    EXPECT_EQ (original.at ("list")[1], Value (longText));

    // A move takes the storage over: the string's bytes and the array's elements stay put.
    Value text = longText;
    const char* bytes = text.asString().data();
    Value movedText = std::move (text);
    EXPECT_EQ (movedText.asString().data(), bytes);

    // The address is taken before the move and compared afterwards; equality shows that the
    // array's buffer changed owner without its elements being rebuilt.
    const Value* firstElement = &original.at ("list")[0];
    Value movedList = std::move (original.at ("list"));
    EXPECT_EQ (&movedList[0], firstElement);

    // Assignment replaces kind and payload; copy assignment to itself changes nothing.
    Value target = 3;
    target = copy;
    EXPECT_EQ (target, copy);
    // The alias makes source and destination the same object, so an assignment that released the
    // old content first would lose it.
    auto& self = target;
    target = self;
    EXPECT_EQ (target, copy);
    target = Value ("now a string");
    EXPECT_TRUE (target.isString());
}

// The kind takes part in equality at every depth: 1 and 1.0 differ, and so do arrays holding them.
// The width of the source integer does not matter, and null equals null however it was made, but
// not false.
TEST (JsonValue, EqualityDistinguishesIntegersFromDoubles)
{
    EXPECT_NE (Value (1), Value (1.0));
    EXPECT_EQ (Value (1), Value (std::int64_t { 1 }));
    EXPECT_NE (Value (Array { 1 }), Value (Array { 1.0 }));
    EXPECT_EQ ((Value (Object { { "a", Array { nullptr, "s" } } })), (Value (Object { { "a", Array { Value(), "s" } } })));
    EXPECT_NE (Value (false), Value());
}

} // namespace json_value_test
