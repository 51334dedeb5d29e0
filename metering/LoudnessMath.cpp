/*
 * Checks sample rates for the loudness meters and converts mean squares to LUFS.
 */
#include "metering/LoudnessMath.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace core::dsp::lufs
{
std::uint32_t LoudnessMath::requireIntegerRate (double sampleRate)
{
    if (! std::isfinite (sampleRate) || sampleRate != std::floor (sampleRate)
        || sampleRate < minimumSampleRate || sampleRate > maximumSampleRate)
        throw std::invalid_argument ("Loudness requires an integer sample rate in [8000, 768000]");
    return static_cast<std::uint32_t> (sampleRate);
}

double LoudnessMath::lufsFromPower (double meanSquare) noexcept
{
    if (! std::isfinite (meanSquare) || meanSquare <= 0.0)
        return silenceLufs;
    // The lower bound also matters for tiny positive input: 1.0e-40 would give -400.691 and
    // returns -300.
    return std::max (-0.691 + 10.0 * std::log10 (meanSquare), silenceLufs);
}
} // namespace core::dsp::lufs
