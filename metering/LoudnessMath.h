#pragma once

#include <cstdint>

namespace core::dsp::lufs
{
/** Arithmetic the loudness meters share: rate validation, the drift-free 10 ms sub-block grid
    and the conversion from mean square to LUFS (ITU-R BS.1770: −0.691 + 10·log10 of the mean
    square of the K-weighted signal). */
struct LoudnessMath
{
    /** What a reading shows for silence or before anything was measured. */
    static constexpr double silenceLufs = -300.0;

    /** The mean square of −70 LUFS, the absolute gate of EBU R128: 10^((−70 + 0.691) / 10). */
    static constexpr double absoluteGatePower = 1.1724653045822981e-07;

    static constexpr double minimumSampleRate = 8000.0;
    static constexpr double maximumSampleRate = 768000.0;

    /** Returns the rate as an integer, or throws std::invalid_argument when it is not finite, not
        an integer, or outside [8000, 768000] Hz. */
    [[nodiscard]] static std::uint32_t requireIntegerRate (double sampleRate);

    /** The sample count at which 10 ms sub-block k (counted from 1) ends: k·rate/100 rounded
        half up, computed from whole seconds plus the remainder so that it never drifts. */
    [[nodiscard]] static constexpr std::uint64_t subBlockEnd (std::uint64_t k, std::uint64_t rate) noexcept
    {
        return rate * (k / 100) + (rate * (k % 100) + 50) / 100;
    }

    /** −0.691 + 10·log10 (meanSquare), at least −300; −300 for a mean square that is zero,
        negative or not finite. */
    [[nodiscard]] static double lufsFromPower (double meanSquare) noexcept;
};
} // namespace core::dsp::lufs
