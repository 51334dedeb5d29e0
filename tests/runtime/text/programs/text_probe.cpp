// Runs the text functions over a batch of inputs for a script that checks them against other
// implementations. Input and output on the standard streams are records: a 32-bit little-endian
// byte count, then the bytes. Usage: text_probe decode|base64
#include "runtime/text/Base64.h"
#include "runtime/text/TextUtilities.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
bool readRecord (std::string& bytes)
{
    unsigned char header[4];
    if (std::fread (header, 1, 4, stdin) != 4)
        return false;
    const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t (header[3]) << 24);
    bytes.resize (length);
    return std::fread (bytes.data(), 1, length, stdin) == length;
}

void writeRecord (const std::string& bytes)
{
    const auto length = static_cast<std::uint32_t> (bytes.size());
    const unsigned char header[4] { static_cast<unsigned char> (length), static_cast<unsigned char> (length >> 8),
                                    static_cast<unsigned char> (length >> 16), static_cast<unsigned char> (length >> 24) };
    std::fwrite (header, 1, 4, stdout);
    std::fwrite (bytes.data(), 1, bytes.size(), stdout);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2 || (std::strcmp (argv[1], "decode") != 0 && std::strcmp (argv[1], "base64") != 0))
    {
        std::fprintf (stderr, "usage: text_probe decode|base64\n");
        return 2;
    }
    const bool decode = std::strcmp (argv[1], "decode") == 0;

    std::string input;
    while (readRecord (input))
        writeRecord (decode ? okvp::decodeTextToUtf8 (input) : okvp::encodeBase64 (input));
    return std::fflush (stdout) == 0 ? 0 : 1;
}
