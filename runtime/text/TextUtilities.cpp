/*
 * Converts text of unknown encoding to UTF-8 and provides the code-point routines that this
 * conversion and other callers build on. decodeTextToUtf8 tries the byte-order marks first, then
 * strict UTF-8, and falls back to Windows-1252 only when validation fails. Both conversion paths
 * emit through appendUtf8, while validation steps through decodeUtf8CodePoint. The functions share
 * no mutable state.
 */
#include "runtime/text/TextUtilities.h"

#include <array>
#include <cstring>

namespace okvp
{
namespace
{
constexpr std::uint32_t unassignedWindows1252 = 0x0007;

// Code points of the bytes 0x80..0x9F in the Windows-1252 code page; the five bytes the code
// page leaves unassigned read as BEL, so that they stay visible as "something odd was here".
constexpr std::array<std::uint32_t, 32> windows1252High {
    0x20AC, unassignedWindows1252, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, unassignedWindows1252, 0x017D, unassignedWindows1252,
    unassignedWindows1252, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, unassignedWindows1252, 0x017E, 0x0178,
};

std::uint32_t windows1252CodePoint (unsigned char byte) noexcept
{
    if (byte >= 0x80 && byte <= 0x9F)
        return windows1252High[byte - 0x80u];
    return byte;
}

// Expects the two-byte mark to be present: the caller has already used it to choose the byte
// order.
std::string decodeUtf16 (const unsigned char* bytes, std::size_t length, bool littleEndian)
{
    const auto unitAt = [&] (std::size_t offset) -> std::uint32_t {
        return littleEndian ? (std::uint32_t (bytes[offset]) | (std::uint32_t (bytes[offset + 1]) << 8))
                            : ((std::uint32_t (bytes[offset]) << 8) | std::uint32_t (bytes[offset + 1]));
    };

    std::string out;
    out.reserve (length);
    // Starts past the byte-order mark; an odd last byte has no partner and is ignored.
    for (std::size_t offset = 2; offset + 1 < length; offset += 2)
    {
        auto unit = unitAt (offset);
        if (unit == 0)
            break;
        // A high surrogate without a low one after it stays as it is, and appendUtf8 writes it as
        // three bytes.
        if (unit >= 0xD800 && unit <= 0xDBFF && offset + 3 < length)
        {
            const auto low = unitAt (offset + 2);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                // For example, D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
                unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
                // Skips the low surrogate; the loop's own step then passes the high one.
                offset += 2;
            }
        }
        appendUtf8 (out, unit);
    }
    return out;
}

bool isValidUtf8 (const unsigned char* bytes, std::size_t length) noexcept
{
    for (std::size_t position = 0; position < length;)
    {
        const auto decoded = decodeUtf8CodePoint (bytes, length, position);
        if (! decoded.valid)
            return false;
        position += decoded.length;
    }
    return true;
}

bool isContinuation (unsigned char byte) noexcept { return byte >= 0x80 && byte <= 0xBF; }

char foldAscii (char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c; }
} // namespace

std::string decodeTextToUtf8 (const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const unsigned char*> (data);
    std::string out;
    if (length == 0)
        return out;

    // The mark tests below read bytes[1], so a single byte is settled here. Its value is taken
    // directly as the code point, without the Windows-1252 table.
    if (length == 1)
    {
        if (bytes[0] != 0)
            appendUtf8 (out, bytes[0]);
        return out;
    }

    if (bytes[0] == 0xFF && bytes[1] == 0xFE)
        return decodeUtf16 (bytes, length, true);
    if (bytes[0] == 0xFE && bytes[1] == 0xFF)
        return decodeUtf16 (bytes, length, false);

    if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    {
        bytes += 3;
        length -= 3;
    }
    // Cutting at the NUL before validation keeps whatever follows it from influencing the choice
    // of encoding.
    if (const void* nul = std::memchr (bytes, 0, length))
        length = static_cast<std::size_t> (static_cast<const unsigned char*> (nul) - bytes);

    // The choice covers the whole text: a single malformed byte makes every byte read as
    // Windows-1252, so a valid C3 A9 elsewhere in it turns into two characters.
    if (isValidUtf8 (bytes, length))
        return std::string (reinterpret_cast<const char*> (bytes), length);

    out.reserve (length + length / 2);
    for (std::size_t i = 0; i < length; ++i)
        appendUtf8 (out, windows1252CodePoint (bytes[i]));
    return out;
}

