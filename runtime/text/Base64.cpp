/*
 * Turns raw bytes into padded Base64 text in one pass, whole groups of three first and the one or
 * two leftover bytes last.
 */
#include "runtime/text/Base64.h"

#include <cstdint>
#include <stdexcept>

namespace okvp
{
std::string encodeBase64 (const void* data, std::size_t length)
{
    if (length >= base64InputLimit)
        throw std::length_error ("Base64 input is too large");

    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = static_cast<const unsigned char*> (data);

    // Four characters per started group of three, so 4 bytes give (4 + 2) / 3 * 4 = 8; filling
    // with '=' means the tail never has to write its padding.
    std::string out ((length + 2) / 3 * 4, '=');
    char* o = out.data();

    std::size_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        const std::uint32_t group = (std::uint32_t (in[i]) << 16) | (std::uint32_t (in[i + 1]) << 8) | in[i + 2];
        *o++ = alphabet[(group >> 18) & 0x3F];
        *o++ = alphabet[(group >> 12) & 0x3F];
        *o++ = alphabet[(group >> 6) & 0x3F];
        *o++ = alphabet[group & 0x3F];
    }

    if (const auto rest = length - i; rest != 0)
    {
        // One leftover byte yields two characters and two yield three; the absent low bits stay
        // zero.
        std::uint32_t group = std::uint32_t (in[i]) << 16;
        if (rest == 2)
            group |= std::uint32_t (in[i + 1]) << 8;
        *o++ = alphabet[(group >> 18) & 0x3F];
        *o++ = alphabet[(group >> 12) & 0x3F];
        if (rest == 2)
            *o = alphabet[(group >> 6) & 0x3F];
    }
    return out;
}
} // namespace okvp
