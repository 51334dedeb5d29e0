#pragma once

#include "runtime/json/JsonError.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Miro::Json
{
class Value;

/** An ordered, growable sequence of values. */
using Array = std::vector<Value>;

/** Members with unique keys, kept in plain byte order of the keys (std::string compares its
    bytes as unsigned char, a shorter key before every longer key it is a prefix of). The
    transparent comparator lets text views look members up without building a string. */
using Object = std::map<std::string, Value, std::less<>>;

/** The kind of a value; the numbers are fixed and are the kind index. */
enum class Kind : std::uint8_t
{
    Null = 0,
    Bool = 1,
    Integer = 2,
    Double = 3,
    String = 4,
    Array = 5,
    Object = 6
};

/** The word error texts use for a kind: integer and double are both "number". */
[[nodiscard]] const char* kindName (Kind kind) noexcept;

/** One JSON value: null, bool, signed 64-bit integer, double, byte string, array or object.

    Values have value semantics: a copy is deep, a move takes over the storage of strings,
    arrays and objects. Strings are bytes; nothing here checks or changes their encoding, and
    they may hold NUL bytes.

    A value is not synchronised: whoever shares one between threads guards it. */
class Value
{
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object>;

    Value() noexcept = default;
    Value (std::nullptr_t) noexcept {}
    Value (bool b) noexcept : storage (b) {}
    Value (std::int32_t i) noexcept : storage (static_cast<std::int64_t> (i)) {}
    Value (std::int64_t i) noexcept : storage (i) {}
    Value (double d) noexcept : storage (d) {}
    Value (std::string s) noexcept : storage (std::move (s)) {}
    Value (std::string_view s) : storage (std::string (s)) {}
    Value (const char* text);
    Value (Array a) noexcept : storage (std::move (a)) {}
    Value (Object o) noexcept : storage (std::move (o)) {}

    /** Other integer types that fit a signed 64-bit integer exactly (short, long long,
        unsigned int, ...). Unsigned 64-bit integers are refused: convert them explicitly. */
    template <std::integral T>
        requires (! std::same_as<T, bool> && ! std::same_as<T, std::int32_t> && ! std::same_as<T, std::int64_t>
                  && (std::is_signed_v<T> || sizeof (T) < sizeof (std::int64_t))
                  && ! std::same_as<T, char>)
    Value (T i) noexcept : storage (static_cast<std::int64_t> (i))
    {
    }

    // Out of line on purpose: inlined into the temporaries of brace-made arrays and objects,
    // std::variant's copy, move and destruction make g++ 12 warn (-Wmaybe-uninitialized) about
    // storage it cannot prove initialised, in every caller's code.
    Value (const Value&);
    Value (Value&&) noexcept;
    Value& operator= (const Value&);
    Value& operator= (Value&&) noexcept;
    ~Value();

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind> (storage.index()); }

    [[nodiscard]] bool isNull() const noexcept { return kind() == Kind::Null; }
    [[nodiscard]] bool isBool() const noexcept { return kind() == Kind::Bool; }
    /** Kind 2 only: a double with an integral value is not an integer. */
    [[nodiscard]] bool isInteger() const noexcept { return kind() == Kind::Integer; }
    /** Integer or double (never a bool). */
    [[nodiscard]] bool isNumber() const noexcept { return kind() == Kind::Integer || kind() == Kind::Double; }
    [[nodiscard]] bool isDouble() const noexcept { return kind() == Kind::Double; }
    [[nodiscard]] bool isString() const noexcept { return kind() == Kind::String; }
    [[nodiscard]] bool isArray() const noexcept { return kind() == Kind::Array; }
    [[nodiscard]] bool isObject() const noexcept { return kind() == Kind::Object; }

    // Typed access. Each raises AccessError ("expected <word> but value is <kind>") when the
    // value holds another kind; the value is left as it was.
    [[nodiscard]] bool asBool() const;
    /** An integer as it is, or a double that equals an integer in [-2^63, 2^63) exactly. */
    [[nodiscard]] std::int64_t asInt64() const;
    /** A double as it is, or an integer rounded to the nearest double. */
    [[nodiscard]] double asDouble() const;
    /** asDouble narrowed to float; magnitudes beyond the float range become infinities. */
    [[nodiscard]] float asFloat() const;
    [[nodiscard]] const std::string& asString() const;
    [[nodiscard]] std::string& asString();
    [[nodiscard]] std::string getString() const;
    [[nodiscard]] const Array& asArray() const;
    [[nodiscard]] Array& asArray();
    [[nodiscard]] const Object& asObject() const;
    [[nodiscard]] Object& asObject();

    /** Makes the value an empty object unless it is one already (other content is dropped). */
    Object& ensureObject();
    /** Makes the value an empty array unless it is one already (other content is dropped). */
    Array& ensureArray();

    /** Moves the item to the end of the array; null first becomes an empty array.
        Any other kind raises std::bad_variant_access. */
    Value& append (Value item);

    /** The member with that key. Not an object: std::bad_variant_access; no such member:
        std::out_of_range. Use find() where a missing member means a default. */
    [[nodiscard]] Value& at (std::string_view key);
    [[nodiscard]] const Value& at (std::string_view key) const;

    /** The member with that key, or nullptr when the value is no object or has no such member. */
    [[nodiscard]] Value* find (std::string_view key) noexcept;
    [[nodiscard]] const Value* find (std::string_view key) const noexcept;

    /** The array element at the index. Not an array: std::bad_variant_access; an index at or
        past the end: std::out_of_range (never a read outside the array). */
    template <std::integral I>
        requires (! std::same_as<I, bool>)
    [[nodiscard]] Value& operator[] (I index)
    {
        return element (checkedIndex (index));
    }

    template <std::integral I>
        requires (! std::same_as<I, bool>)
    [[nodiscard]] const Value& operator[] (I index) const
    {
        return element (checkedIndex (index));
    }

    /** The underlying variant, for std::visit. */
    [[nodiscard]] const Storage& variant() const noexcept { return storage; }
    [[nodiscard]] Storage& variant() noexcept { return storage; }

    /** Same kind and same content; an integer never equals a double. */
    friend bool operator== (const Value& a, const Value& b) { return a.storage == b.storage; }

private:
    template <typename I>
    static std::size_t checkedIndex (I index)
    {
        if constexpr (std::is_signed_v<I>)
            if (index < 0)
                return static_cast<std::size_t> (-1);
        return static_cast<std::size_t> (index);
    }

    Value& element (std::size_t index);
    const Value& element (std::size_t index) const;

    Storage storage;
};

static_assert (std::is_nothrow_move_constructible_v<Value>, "arrays must move their elements when they grow");
static_assert (std::is_nothrow_move_assignable_v<Value>);

/** The member of the object with that key, or nullptr; builds no string. */
[[nodiscard]] Value* findMember (Object& object, std::string_view key) noexcept;
[[nodiscard]] const Value* findMember (const Object& object, std::string_view key) noexcept;

/** A double narrowed to float as IEEE 754 rounds it (out-of-range magnitudes become
    infinities), without the undefined behaviour of a plain cast. */
[[nodiscard]] float narrowToFloat (double d) noexcept;

/** The kind name of what the value holds. */
[[nodiscard]] inline const char* kindName (const Value& value) noexcept { return kindName (value.kind()); }
} // namespace Miro::Json
