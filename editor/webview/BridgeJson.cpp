#include "editor/webview/BridgeJson.h"

#include "runtime/json/JsonError.h"
#include "runtime/json/JsonReader.h"

#include <charconv>
#include <system_error>

namespace semacro
{
namespace
{
/** The index just past the string that opens at text[start] (a '"'), its escapes skipped; the
    text's size when the string is not closed. Every scan below uses it to look only at what
    lies outside strings. */
std::size_t endOfString (std::string_view text, std::size_t start)
{
    for (std::size_t i = start + 1; i < text.size(); ++i)
    {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

/** The deepest nesting of arrays and objects in a JSON text, strings skipped. */
int nestingDepth (std::string_view text)
{
    int depth = 0, deepest = 0;

    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        switch (c)
        {
            case '"': i = endOfString (text, i) - 1; break;
            case '[':
            case '{': deepest = std::max (deepest, ++depth); break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return deepest;
}

void appendUtf8 (std::string& out, std::uint32_t c)
{
    if (c < 0x80)
    {
        out += static_cast<char> (c);
    }
    else if (c < 0x800)
    {
        out += static_cast<char> (0xc0 | (c >> 6));
        out += static_cast<char> (0x80 | (c & 0x3f));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char> (0xe0 | (c >> 12));
        out += static_cast<char> (0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char> (0x80 | (c & 0x3f));
    }
    else
    {
        out += static_cast<char> (0xf0 | (c >> 18));
        out += static_cast<char> (0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char> (0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char> (0x80 | (c & 0x3f));
    }
}

/** Reads the four hex digits of a "\uXXXX" escape that starts at text[i]; -1 when it is none. */
int escapedUnit (std::string_view text, std::size_t i)
{
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
        return -1;
    int value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k)
    {
        const int digit = juce::CharacterFunctions::getHexDigitValue (static_cast<juce::juce_wchar> (text[k]));
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

/** JUCE's reader takes each "\uXXXX" escape as one character, so an escaped surrogate pair would
    become two broken characters. This writes escaped pairs as the UTF-8 of the character they
    stand for, and a surrogate without its partner as U+FFFD. */
std::string withSurrogatesResolved (std::string_view text)
{
    if (text.find ("\\u") == std::string_view::npos)
        return std::string (text);

    std::string out;
    out.reserve (text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (! inString)
        {
            inString = c == '"';
            out += c;
            continue;
        }
        if (c == '"')
        {
            inString = false;
            out += c;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size())
        {
            out += c;
            continue;
        }

        const int unit = escapedUnit (text, i);
        if (unit < 0xd800 || unit > 0xdfff)
        {
            out.append (text.substr (i, 2)); // any other escape stays as it is
            ++i;
            continue;
        }

        const int low = unit < 0xdc00 ? escapedUnit (text, i + 6) : -1;
        if (low >= 0xdc00 && low <= 0xdfff)
        {
            appendUtf8 (out, 0x10000u + ((static_cast<std::uint32_t> (unit) - 0xd800u) << 10) + (static_cast<std::uint32_t> (low) - 0xdc00u));
            i += 11;
        }
        else
        {
            appendUtf8 (out, 0xfffd);
            i += 5;
        }
    }
    return out;
}

/** JUCE's reader gathers a number's integer digits in a 64-bit integer before it looks for a
    fraction or an exponent, and its exponent digits in an int, so 19 integer digits or 10
    exponent digits overflow it (undefined behaviour; in practice a wrapped, wrong value, and a
    page writes 1e20 as 21 digits). This writes every number with 19 integer digits or more, or 5
    exponent digits or more, in scientific form ("1.2345e+20"), which JUCE reads as a double from
    the start. False when such a number is beyond the range of a double, or when a text with
    such digits is not strict JSON as a whole (nothing may follow its value). */
bool withLongNumbersAsDoubles (std::string& text)
{
    const auto isDigit = [] (char c) { return c >= '0' && c <= '9'; };
    const auto hasLongDigitRun = [&] {
        std::size_t run = 0;
        for (std::size_t k = 0; k < text.size(); ++k)
        {
            run = isDigit (text[k]) ? run + 1 : 0;
            if (run >= 19)
                return true;
            if (run >= 5)
            {
                // An exponent's digits: after "e", "E", "e-", "E+", ...
                std::size_t before = k + 1 - run;
                if (before > 0 && (text[before - 1] == '-' || text[before - 1] == '+'))
                    --before;
                if (before > 0 && (text[before - 1] == 'e' || text[before - 1] == 'E'))
                    return true;
            }
        }
        return false;
    };
    if (! hasLongDigitRun())
        return true;

    // JUCE's reader is lenient (single quotes, a sign before a string) and so sees other token
    // boundaries than JSON does: a text with such numbers must be strict JSON, so that the scan
    // below sees the numbers JUCE will read.
    try
    {
        (void) Miro::Json::parse (text);
    }
    catch (const Miro::Json::ParseError&)
    {
        return false;
    }

    std::string out;
    out.reserve (text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const char c = text[i];
        if (c == '"')
        {
            const auto end = endOfString (text, i);
            out.append (text, i, end - i);
            i = end;
            continue;
        }
        if (! (isDigit (c) || c == '-' || c == '.'))
        {
            out += c;
            ++i;
            continue;
        }

        // A number as JUCE's reader takes it: a run of digits, signs, points and exponent marks.
        const auto inNumber = [&] (char n) { return isDigit (n) || n == '-' || n == '+' || n == '.' || n == 'e' || n == 'E'; };
        std::size_t end = i;
        while (end < text.size() && inNumber (text[end]))
            ++end;
        const auto digitsFrom = [&] (std::size_t k) {
            while (k < end && (text[k] == '-' || text[k] == '+'))
                ++k;
            std::size_t count = 0;
            while (k < end && isDigit (text[k]))
                ++k, ++count;
            return count;
        };
        const std::size_t integerDigits = digitsFrom (i);
        std::size_t exponentDigits = 0;
        for (std::size_t k = i; k < end; ++k)
            if (text[k] == 'e' || text[k] == 'E')
            {
                exponentDigits = digitsFrom (k + 1);
                break;
            }
        if (integerDigits < 19 && exponentDigits < 5)
        {
            out.append (text, i, end - i);
            i = end;
            continue;
        }

        double value = 0.0;
        const auto [parsedEnd, error] = std::from_chars (text.data() + i, text.data() + end, value);
        if (error != std::errc() || parsedEnd != text.data() + end)
            return false;
        char buffer[32];
        const auto written = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::scientific);
        out.append (buffer, written.ptr);
        i = end;
    }
    text = std::move (out);
    return true;
}

/** JUCE's reader takes whatever follows a "-" as the first digit of a number (a quote, a letter,
    any character, with its code as the digit's value), so a sign before anything but a digit
    makes it read junk, and can overflow its integer; and it takes single-quoted strings. Neither
    is JSON: a text with either outside its strings is refused before JUCE sees it. */
bool hasLenientTokens (std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"')
            i = endOfString (text, i) - 1;
        else if (c == '\'')
            return true;
        else if (c == '-' && (i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9'))
            return true;
    }
    return false;
}

/** A copy that holds only what JSON can: see BridgeJson::write. */
juce::var jsonSafe (const juce::var& value, int depth)
{
    if (value.isVoid() || value.isBool() || value.isInt() || value.isInt64() || value.isString())
        return value;

    if (value.isDouble())
        return std::isfinite (static_cast<double> (value)) ? value : juce::var();

    if (depth >= BridgeJson::maximumDepth)
        return {};

    if (const auto* array = value.getArray())
    {
        juce::Array<juce::var> copy;
        copy.ensureStorageAllocated (array->size());
        for (const auto& item : *array)
            copy.add (jsonSafe (item, depth + 1));
        return copy;
    }

    if (auto* object = value.getDynamicObject(); object != nullptr && ! value.isMethod())
    {
        auto copy = new juce::DynamicObject();
        for (const auto& property : object->getProperties())
            copy->setProperty (property.name, jsonSafe (property.value, depth + 1));
        return juce::var (copy);
    }

    return {};
}

/** JUCE writes the bell character as "\a", which JSON does not know; this makes it "\u0007". */
std::string withStandardEscapes (const juce::String& text)
{
    std::string out = text.toStdString();
    if (out.find ("\\a") == std::string::npos)
        return out;

    std::string fixed;
    fixed.reserve (out.size() + 8);
    bool inString = false;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const char c = out[i];
        if (inString && c == '\\' && i + 1 < out.size())
        {
            if (out[i + 1] == 'a')
                fixed += "\\u0007";
            else
                fixed.append (out, i, 2);
            ++i;
            continue;
        }
        if (c == '"')
            inString = ! inString;
        fixed += c;
    }
    return fixed;
}
} // namespace

std::optional<juce::var> BridgeJson::parse (std::string_view text)
{
    if (! juce::CharPointer_UTF8::isValidString (text.data(), static_cast<int> (std::min<std::size_t> (text.size(), INT32_MAX))))
        return std::nullopt;

    if (nestingDepth (text) > maximumDepth)
        return std::nullopt;

    if (hasLenientTokens (text))
        return std::nullopt;

    auto resolved = withSurrogatesResolved (text);
    if (! withLongNumbersAsDoubles (resolved))
        return std::nullopt;
    juce::var result;
    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (resolved.data(), static_cast<int> (resolved.size())), result);
    if (parsed.failed() || ! (result.isObject() || result.isArray()))
        return std::nullopt;

    return result;
}

std::string BridgeJson::write (const juce::var& value)
{
    return withStandardEscapes (juce::JSON::toString (jsonSafe (value, 0), true));
}
} // namespace semacro
