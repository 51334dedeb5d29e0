// The text codecs: decoding bytes of any encoding never fails and gives well-formed UTF-8;
// truncation keeps whole, well-formed characters; Base64 has its exact length and alphabet.
#include "FuzzCheck.h"
#include "runtime/text/Base64.h"
#include "runtime/text/TextUtilities.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
/** Whether every sequence of the text is well-formed UTF-8; counts its characters. With
    `surrogates`, the three-byte forms of U+D800..U+DFFF pass too: a UTF-16 text's unpaired
    surrogates are kept that way rather than lost. */
bool wellFormed (const std::string& text, std::size_t& characters, bool surrogates = false)
{
    characters = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const auto point = okvp::decodeUtf8CodePoint (text.data(), text.size(), i);
        const auto byte = [&] (std::size_t k) { return static_cast<unsigned char> (text[k]); };
        if (! point.valid && surrogates && i + 2 < text.size() && byte (i) == 0xED && byte (i + 1) >= 0xA0
            && byte (i + 1) <= 0xBF && byte (i + 2) >= 0x80 && byte (i + 2) <= 0xBF)
        {
            i += 3;
            ++characters;
            continue;
        }
        if (! point.valid || point.length == 0)
            return false;
        i += point.length;
        ++characters;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string decoded = okvp::decodeTextToUtf8 (data, size);
    std::size_t characters = 0;
    const bool utf16 = size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
    FUZZ_CHECK (wellFormed (decoded, characters, utf16));
    FUZZ_CHECK (decoded.find ('\0') == std::string::npos);

    const std::string_view raw (reinterpret_cast<const char*> (data), size);
    const std::uint64_t limit = size == 0 ? 0 : data[0] % 16;
    const std::string truncated = okvp::truncateUtf8 (raw, limit);
    std::size_t kept = 0;
    FUZZ_CHECK (wellFormed (truncated, kept));
    FUZZ_CHECK (kept <= limit);
    for (const char c : truncated)
        FUZZ_CHECK (static_cast<unsigned char> (c) >= 0x20);

    const std::string encoded = okvp::encodeBase64 (data, size);
    FUZZ_CHECK (encoded.size() == (size + 2) / 3 * 4);
    for (std::size_t i = 0; i < encoded.size(); ++i)
    {
        const char c = encoded[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        const bool padding = c == '=' && i + 2 >= encoded.size() && i >= encoded.size() - (3 - size % 3) % 3;
        FUZZ_CHECK (alphabet || padding);
    }
    return 0;
}
