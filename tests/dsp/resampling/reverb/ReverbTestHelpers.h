#pragma once

// Measurements shared by the plate reverb tests: the amplitude of a sine of known frequency,
// the decay time of an impulse response by Schroeder's backward integration, noise.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace t2test::reverb
{
/** Amplitude of the component at `cyclesPerSample` in x[start, start + length): a least-squares
    fit of a cosine, a sine and a constant (normal equations solved in double). */
inline double sineAmplitude (const std::vector<float>& x, double cyclesPerSample, std::size_t start, std::size_t length)
{
    std::array<std::array<double, 4>, 3> m {}; // rows: [A | b]
    for (std::size_t n = start; n < start + length && n < x.size(); ++n)
    {
        const double angle = 2.0 * std::numbers::pi * cyclesPerSample * static_cast<double> (n);
        const std::array<double, 3> basis { std::cos (angle), std::sin (angle), 1.0 };
        for (std::size_t r = 0; r < 3; ++r)
        {
            for (std::size_t c = 0; c < 3; ++c)
                m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * static_cast<double> (x[n]);
        }
    }
    // Gauss-Jordan elimination with partial pivoting.
    for (std::size_t col = 0; col < 3; ++col)
    {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < 3; ++r)
            if (std::abs (m[r][col]) > std::abs (m[pivot][col]))
                pivot = r;
        std::swap (m[col], m[pivot]);
        for (std::size_t r = 0; r < 3; ++r)
        {
            if (r == col)
                continue;
            const double f = m[r][col] / m[col][col];
            for (std::size_t c = col; c < 4; ++c)
                m[r][c] -= f * m[col][c];
        }
    }
    const double a = m[0][3] / m[0][0];
    const double b = m[1][3] / m[1][1];
    return std::hypot (a, b);
}

inline double decibels (double gain) { return 20.0 * std::log10 (gain); }

/** The reverberation time of an impulse response: Schroeder's backward integration of the
    squared response gives the energy decay curve; a least-squares line through the curve between
    `fromDb` and `toDb` (below its start) is extended to -60 dB. Empty when the curve never
    reaches `toDb`. */
inline std::optional<double> schroederRt60 (const std::vector<float>& response, double sampleRate,
                                            double fromDb = -5.0, double toDb = -35.0)
{
    std::vector<double> energy (response.size() + 1, 0.0);
    for (std::size_t n = response.size(); n-- > 0;)
        energy[n] = energy[n + 1] + static_cast<double> (response[n]) * static_cast<double> (response[n]);
    if (energy[0] <= 0.0)
        return std::nullopt;

    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    std::size_t count = 0;
    bool reachedEnd = false;
    for (std::size_t n = 0; n < response.size(); ++n)
    {
        const double level = 10.0 * std::log10 (std::max (energy[n], 1e-300) / energy[0]);
        if (level > fromDb)
            continue;
        if (level < toDb)
        {
            reachedEnd = true;
            break;
        }
        const double t = static_cast<double> (n) / sampleRate;
        sx += t;
        sy += level;
        sxx += t * t;
        sxy += t * level;
        ++count;
    }
    if (! reachedEnd || count < 2)
        return std::nullopt;
    const double slope = (static_cast<double> (count) * sxy - sx * sy) / (static_cast<double> (count) * sxx - sx * sx);
    return -60.0 / slope;
}

/** Uniform noise in [-1, 1) from a fixed seed (xorshift), the same on every run. */
class Noise
{
public:
    explicit Noise (std::uint32_t seed = 0x12345678u) : state (seed) {}

    float next() noexcept
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float> (state) * 0x1.0p-31f - 1.0f;
    }

private:
    std::uint32_t state;
};

inline double energyOf (const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t n = from; n < to && n < x.size(); ++n)
        sum += static_cast<double> (x[n]) * static_cast<double> (x[n]);
    return sum;
}
} // namespace t2test::reverb
