#pragma once

#include "runtime/json/JsonValue.h"

#include <string>

namespace Miro::Json
{
/** The JSON text of a value. `indent` is the number of spaces per nesting level; 0 or less gives
    compact text without any white space. Objects list their members in byte order of the keys;
    doubles are written with the fewest of 15, 16 or 17 significant digits that read back to the
    same double, integral ones as integers, NaN and infinities as null. No trailing line feed.
    Any thread. */
[[nodiscard]] std::string toString (const Value& value, int indent = 0);

/** Appends the JSON text of a value to `out` (same format as toString). */
void appendJson (std::string& out, const Value& value, int indent = 0);
} // namespace Miro::Json
