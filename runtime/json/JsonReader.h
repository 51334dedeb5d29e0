#pragma once

#include "runtime/json/JsonValue.h"

#include <cstddef>
#include <string_view>

namespace Miro::Json
{
/** The deepest nesting of arrays and objects the reader accepts. Deeper documents fail with a
    ParseError instead of exhausting the stack of whichever thread reads them (host projects,
    preset files and page messages all reach the reader). */
inline constexpr int maxNestingDepth = 512;

/** Reads one JSON text from the byte range [data, data + length); no terminator is needed.

    The dialect is RFC 8259 plus line ("//") and block ("/" "*") comments wherever white space
    may stand. Strings are taken byte for byte (no encoding check); escapes are decoded to UTF-8.
    When a key occurs twice in an object the first occurrence wins. Integers that fit a signed
    64-bit integer become integers, every other number a double (locale-independent, correctly
    rounded); a number that overflows, or underflows to zero, fails.

    Raises ParseError at the first fault; nothing of the partly read value escapes. Any thread. */
[[nodiscard]] Value parse (const char* data, std::size_t length);

[[nodiscard]] inline Value parse (std::string_view text)
{
    return parse (text.data(), text.size());
}
} // namespace Miro::Json
