#include "inference/models/Sha256.h"

#include <algorithm>
#include <cstring>

namespace se::inference::models
{
namespace
{
constexpr std::array<std::uint32_t, 64> roundConstants {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u
};

constexpr std::uint32_t rotateRight (std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }
} // namespace

Sha256::Sha256() noexcept
    : state { 0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u }
{
}

void Sha256::processBlock (const std::uint8_t* block) noexcept
{
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (std::uint32_t (block[4 * i]) << 24) | (std::uint32_t (block[4 * i + 1]) << 16)
             | (std::uint32_t (block[4 * i + 2]) << 8) | std::uint32_t (block[4 * i + 3]);
    for (int i = 16; i < 64; ++i)
    {
        const auto s0 = rotateRight (w[i - 15], 7) ^ rotateRight (w[i - 15], 18) ^ (w[i - 15] >> 3);
        const auto s1 = rotateRight (w[i - 2], 17) ^ rotateRight (w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    auto a = state[0], b = state[1], c = state[2], d = state[3];
    auto e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i)
    {
        const auto s1 = rotateRight (e, 6) ^ rotateRight (e, 11) ^ rotateRight (e, 25);
        const auto choose = (e & f) ^ (~e & g);
        const auto t1 = h + s1 + choose + roundConstants[static_cast<std::size_t> (i)] + w[i];
        const auto s0 = rotateRight (a, 2) ^ rotateRight (a, 13) ^ rotateRight (a, 22);
        const auto majority = (a & b) ^ (a & c) ^ (b & c);
        const auto t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

void Sha256::update (const void* data, std::size_t length) noexcept
{
    auto bytes = static_cast<const std::uint8_t*> (data);
    bytesFed += length;
    if (bufferFill > 0)
    {
        const auto take = std::min (length, buffer.size() - bufferFill);
        std::memcpy (buffer.data() + bufferFill, bytes, take);
        bufferFill += take;
        bytes += take;
        length -= take;
        if (bufferFill < buffer.size())
            return;
        processBlock (buffer.data());
        bufferFill = 0;
    }
    for (; length >= 64; bytes += 64, length -= 64)
        processBlock (bytes);
    if (length > 0)
    {
        std::memcpy (buffer.data(), bytes, length);
        bufferFill = length;
    }
}

std::string Sha256::finish()
{
    const std::uint64_t bitLength = bytesFed * 8;
    buffer[bufferFill++] = 0x80;
    if (bufferFill > 56)
    {
        std::memset (buffer.data() + bufferFill, 0, buffer.size() - bufferFill);
        processBlock (buffer.data());
        bufferFill = 0;
    }
    std::memset (buffer.data() + bufferFill, 0, 56 - bufferFill);
    for (int i = 0; i < 8; ++i)
        buffer[56 + static_cast<std::size_t> (i)] = static_cast<std::uint8_t> (bitLength >> (56 - 8 * i));
    processBlock (buffer.data());
    bufferFill = 0;

    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string digest;
    digest.reserve (64);
    for (const auto word : state)
        for (int shift = 28; shift >= 0; shift -= 4)
            digest.push_back (hexDigits[(word >> shift) & 0xfu]);
    return digest;
}
} // namespace se::inference::models
