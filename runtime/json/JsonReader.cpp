#include "runtime/json/JsonReader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

namespace Miro::Json
{
namespace
{
bool isDigit (char c) noexcept
{
    return c >= '0' && c <= '9';
}

int hexDigitValue (char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendUtf8 (std::string& out, std::uint32_t codePoint)
{
    if (codePoint < 0x80)
    {
        out += static_cast<char> (codePoint);
    }
    else if (codePoint < 0x800)
    {
        const char bytes[] = { static_cast<char> (0xC0 | (codePoint >> 6)),
                               static_cast<char> (0x80 | (codePoint & 0x3F)) };
        out.append (bytes, sizeof (bytes));
    }
    else if (codePoint < 0x10000)
    {
        const char bytes[] = { static_cast<char> (0xE0 | (codePoint >> 12)),
                               static_cast<char> (0x80 | ((codePoint >> 6) & 0x3F)),
                               static_cast<char> (0x80 | (codePoint & 0x3F)) };
        out.append (bytes, sizeof (bytes));
    }
    else
    {
        const char bytes[] = { static_cast<char> (0xF0 | (codePoint >> 18)),
                               static_cast<char> (0x80 | ((codePoint >> 12) & 0x3F)),
                               static_cast<char> (0x80 | ((codePoint >> 6) & 0x3F)),
                               static_cast<char> (0x80 | (codePoint & 0x3F)) };
        out.append (bytes, sizeof (bytes));
    }
}

/** One pass of recursive descent over the byte range. Every error is raised at the cursor's
    position at that moment (or at the start of the construct the text names). */
class Reader
{
public:
    Reader (const char* data, std::size_t length) noexcept : start (data), cur (data), end (data + length) {}

    Value readDocument()
    {
        Value result;
        readValue (result, 0);
        skipSpace();
        if (cur != end)
            fail (cur, "unexpected trailing content");
        return result;
    }

private:
    [[noreturn]] void fail (const char* at, const std::string& detail) const
    {
        throw ParseError (static_cast<std::size_t> (at - start), detail);
    }

    [[noreturn]] void failUnexpected (char c) const
    {
        std::string detail = "unexpected character '";
        detail += c;
        detail += '\'';
        fail (cur, detail);
    }

    /** "expected 'x' but got 'y'" or "expected 'x' but reached end of input", at the cursor. */
    [[noreturn]] void failExpected (char wanted) const
    {
        std::string detail = "expected '";
        detail += wanted;
        if (cur == end)
        {
            detail += "' but reached end of input";
        }
        else
        {
            detail += "' but got '";
            detail += *cur;
            detail += '\'';
        }
        fail (cur, detail);
    }

    /** White space is exactly space, tab, line feed and carriage return; comments count as
        white space. */
    void skipSpace()
    {
        while (cur != end)
        {
            const char c = *cur;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            {
                ++cur;
                continue;
            }
            if (c != '/')
                return;

            if (end - cur >= 2 && cur[1] == '/')
            {
                cur += 2;
                while (cur != end && *cur != '\n' && *cur != '\r')
                    ++cur;
            }
            else if (end - cur >= 2 && cur[1] == '*')
            {
                // The star of the opening pair cannot also close the comment.
                const std::string_view rest (cur + 2, static_cast<std::size_t> (end - cur - 2));
                const auto close = rest.find ("*/");
                if (close == std::string_view::npos)
                    fail (cur, "unterminated block comment");
                cur += 2 + close + 2;
            }
            else
            {
                failUnexpected ('/');
            }
        }
    }

    /** Reads the value at the cursor into `out`, which is null. `depth` counts the arrays and
        objects that enclose it. */
    void readValue (Value& out, int depth)
    {
        skipSpace();
        if (cur == end)
            fail (cur, "unexpected end of input");

        switch (*cur)
        {
            case '"':
                out = std::string();
                readString (out.asString());
                return;

            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                readNumber (out);
                return;

            case '[':
                readArray (out, depth + 1);
                return;

            case '{':
                readObject (out, depth + 1);
                return;

            case 't':
            case 'f':
                if (end - cur >= 4 && std::memcmp (cur, "true", 4) == 0)
                {
                    cur += 4;
                    out = true;
                    return;
                }
                if (end - cur >= 5 && std::memcmp (cur, "false", 5) == 0)
                {
                    cur += 5;
                    out = false;
                    return;
                }
                fail (cur, "expected 'false'");

            case 'n':
                if (end - cur >= 4 && std::memcmp (cur, "null", 4) == 0)
                {
                    cur += 4;
                    return;
                }
                fail (cur, "expected 'null'");

            default:
                failUnexpected (*cur);
        }
    }

    void checkDepth (int depth) const
    {
        if (depth > maxNestingDepth)
            fail (cur, "nesting is deeper than " + std::to_string (maxNestingDepth) + " levels");
    }

    void readArray (Value& out, int depth)
    {
        checkDepth (depth);
        ++cur;
        auto& array = out.ensureArray();

        skipSpace();
        if (cur != end && *cur == ']')
        {
            ++cur;
            return;
        }

        // The array grows as its elements arrive: reserving ahead for every array would let text of
        // many tiny arrays cost far more memory than its own size.
        for (;;)
        {
            readValue (array.emplace_back(), depth);
            skipSpace();
            if (cur != end && *cur == ',')
            {
                ++cur;
                continue;
            }
            if (cur != end && *cur == ']')
            {
                ++cur;
                return;
            }
            failExpected (']');
        }
    }

    void readObject (Value& out, int depth)
    {
        checkDepth (depth);
        ++cur;
        auto& object = out.ensureObject();

        skipSpace();
        if (cur != end && *cur == '}')
        {
            ++cur;
            return;
        }

        std::string key;
        for (;;)
        {
            if (cur == end || *cur != '"')
                failExpected ('"');
            key.clear();
            readString (key);

            skipSpace();
            if (cur == end || *cur != ':')
                failExpected (':');
            ++cur;

            // Keys usually arrive in order (this library writes them so): append at the end
            // without a search. The first occurrence of a key wins; a later one is still read
            // in full, so that its errors count, and then dropped.
            if (object.empty() || object.rbegin()->first < key)
            {
                readValue (object.emplace_hint (object.end(), std::move (key), Value())->second, depth);
            }
            else if (auto [it, inserted] = object.try_emplace (std::move (key)); inserted)
            {
                readValue (it->second, depth);
            }
            else
            {
                Value dropped;
                readValue (dropped, depth);
            }

            skipSpace();
            if (cur != end && *cur == ',')
            {
                ++cur;
                skipSpace();
                continue;
            }
            if (cur != end && *cur == '}')
            {
                ++cur;
                return;
            }
            failExpected ('}');
        }
    }

    /** The cursor is on the opening quote. Runs without escapes are copied in one piece. The
        next quote is searched for again only when an escape has consumed it, so the text is
        scanned once however many escapes it holds. */
    void readString (std::string& out)
    {
        ++cur;
        const char* quote = nullptr;
        for (;;)
        {
            if (quote == nullptr || quote < cur)
            {
                quote = static_cast<const char*> (std::memchr (cur, '"', static_cast<std::size_t> (end - cur)));
                if (quote == nullptr)
                    quote = end;
            }
            const auto runLength = static_cast<std::size_t> (quote - cur);
            const auto* backslash = static_cast<const char*> (std::memchr (cur, '\\', runLength));

            if (backslash == nullptr)
            {
                out.append (cur, runLength);
                cur = quote;
                if (cur == end)
                    fail (cur, "expected '\"' but reached end of input");
                ++cur;
                return;
            }

            out.append (cur, static_cast<std::size_t> (backslash - cur));
            cur = backslash + 1;
            readEscape (out);
        }
    }

    /** The cursor is just after a backslash. */
    void readEscape (std::string& out)
    {
        if (cur == end)
            fail (cur, "unexpected end of string escape");

        const char c = *cur++;
        switch (c)
        {
            case '"':
            case '\\':
            case '/': out += c; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'u': break;
            default:
            {
                std::string detail = "invalid escape character '";
                detail += c;
                detail += '\'';
                fail (cur, detail);
            }
        }

        std::uint32_t codePoint = readHex4();
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF)
        {
            if (end - cur < 2 || cur[0] != '\\' || cur[1] != 'u')
                fail (cur, "expected a low surrogate escape after a high surrogate");
            cur += 2;
            const std::uint32_t low = readHex4();
            if (low < 0xDC00 || low > 0xDFFF)
                fail (cur, "expected a low surrogate after a high surrogate");
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF)
        {
            fail (cur, "unpaired low surrogate in unicode escape");
        }
        appendUtf8 (out, codePoint);
    }

    /** The four hexadecimal digits of a \u escape; the cursor is just after the "u". */
    std::uint32_t readHex4()
    {
        if (end - cur < 4)
            fail (cur, "unexpected end of unicode escape");
        std::uint32_t value = 0;
        bool valid = true;
        for (int i = 0; i < 4; ++i)
        {
            const int digit = hexDigitValue (cur[i]);
            valid = valid && digit >= 0;
            value = (value << 4) | static_cast<std::uint32_t> (digit & 0xF);
        }
        cur += 4;
        if (! valid)
            fail (cur, "invalid unicode escape");
        return value;
    }

    void skipDigits() noexcept
    {
        while (cur != end && isDigit (*cur))
            ++cur;
    }

    void readNumber (Value& out)
    {
        const char* const numberStart = cur;
        if (*cur == '-')
        {
            ++cur;
            if (cur == end)
                fail (cur, "unexpected end of number");
            if (! isDigit (*cur))
                fail (cur, "invalid number");
        }

        // A leading zero ends the integer part.
        if (*cur == '0')
            ++cur;
        else
            skipDigits();

        bool integral = true;
        if (cur != end && *cur == '.')
        {
            ++cur;
            if (cur == end || ! isDigit (*cur))
                fail (cur, "expected digit after decimal point");
            skipDigits();
            integral = false;
        }
        if (cur != end && (*cur == 'e' || *cur == 'E'))
        {
            ++cur;
            if (cur != end && (*cur == '+' || *cur == '-'))
                ++cur;
            if (cur == end || ! isDigit (*cur))
                fail (cur, "expected digit in exponent");
            skipDigits();
            integral = false;
        }

        if (integral)
        {
            std::int64_t i = 0;
            const auto result = std::from_chars (numberStart, cur, i);
            if (result.ec == std::errc() && result.ptr == cur)
            {
                out = i;
                return;
            }
        }

        // std::from_chars is locale-independent and correctly rounded; it reports overflow and
        // underflow to zero as out of range but accepts subnormal results and literal zeros.
        double d = 0.0;
        const auto result = std::from_chars (numberStart, cur, d);
        if (result.ec != std::errc() || result.ptr != cur || ! std::isfinite (d))
            fail (cur, "failed to parse number");
        out = d;
    }

    const char* const start;
    const char* cur;
    const char* const end;
};
} // namespace

Value parse (const char* data, std::size_t length)
{
    if (data == nullptr)
        length = 0;
    Reader reader (data != nullptr ? data : "", length);
    return reader.readDocument();
}
} // namespace Miro::Json
