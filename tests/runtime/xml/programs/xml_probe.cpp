// Reads a batch of documents for a script that compares the reader with another XML parser.
// Input records on stdin: a 32-bit little-endian byte count, then the document. For each, one
// output record: "ok\n" and the root written back compactly, or "error\n" and the message.
#include "runtime/xml/XmlReader.h"
#include "runtime/xml/XmlWriter.h"

#include <cstdint>
#include <cstdio>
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

int main()
{
    std::string document;
    while (readRecord (document))
    {
        try
        {
            writeRecord ("ok\n" + Miro::Xml::toString (Miro::Xml::parse (document)));
        }
        catch (const Miro::Xml::ParseError& e)
        {
            writeRecord (std::string ("error\n") + e.what());
        }
    }
    return std::fflush (stdout) == 0 ? 0 : 1;
}
