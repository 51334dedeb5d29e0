#pragma once

#include "runtime/json/JsonValue.h"
#include "runtime/json/JsonWriter.h"

#include <ostream>

namespace Miro::Json
{
/** Lets GoogleTest show values as their JSON text in failure messages. */
inline void PrintTo (const Value& value, std::ostream* os)
{
    *os << toString (value);
}
} // namespace Miro::Json
