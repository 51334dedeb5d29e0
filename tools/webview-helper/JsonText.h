#pragma once

#include <string>
#include <string_view>

namespace t2helper
{
/** The JSON string literal (quotes included) of a UTF-8 text. Text that is not valid UTF-8 is
    made valid first, so the result is always a well-formed JSON string. */
[[nodiscard]] std::string jsonQuote (std::string_view text);
} // namespace t2helper
