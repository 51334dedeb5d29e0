#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace okvp
{
/** One UTF-8 sequence as read by decodeUtf8CodePoint. An invalid sequence reports the lead
    byte's value as the code point and a length of 1, so a caller can step one byte on. */
struct Utf8CodePoint
{
    std::uint32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};

/** Turns the bytes of a text file of undeclared encoding into UTF-8. UTF-16 with a byte-order
    mark is converted, a UTF-8 byte-order mark is dropped, the text ends at its first NUL, and
    bytes that are not valid UTF-8 are read as Windows-1252. Never fails. Any thread. */
[[nodiscard]] std::string decodeTextToUtf8 (const void* data, std::size_t length);
[[nodiscard]] inline std::string decodeTextToUtf8 (std::string_view bytes)
{
    return decodeTextToUtf8 (bytes.data(), bytes.size());
}

/** Decodes the UTF-8 sequence that starts at byte `position`. Rejects truncated sequences,
    stray continuation bytes, overlong forms, surrogates and values above U+10FFFF. */
[[nodiscard]] Utf8CodePoint decodeUtf8CodePoint (const void* data, std::size_t length, std::size_t position) noexcept;

/** Appends the UTF-8 form of a code point (at most U+10FFFF; a surrogate is written as
    three bytes like any other value below 0x10000). */
void appendUtf8 (std::string& text, std::uint32_t codePoint);

/** Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
    U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. */
[[nodiscard]] bool isUnicodeWhitespace (std::uint32_t codePoint) noexcept;

/** Whether the text ends with the suffix, with the ASCII letters A to Z taken as a to z and
    every other byte compared as itself. */
[[nodiscard]] bool endsWithIgnoringAsciiCase (std::string_view text, std::string_view suffix) noexcept;

/** Copies at most `maxCharacters` whole characters of a UTF-8 text. Control bytes below 0x20
    and every byte that does not start a well-formed sequence are dropped and not counted. */
[[nodiscard]] std::string truncateUtf8 (std::string_view text, std::uint64_t maxCharacters);
} // namespace okvp
