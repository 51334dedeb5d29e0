#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace okvp
{
/** The largest input that encodeBase64 accepts is one byte below this, so that the encoded
    length stays within a signed 32-bit count. */
inline constexpr std::size_t base64InputLimit = 0x5FFFFFFC;

/** Standard Base64 (RFC 4648, section 4) with "=" padding and no line breaks.
    Throws std::length_error for inputs of base64InputLimit bytes or more. Any thread. */
[[nodiscard]] std::string encodeBase64 (const void* data, std::size_t length);
[[nodiscard]] inline std::string encodeBase64 (std::string_view bytes)
{
    return encodeBase64 (bytes.data(), bytes.size());
}
} // namespace okvp
