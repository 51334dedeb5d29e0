/*
 * Turns a value into JSON text by walking it recursively and appending to one string owned by the
 * caller. Writer chooses by kind: scalars go to the append helpers, while arrays and objects write
 * their brackets and call write() for each child one level deeper. The level serves only the
 * indentation. Nothing clears the output, so appendJson extends whatever the string already holds
 * and toString starts from an empty one.
 */
#include "runtime/json/JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace Miro::Json
{
namespace
{
constexpr double int64Range = 9223372036854775808.0;

/** For each byte: 0 written as it is, 1 escaped with its short form, 2 escaped as \u00xx. */
constexpr std::array<std::uint8_t, 256> escapeClasses = []
{
    std::array<std::uint8_t, 256> classes {};
    for (int c = 0; c < 0x20; ++c)
        classes[static_cast<std::size_t> (c)] = 2;
    for (const unsigned char c : { '"', '\\', '\b', '\t', '\n', '\f', '\r' })
        classes[c] = 1;
    return classes;
}();

void appendInteger (std::string& out, std::int64_t i)
{
    // The longest result, -9223372036854775808, takes 20 characters. std::to_chars writes no
    // terminator, hence the append by pointer range.
    char buffer[24];
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), i);
    out.append (buffer, result.ptr);
}

void appendDouble (std::string& out, double d)
{
    // JSON has no notation for NaN or the infinities.
    if (! std::isfinite (d))
    {
        out += "null";
        return;
    }
    // The range test keeps the cast defined. 3.0 is written as 3, so the reader returns it as an
    // integer, and -0.0 is written as 0. 1e20 is out of range and goes on to the digits below as
    // 1e+20.
    if (std::trunc (d) == d && d >= -int64Range && d < int64Range)
    {
        appendInteger (out, static_cast<std::int64_t> (d));
        return;
    }

    // std::to_chars with a precision renders exactly as printf's "%.*g" does in the C locale,
    // so the decimal mark is "." whatever the process locale is.
    char buffer[32];
    // Shorter text is tried first and kept only if it reads back to the same double. 0.1 passes at
    // 15 digits; 0.1 + 0.2 gives 0.3 at both 15 and 16, which reads back differently, and so needs
    // 0.30000000000000004.
    for (const int precision : { 15, 16 })
    {
        const auto written = std::to_chars (buffer, buffer + sizeof (buffer), d, std::chars_format::general, precision);
        double back = 0.0;
        const auto read = std::from_chars (buffer, written.ptr, back);
        if (read.ec == std::errc() && back == d)
        {
            out.append (buffer, written.ptr);
            return;
        }
    }
    // 17 significant digits identify every finite double, so no read-back is needed.
    const auto written = std::to_chars (buffer, buffer + sizeof (buffer), d, std::chars_format::general, 17);
    out.append (buffer, written.ptr);
}

void appendString (std::string& out, const std::string& s)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    out += '"';
    // Start of the pending stretch of bytes that need no escape. It is copied in one piece when an
    // escape or the end is reached: for a, line feed, b the output gets a, then \n, then b.
    const char* run = s.data();
    const char* const end = s.data() + s.size();
    for (const char* p = run; p != end; ++p)
    {
        // Plain char may be signed, and a negative value must not index the table.
        const auto byte = static_cast<unsigned char> (*p);
        const auto escapeClass = escapeClasses[byte];
        if (escapeClass == 0)
            continue;

        out.append (run, p);
        run = p + 1;
        if (escapeClass == 2)
        {
            const char escape[] = { '\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0xF] };
            out.append (escape, sizeof (escape));
            continue;
        }
        out += '\\';
        switch (byte)
        {
            case '\b': out += 'b'; break;
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\f': out += 'f'; break;
            case '\r': out += 'r'; break;
            default:   out += static_cast<char> (byte); break; // the quote and the backslash
        }
    }
    // Copies what follows the last escape, or the whole string if there was none.
    out.append (run, end);
    out += '"';
}

class Writer
{
public:
    // Keeps a reference, so the string must outlive the writer. Negative indents become 0, which
    // also keeps the conversion to size_t from wrapping.
    Writer (std::string& output, int indentSpaces) noexcept
        : out (output), indent (indentSpaces > 0 ? static_cast<std::size_t> (indentSpaces) : 0)
    {
    }

    void write (const Value& value, std::size_t level)
    {
        switch (value.kind())
        {
            case Kind::Null:    out += "null"; return;
            case Kind::Bool:    out += value.asBool() ? "true" : "false"; return;
            case Kind::Integer: appendInteger (out, std::get<std::int64_t> (value.variant())); return;
            case Kind::Double:  appendDouble (out, std::get<double> (value.variant())); return;
            case Kind::String:  appendString (out, value.asString()); return;
            case Kind::Array:   writeArray (value.asArray(), level); return;
            case Kind::Object:  writeObject (value.asObject(), level); return;
        }
    }

private:
    void newLine (std::size_t level)
    {
        out += '\n';
        // With an indent of 4, level 2 starts with 8 spaces.
        out.append (indent * level, ' ');
    }

    void writeArray (const Array& array, std::size_t level)
    {
        out += '[';
        bool first = true;
        for (const auto& element : array)
        {
            if (! first)
                out += ',';
            first = false;
            if (indent > 0)
                newLine (level + 1);
            write (element, level + 1);
        }
        // The closing bracket returns to the container's own level; an empty array stays [] even
        // in indented text.
        if (indent > 0 && ! array.empty())
            newLine (level);
        out += ']';
    }

    void writeObject (const Object& object, std::size_t level)
    {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : object)
        {
            if (! first)
                out += ',';
            first = false;
            if (indent > 0)
                newLine (level + 1);
            // Keys are escaped just like string values.
            appendString (out, key);
            out += indent > 0 ? ": " : ":";
            write (member, level + 1);
        }
        if (indent > 0 && ! object.empty())
            newLine (level);
        out += '}';
    }

    std::string& out;
    const std::size_t indent;
};
} // namespace

void appendJson (std::string& out, const Value& value, int indent)
{
    Writer (out, indent).write (value, 0);
}

std::string toString (const Value& value, int indent)
{
    std::string out;
    appendJson (out, value, indent);
    return out;
}
} // namespace Miro::Json
