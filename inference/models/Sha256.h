#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace se::inference::models
{
/** Streaming SHA-256 (FIPS 180-4): feed the bytes in pieces of any size, then finish once for
    the digest as 64 lowercase hexadecimal characters. One object belongs to one thread. */
class Sha256
{
public:
    Sha256() noexcept;

    void update (const void* data, std::size_t length) noexcept;

    /** Pads, processes the last block or two and returns the digest. The object is spent
        afterwards. */
    [[nodiscard]] std::string finish();

private:
    void processBlock (const std::uint8_t* block) noexcept;

    std::array<std::uint32_t, 8> state;
    std::array<std::uint8_t, 64> buffer {};
    std::uint64_t bytesFed = 0;
    std::size_t bufferFill = 0;
};
} // namespace se::inference::models