Utf8CodePoint decodeUtf8CodePoint (const void* data, std::size_t length, std::size_t position) noexcept
{
    if (position >= length)
        return {};

    const auto* bytes = static_cast<const unsigned char*> (data);
    const auto lead = bytes[position];
    // A length of 1 even on failure guarantees that a caller stepping by it moves forward.
    const Utf8CodePoint invalid { lead, 1, false };

    if (lead < 0x80)
        return { lead, 1, true };

    std::size_t sequenceLength = 0;
    std::uint32_t value = 0;
    if (lead >= 0xC0 && lead <= 0xDF)
    {
        sequenceLength = 2;
        value = lead & 0x1Fu;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        sequenceLength = 3;
        value = lead & 0x0Fu;
    }
    else if (lead >= 0xF0 && lead <= 0xF7)
    {
        sequenceLength = 4;
        value = lead & 0x07u;
    }
    else
    {
        return invalid;
    }

    // The check at the top ensures position < length, so this subtraction cannot wrap.
    if (sequenceLength > length - position)
        return invalid;

    for (std::size_t i = 1; i < sequenceLength; ++i)
    {
        const auto byte = bytes[position + i];
        if (! isContinuation (byte))
            return invalid;
        value = (value << 6) | (byte & 0x3Fu);
    }

    // Indexed by sequence length, to reject overlong forms: C0 80 decodes to 0, below the 0x80
    // that two bytes must reach. Lengths 0 and 1 never get here.
    constexpr std::array<std::uint32_t, 5> smallestForLength { 0, 0, 0x80, 0x800, 0x10000 };
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF || value < smallestForLength[sequenceLength])
        return invalid;

    return { value, sequenceLength, true };
}

void appendUtf8 (std::string& text, std::uint32_t codePoint)
{
    const auto put = [&text] (std::uint32_t byte) { text.push_back (static_cast<char> (static_cast<unsigned char> (byte))); };

    if (codePoint < 0x80)
    {
        put (codePoint);
    }
    else if (codePoint < 0x800)
    {
        put (0xC0 | (codePoint >> 6));
        put (0x80 | (codePoint & 0x3F));
    }
    else if (codePoint <= 0xFFFF)
    {
        // For example, U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
        put (0xE0 | (codePoint >> 12));
        put (0x80 | ((codePoint >> 6) & 0x3F));
        put (0x80 | (codePoint & 0x3F));
    }
    else
    {
        put (0xF0 | ((codePoint >> 18) & 0x07));
        put (0x80 | ((codePoint >> 12) & 0x3F));
        put (0x80 | ((codePoint >> 6) & 0x3F));
        put (0x80 | (codePoint & 0x3F));
    }
}

bool isUnicodeWhitespace (std::uint32_t c) noexcept
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

bool endsWithIgnoringAsciiCase (std::string_view text, std::string_view suffix) noexcept
{
    // Without this check the subtraction below would wrap and substr would throw out of a noexcept
    // function.
    if (text.size() < suffix.size())
        return false;
    const auto tail = text.substr (text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (foldAscii (tail[i]) != foldAscii (suffix[i]))
            return false;
    return true;
}

// Tests sequences by byte ranges of its own instead of calling decodeUtf8CodePoint, so a change to
// what counts as well-formed has to be made in both places.
std::string truncateUtf8 (std::string_view text, std::uint64_t maxCharacters)
{
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*> (text.data());
    const auto length = text.size();

    std::uint64_t copied = 0;
    // The limit counts characters, not bytes, so the result can be up to four times maxCharacters
    // bytes long. Dropped bytes advance i but not copied.
    for (std::size_t i = 0; i < length && copied < maxCharacters;)
    {
        const auto lead = bytes[i];
        if (lead < 0x20)
        {
            ++i;
            continue;
        }
        if (lead < 0x80)
        {
            out.push_back (static_cast<char> (lead));
            ++copied;
            ++i;
            continue;
        }

        // Stays 0 for stray continuation bytes, for C0 and C1, which could only begin overlong
        // forms, and for F5 and above, which would exceed U+10FFFF.
        std::size_t sequenceLength = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            sequenceLength = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            sequenceLength = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            sequenceLength = 4;

        // The length test comes first, so the loop never reads past the end of the text.
        bool whole = sequenceLength != 0 && sequenceLength <= length - i;
        for (std::size_t k = 1; whole && k < sequenceLength; ++k)
            whole = isContinuation (bytes[i + k]);
        if (whole)
        {
            // The second byte rules out overlong forms, surrogates and values above U+10FFFF.
            const auto second = bytes[i + 1];
            whole = ! ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0)
                       || (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90));
        }

        if (! whole)
        {
            // Drops only the lead byte, so that the bytes after it are examined again: E2 82 41
            // loses E2 and then 82, but keeps the 'A'.
            ++i;
            continue;
        }
        out.append (text.substr (i, sequenceLength));
        ++copied;
        i += sequenceLength;
    }
    return out;
}
} // namespace okvp
