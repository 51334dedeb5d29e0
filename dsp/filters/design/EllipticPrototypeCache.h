#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** The last second-order elliptic prototype a holder designed (zeros and poles normalised to
    -3 dB at 1 rad/s), so that a retune of frequency, Q or gain skips the modulus search.
    Owned by the holder and touched only on the thread that designs its filter. */
struct EllipticPrototypeCache
{
    std::uint8_t valid = 0;
    std::int32_t order = 2;
    float rippleDb = 0.0f;
    float selectivity = 0.0f;
    std::array<std::complex<float>, 2> zeros {};
    std::array<std::complex<float>, 2> poles {};
    std::size_t zeroCount = 0;
    std::size_t poleCount = 0;
};
} // namespace core::dsp::modern_filter_detail
