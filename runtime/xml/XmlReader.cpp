/*
 * Turns a byte range into an Element tree by recursive descent over a single cursor. document()
 * skips whatever may surround the root, then element() and content() call each other once per
 * nesting level, with the depth passed down as a number. Helpers start with the cursor on the
 * construct they read and leave it just past that construct. Failures end in fail(), which throws
 * with the cursor's byte offset, so moving the cursor before a failing check changes the reported
 * position. The returned tree owns its strings and does not depend on the input once parsing is
 * done.
 */
#include "runtime/xml/XmlReader.h"

#include "runtime/text/TextUtilities.h"

#include <cstring>

namespace Miro::Xml
{
// The full message goes to what(), while the offset and the bare detail stay readable on their
// own. Empty input, for instance, gives position 0 and "expected root element".
ParseError::ParseError (std::size_t position, const std::string& detail)
    : std::runtime_error ("XML parse error at position " + std::to_string (position) + ": " + detail),
      errorPosition (position),
      errorDetail (detail)
{
}

namespace
{
bool isWhitespace (char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isAsciiLetter (char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isNameStart (char c) noexcept { return isAsciiLetter (c) || c == ':' || c == '_'; }

// Bytes from 0x80 up match none of these ranges, whether char is signed or not, so a name with a
// non-ASCII letter ends at that byte.
bool isNameByte (char c) noexcept
{
    return isNameStart (c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Applies to character references only; the caller has already refused values above 0x10FFFF,
// which is why no upper bound appears here. The gap from 0xD800 to 0xDFFF holds the surrogates,
// which have no UTF-8 form.
bool isAllowedCharacter (std::uint32_t c) noexcept
{
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && (c < 0xD800 || c > 0xDFFF));
}

// A cursor over the bytes; every error is raised where the cursor stands.
class Reader
{
public:
    Reader (const char* data, std::size_t length) : text (data, length) {}

    Element document()
    {
        skipMisc();
        if (atEnd())
            fail ("expected root element");
        auto root = element (1);
        skipMisc();
        if (! atEnd())
            fail ("unexpected trailing content");
        return root;
    }

private:
    std::string_view text;
    // Never passes text.size(): each fixed advance follows a check that those bytes exist.
    // lookingAt relies on this, because its unsigned subtraction would wrap and compare() would
    // throw inside a noexcept method.
    std::size_t pos = 0;

    [[noreturn]] void fail (const std::string& detail) const { throw ParseError (pos, detail); }

    [[nodiscard]] bool atEnd() const noexcept { return pos >= text.size(); }

    [[nodiscard]] bool lookingAt (std::string_view s) const noexcept
    {
        return text.size() - pos >= s.size() && text.compare (pos, s.size(), s) == 0;
    }

    // Advances only on a match, so the reported position is that of the offending byte. The end is
    // tested first because text[pos] is not readable there.
    void expect (char wanted)
    {
        std::string detail = "expected '";
        detail += wanted;
        detail += "'";
        if (atEnd())
            fail (detail + " but reached end of input");
        if (text[pos] != wanted)
            fail (detail + " but got '" + text[pos] + "'");
        ++pos;
    }

    void skipWhitespace() noexcept
    {
        while (! atEnd() && isWhitespace (text[pos]))
            ++pos;
    }

    // White space, comments and processing instructions around the root element.
    void skipMisc()
    {
        for (;;)
        {
            skipWhitespace();
            if (lookingAt ("<!--"))
                skipComment();
            else if (lookingAt ("<?"))
                skipProcessingInstruction();
            else
                return;
        }
    }

    void skipComment()
    {
        // The search starts after the whole opener, so its dashes cannot also serve as the closer:
        // "<!-->" is still an open comment.
        pos += 4;
        const auto end = text.find ("-->", pos);
        if (end == std::string_view::npos)
        {
            pos = text.size();
            fail ("unterminated comment");
        }
        pos = end + 3;
    }

    void skipProcessingInstruction()
    {
        pos += 2;
        readName();
        const auto end = text.find ("?>", pos);
        if (end == std::string_view::npos)
        {
            pos = text.size();
            fail ("unterminated processing instruction");
        }
        pos = end + 2;
    }

    std::string_view readName()
    {
        if (atEnd() || ! isNameStart (text[pos]))
            fail ("expected name");
        const auto start = pos++;
        while (! atEnd() && isNameByte (text[pos]))
            ++pos;
        return text.substr (start, pos - start);
    }

    // Expects the cursor on "<" and leaves it after the element's last ">". The depth test comes
    // before any byte is consumed and bounds the recursion: depth 512 is read, 513 is refused.
    Element element (int depth)
    {
        if (depth > maxNestingDepth)
            fail ("elements nested deeper than " + std::to_string (maxNestingDepth) + " levels");

        Element e;
        expect ('<');
        e.name = readName();

        for (;;)
        {
            skipWhitespace();
            // End of input does not leave the loop here; it falls through to readName(), which
            // fails. After the loop text[pos] is therefore a readable "/" or ">".
            if (! atEnd() && (text[pos] == '/' || text[pos] == '>'))
                break;
            std::string name (readName());
            skipWhitespace();
            expect ('=');
            skipWhitespace();
            auto value = attributeValue();
            // emplace() keeps the first value of a repeated name: a="1" a="2" yields "1".
            e.attributes.emplace (std::move (name), std::move (value));
        }

        if (text[pos] == '/')
        {
            ++pos;
            expect ('>');
            return e;
        }
        ++pos;

        content (e, depth);

        pos += 2; // "</", seen by content()
        const auto closing = readName();
        // readName() has already moved on, so a mismatch is reported just after the closing name.
        if (closing != e.name)
            fail ("mismatched closing tag </" + std::string (closing) + ">, expected </" + e.name + ">");
        skipWhitespace();
        expect ('>');
        return e;
    }

    // Reads up to, but not past, the "</" of the enclosing element, and returns only when it has
    // seen it. Text pieces around comments are joined, so "a<!-- x -->b" gives "ab". Other markup
    // starting with "<!" is handed to element(), where the "!" fails as a name.
    void content (Element& e, int depth)
    {
        std::string collected;
        for (;;)
        {
            if (atEnd())
                fail ("unterminated element");

            const char c = text[pos];
            if (c == '<')
            {
                if (lookingAt ("</"))
                    break;
                if (lookingAt ("<!--"))
                    skipComment();
                else if (lookingAt ("<?"))
                    skipProcessingInstruction();
                else
                    e.children.push_back (element (depth + 1));
            }
            else if (c == '&')
            {
                reference (collected);
            }
            else
            {
                // Copies a whole run at once. The current byte is neither "<" nor "&", so the
                // cursor moves by at least one; without a further stop it reaches the end and the
                // next pass reports the unterminated element.
                const auto stop = text.find_first_of ("<&", pos);
                const auto end = stop == std::string_view::npos ? text.size() : stop;
                collected.append (text.substr (pos, end - pos));
                pos = end;
            }
        }

        if (e.children.empty())
            e.text = std::move (collected);
    }

    // Only the quote that opened the value closes it; the other kind is ordinary text. Tabs and
    // line breaks are kept as they are, not turned into spaces.
    std::string attributeValue()
    {
        if (atEnd() || (text[pos] != '"' && text[pos] != '\''))
            fail ("expected quoted attribute value");
        const char quote = text[pos++];

        std::string value;
        for (;;)
        {
            if (atEnd())
                fail ("unterminated attribute value");
            const char c = text[pos];
            if (c == quote)
            {
                ++pos;
                return value;
            }
            if (c == '<')
                fail ("'<' is not allowed in attribute value");
            if (c == '&')
            {
                reference (value);
            }
            else
            {
                value.push_back (c);
                ++pos;
            }
        }
    }

    // At "&": the name runs to the next ";", which may lie anywhere up to the end of the text.
    void reference (std::string& out)
    {
        ++pos;
        const auto semicolon = text.find (';', pos);
        if (semicolon == std::string_view::npos)
        {
            pos = text.size();
            fail ("unterminated entity reference");
        }

        // Readable because a semicolon was found at or after pos. For "&;" it is the semicolon
        // itself, and the empty name fails below as unknown.
        if (text[pos] == '#')
        {
            ++pos;
            characterReference (out, semicolon);
            pos = semicolon + 1;
            return;
        }

        const auto name = text.substr (pos, semicolon - pos);
        pos = semicolon;
        if (name == "lt")
            out.push_back ('<');
        else if (name == "gt")
            out.push_back ('>');
        else if (name == "amp")
            out.push_back ('&');
        else if (name == "quot")
            out.push_back ('"');
        else if (name == "apos")
            out.push_back ('\'');
        else
            fail ("unknown entity '&" + std::string (name) + ";'");
        pos = semicolon + 1;
    }

    // Leaves the cursor on the semicolon, which the caller steps over. For "&#x41;" the base
    // becomes 16 and the value goes 4, then 4 x 16 + 1 = 65, appended as "A".
    void characterReference (std::string& out, std::size_t semicolon)
    {
        std::uint32_t base = 10;
        if (pos < semicolon && (text[pos] == 'x' || text[pos] == 'X'))
        {
            base = 16;
            ++pos;
        }
        if (pos == semicolon)
            fail ("empty character reference");

        std::uint32_t value = 0;
        for (; pos < semicolon; ++pos)
        {
            const char c = text[pos];
            // Starting at the base marks "not a digit": a byte that no branch converts, such as
            // "a" in a decimal reference, fails the test below.
            std::uint32_t digit = base;
            if (c >= '0' && c <= '9')
                digit = std::uint32_t (c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = std::uint32_t (c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F')
                digit = std::uint32_t (c - 'A' + 10);
            if (digit >= base)
                fail (std::string ("invalid digit '") + c + "' in character reference");

            // Checked at every digit, so a long digit string cannot overflow.
            value = value * base + digit;
            if (value > 0x10FFFF)
                fail ("character reference out of range");
        }

        if (! isAllowedCharacter (value))
            fail ("character reference to an invalid XML character");
        okvp::appendUtf8 (out, value);
    }
};
} // namespace

// Uses the same two byte tests as readName(), so both must change together for the answer to stay
// true of the reader.
bool isValidName (std::string_view name) noexcept
{
    if (name.empty() || ! isNameStart (name.front()))
        return false;
    for (const char c : name)
        if (! isNameByte (c))
            return false;
    return true;
}

Element parse (const char* data, std::size_t length)
{
    return Reader (data, length).document();
}
} // namespace Miro::Xml
