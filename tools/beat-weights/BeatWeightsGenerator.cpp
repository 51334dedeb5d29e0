/*
 * Builds a whole weight file in memory from one seed. A zeroed buffer gets its header fields, then
 * the directory is walked in order and each tensor is filled according to its name and copied to
 * its own offset. One generator serves the whole walk, so the directory's order and the number of
 * draws per tensor decide every later value: changing either changes the bytes a seed gives.
 */
#include "tools/beat-weights/BeatWeightsGenerator.h"

#include "inference/beat/Final0WeightFile.h"

#include <cmath>
#include <cstring>
#include <string_view>

namespace t2tools
{
namespace
{
/** SplitMix64: a fixed, portable 64-bit sequence. */
class SplitMix64
{
public:
    explicit SplitMix64 (std::uint64_t seed) noexcept : state (seed) {}

    std::uint64_t next() noexcept
    {
        // Only this wrapping addition changes the state; the steps below mix a copy.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    /** Uniform in [low, high), from the top 53 bits. */
    double uniform (double low, double high) noexcept
    {
        // The 53 bits kept fit a double exactly, so unit is at most 1 - 2^-53.
        const double unit = static_cast<double> (next() >> 11) * 0x1.0p-53;
        return low + (high - low) * unit;
    }

private:
    std::uint64_t state;
};

bool endsWith (std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr (text.size() - suffix.size()) == suffix;
}

/** Fills one tensor by the role its name gives it. */
void fillTensor (float* values, const se::bar::detail::TensorEntry& entry, SplitMix64& random)
{
    const auto count = entry.rows * entry.cols;
    const std::string_view name = entry.name;
    const auto fill = [&] (double low, double high)
    {
        for (std::uint64_t i = 0; i < count; ++i)
            values[i] = static_cast<float> (random.uniform (low, high));
    };

    // Computed rather than drawn, so this branch leaves the random sequence where it was. Index 0
    // gives 1, and index 8 gives 10000^-0.5 = 0.01.
    if (endsWith (name, "rotary_embed.freqs"))
    {
        for (std::uint64_t j = 0; j < count; ++j)
            values[j] = static_cast<float> (std::pow (10000.0, -2.0 * static_cast<double> (j) / 32.0));
    }
    else if (endsWith (name, "bn1d.running_var"))
        fill (0.5, 2.0);
    else if (endsWith (name, "bn1d.running_mean"))
        fill (-0.5, 0.5);
    else if (endsWith (name, "bn1d.weight") || endsWith (name, ".gamma"))
        fill (0.9, 1.1);
    else if (endsWith (name, ".bias"))
        fill (-0.1, 0.1);
    else
    {
        // Matrices, input-major: rows is the fan-in, so outputs keep about the inputs' variance.
        const double limit = std::sqrt (3.0 / static_cast<double> (entry.rows));
        // A uniform range of +/-limit has variance limit^2 / 3, here 1 / rows; 300 rows give a
        // limit of 0.1.
        fill (-limit, limit);
    }
}

// Shifts make the result independent of the host's byte order: 0x0102 in 4 bytes becomes 02 01 00
// 00.
void putLittleEndian (std::byte* at, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::byte> ((value >> (8 * i)) & 0xFF);
}
} // namespace

std::vector<std::byte> makeBeatWeights (std::uint64_t seed)
{
    using namespace se::bar::detail;
    std::vector<std::byte> file (final0FileSize, std::byte { 0 });
    // Copies the 11 letters without a terminator; bytes 11 to 15 stay zero.
    std::memcpy (file.data(), "SEBAR-FINAL", 11);
    putLittleEndian (file.data() + 16, 1, 4);
    putLittleEndian (file.data() + 20, final0TensorCount, 4);
    putLittleEndian (file.data() + 24, final0FileSize, 8);

    SplitMix64 random (seed);
    std::vector<float> values;
    for (const auto& entry : final0Directory())
    {
        values.assign (entry.rows * entry.cols, 0.0f);
        fillTensor (values.data(), entry, random);
        // Stored little-endian, as every x86-64 float already is.
        std::memcpy (file.data() + entry.offset, values.data(), values.size() * sizeof (float));
    }
    return file;
}
} // namespace t2tools
