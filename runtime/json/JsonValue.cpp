/*
 * Implements checked access to the variant held by a Value. The typed getters test the held
 * alternative with std::get_if and hand a mismatch to one helper that builds the error text, while
 * at(), append() and element() use std::get and so raise std::bad_variant_access. Key lookups,
 * throwing or not, end in findMember. References and pointers handed out point into the value
 * itself, so replacing its content leaves them dangling.
 */
#include "runtime/json/JsonValue.h"

#include <cmath>
#include <limits>

namespace Miro::Json
{
namespace
{
// Being [[noreturn]], it lets the getters end on this call without a return statement.
[[noreturn]] void throwKindError (const char* expected, const Value& value)
{
    throw AccessError (std::string ("expected ") + expected + " but value is " + kindName (value));
}

// 2^63 as a double; doubles in [-2^63, 2^63) convert to int64 exactly when they are integral.
constexpr double twoPow63 = 9223372036854775808.0;
} // namespace

float narrowToFloat (double d) noexcept
{
    // Converting a double outside the float range is undefined behaviour in C++; give the
    // IEEE 754 result instead: magnitudes below FLT_MAX + half an ulp round to FLT_MAX, the rest
    // overflow to infinity.
    constexpr double largest = std::numeric_limits<float>::max();
    // Halfway between FLT_MAX and 2^128. The comparison below is strict because a tie rounds to
    // even, which here is infinity. For example 3.4028235e38 lies just above FLT_MAX but below the
    // edge and gives FLT_MAX, while -1e39 gives minus infinity.
    constexpr double overflowEdge = 0x1.ffffffp127;
    if (d > largest || d < -largest)
    {
        const float magnitude = std::fabs (d) < overflowEdge ? std::numeric_limits<float>::max()
                                                             : std::numeric_limits<float>::infinity();
        return d < 0 ? -magnitude : magnitude;
    }
    // NaN also arrives here, since both comparisons above are false for it, and stays NaN.
    return static_cast<float> (d);
}

const char* kindName (Kind kind) noexcept
{
    switch (kind)
    {
        case Kind::Null:    return "null";
        case Kind::Bool:    return "bool";
        case Kind::Integer: return "number";
        case Kind::Double:  return "number";
        case Kind::String:  return "string";
        case Kind::Array:   return "array";
        case Kind::Object:  return "object";
    }
    // Reached only by a number outside the enum, such as the 255 that kind() makes of a valueless
    // variant's index.
    return "null";
}

// A moved-from value keeps its kind; it does not become null.
Value::Value (const Value&) = default;
Value::Value (Value&&) noexcept = default;
Value& Value::operator= (const Value&) = default;
Value& Value::operator= (Value&&) noexcept = default;
Value::~Value() = default;

// A null pointer gives an empty string, not a null value; std::string must not be built from a
// null pointer.
Value::Value (const char* text) : storage (std::string (text != nullptr ? text : ""))
{
}

bool Value::asBool() const
{
    if (const auto* b = std::get_if<bool> (&storage))
        return *b;
    throwKindError ("bool", *this);
}

std::int64_t Value::asInt64() const
{
    if (const auto* i = std::get_if<std::int64_t> (&storage))
        return *i;
    if (const auto* d = std::get_if<double> (&storage))
    {
        // The range test has to precede the cast, which is undefined for doubles outside int64.
        // 3.0 gives 3 and -2^63 is accepted; 3.5, 2^63, NaN and the infinities throw.
        if (std::isfinite (*d) && std::trunc (*d) == *d && *d >= -twoPow63 && *d < twoPow63)
            return static_cast<std::int64_t> (*d);
        throw AccessError ("expected integer but value is a number with no exact 64-bit integer representation");
    }
    throwKindError ("number", *this);
}

double Value::asDouble() const
{
    if (const auto* d = std::get_if<double> (&storage))
        return *d;
    // Beyond 2^53 not every integer has a double: 9007199254740993 becomes 9007199254740992.
    if (const auto* i = std::get_if<std::int64_t> (&storage))
        return static_cast<double> (*i);
    throwKindError ("number", *this);
}

float Value::asFloat() const
{
    // A large integer is rounded twice, first to double and then to float.
    return narrowToFloat (asDouble());
}

const std::string& Value::asString() const
{
    if (const auto* s = std::get_if<std::string> (&storage))
        return *s;
    throwKindError ("string", *this);
}

std::string& Value::asString()
{
    if (auto* s = std::get_if<std::string> (&storage))
        return *s;
    throwKindError ("string", *this);
}

std::string Value::getString() const
{
    return asString();
}

const Array& Value::asArray() const
{
    if (const auto* a = std::get_if<Array> (&storage))
        return *a;
    throwKindError ("array", *this);
}

Array& Value::asArray()
{
    if (auto* a = std::get_if<Array> (&storage))
        return *a;
    throwKindError ("array", *this);
}

const Object& Value::asObject() const
{
    if (const auto* o = std::get_if<Object> (&storage))
        return *o;
    throwKindError ("object", *this);
}

Object& Value::asObject()
{
    if (auto* o = std::get_if<Object> (&storage))
        return *o;
    throwKindError ("object", *this);
}

Object& Value::ensureObject()
{
    if (auto* o = std::get_if<Object> (&storage))
        return *o;
    // Destroys the old content, so references taken from it earlier are no longer valid.
    return storage.emplace<Object>();
}

Array& Value::ensureArray()
{
    if (auto* a = std::get_if<Array> (&storage))
        return *a;
    return storage.emplace<Array>();
}

Value& Value::append (Value item)
{
    // The item is a parameter by value, so appending a copy of one of this array's own elements is
    // fine even when the array grows. Growth invalidates references returned by earlier calls.
    if (isNull())
        storage.emplace<Array>();
    auto& array = std::get<Array> (storage);
    return array.emplace_back (std::move (item));
}

Value& Value::at (std::string_view key)
{
    if (auto* member = findMember (std::get<Object> (storage), key))
        return *member;
    // The same text as std::map::at, which callers and their logs already know.
    throw std::out_of_range ("map::at:  key not found");
}

const Value& Value::at (std::string_view key) const
{
    if (const auto* member = findMember (std::get<Object> (storage), key))
        return *member;
    throw std::out_of_range ("map::at:  key not found");
}

Value* Value::find (std::string_view key) noexcept
{
    auto* object = std::get_if<Object> (&storage);
    // Another kind yields nullptr here, where at() would throw.
    return object != nullptr ? findMember (*object, key) : nullptr;
}

const Value* Value::find (std::string_view key) const noexcept
{
    const auto* object = std::get_if<Object> (&storage);
    return object != nullptr ? findMember (*object, key) : nullptr;
}

Value& Value::element (std::size_t index)
{
    auto& array = std::get<Array> (storage);
    // This one check also covers negative indices, which checkedIndex turns into the largest
    // size_t.
    if (index >= array.size())
        throw std::out_of_range ("JSON array index " + std::to_string (index) + " is past the end");
    return array[index];
}

const Value& Value::element (std::size_t index) const
{
    const auto& array = std::get<Array> (storage);
    if (index >= array.size())
        throw std::out_of_range ("JSON array index " + std::to_string (index) + " is past the end");
    return array[index];
}

Value* findMember (Object& object, std::string_view key) noexcept
{
    const auto it = object.find (key);
    // Map nodes do not move, so the pointer survives insertions and the removal of other members.
    return it != object.end() ? &it->second : nullptr;
}

const Value* findMember (const Object& object, std::string_view key) noexcept
{
    const auto it = object.find (key);
    return it != object.end() ? &it->second : nullptr;
}
} // namespace Miro::Json
