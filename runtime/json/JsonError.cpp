/*
 * Builds the parse error's message, such as "JSON parse error at position 7: invalid number".
 */
#include "runtime/json/JsonError.h"

namespace Miro::Json
{
ParseError::ParseError (std::size_t position, const std::string& detail)
    : Error ("JSON parse error at position " + std::to_string (position) + ": " + detail),
      offset (position),
      detailText (detail)
{
}
} // namespace Miro::Json
