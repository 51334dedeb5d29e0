#pragma once

// The framing between the runtime's probe programs and the scripts that drive them
// (record_stream.py): records of a 32-bit little-endian byte count followed by the bytes.

#include <cstdint>
#include <cstdio>
#include <string>

namespace t2test
{
inline bool readRecord (std::FILE* in, std::string& bytes)
{
    unsigned char header[4];
    if (std::fread (header, 1, 4, in) != 4)
        return false;
    const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t (header[3]) << 24);
    bytes.resize (length);
    return std::fread (bytes.data(), 1, length, in) == length;
}

inline void writeRecord (std::FILE* out, const std::string& bytes)
{
    const auto length = static_cast<std::uint32_t> (bytes.size());
    const unsigned char header[4] { static_cast<unsigned char> (length), static_cast<unsigned char> (length >> 8),
                                    static_cast<unsigned char> (length >> 16), static_cast<unsigned char> (length >> 24) };
    std::fwrite (header, 1, 4, out);
    std::fwrite (bytes.data(), 1, bytes.size(), out);
}
} // namespace t2test
