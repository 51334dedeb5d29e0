/*
 * Computes several frame-wise descriptions of a mono signal from one spectrum per frame. The work
 * takes two passes because decibels are relative to the loudest band of the whole signal: the
 * first pass stores raw band levels, finds that maximum and completes the chroma; the second
 * derives the cepstral coefficients, the float decibel matrix and the onset envelope from the
 * clamped levels. pitchClassTable and cosineTable supply the fixed weights.
 */
#include "reference/analysis/SecondaryFeatures.h"

#include "reference/analysis/FrameSpectrum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

constexpr int fftSize = 2048;
constexpr std::int64_t hop = 512;
constexpr std::size_t melBands = 128;
constexpr std::size_t coefficients = 13;
constexpr std::size_t classes = 12;
constexpr std::size_t bins = fftSize / 2 + 1;

/** Row k, column n: the orthonormal DCT-II over the 128 bands, k = 0..12. */
std::vector<float> cosineTable()
{
    std::vector<float> table (coefficients * melBands);
    // Row 0 needs the smaller factor sqrt (1 / 128) = 0.125 / sqrt (2) to have unit length; the
    // other rows use sqrt (2 / 128) = 0.125.
    for (std::size_t n = 0; n < melBands; ++n)
        table[n] = static_cast<float> (0.125 / std::sqrt (2.0));
    for (std::size_t k = 1; k < coefficients; ++k)
        for (std::size_t n = 0; n < melBands; ++n)
            table[k * melBands + n] = static_cast<float> (
                0.125 * std::cos (std::numbers::pi * (static_cast<double> (n) + 0.5) * static_cast<double> (k) / 128.0));
    return table;
}

} // namespace

SecondaryFeatures secondaryFeatures (const std::vector<float>& mono, const ProgressCallback& progress)
{
    detail::reportProgress (progress, "secondary_features", 0.0);
    detail::validatePcmSamples (mono);
    // Checked before the conversion to a signed length, which therefore cannot overflow.
    if (mono.size() >= static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max()) - 511)
        throw Error (ErrorCode::resourceLimit, "Secondary features exceed addressable storage");

    const auto length = static_cast<std::int64_t> (mono.size());
    const auto rows = static_cast<std::uint64_t> (length / hop) + 1;
    SecondaryFeatures features;
    features.mfcc = detail::zeroMatrix (rows, coefficients);
    features.chroma = detail::zeroMatrix (rows, classes);
    features.melDb = detail::zeroMatrix (rows, melBands);
    features.onsetStrength.assign (static_cast<std::size_t> (rows), 0.0f);
    // Levels are kept in double precision until the second pass, so the cepstrum and the rises are
    // not computed from rounded floats.
    std::vector<double> decibels (static_cast<std::size_t> (rows) * melBands);

    const auto filters = detail::melFilterbank (0.0, 11025.0, fftSize, true);
    const auto cosines = cosineTable();
    const auto pitchClasses = detail::pitchClassTable();
    detail::FrameSpectrum spectrum (fftSize);
    const double* magnitudes = spectrum.magnitudes().data();
    const auto total = static_cast<double> (rows);

    double largest = -std::numeric_limits<double>::infinity();
    for (std::uint64_t t = 0; t < rows; ++t)
    {
        if (t % 32 == 0)
            detail::reportProgress (progress, "secondary_features", 0.75 * static_cast<double> (t) / total);
        spectrum.compute (mono.data(), length, static_cast<std::int64_t> (t) * hop);

        double* row = decibels.data() + t * melBands;
        for (std::size_t b = 0; b < melBands; ++b)
        {
            double power = 0.0;
            for (const auto& [bin, weight] : filters[b])
                power += static_cast<double> (weight) * magnitudes[bin] * magnitudes[bin];
            // The floor turns zero power into -100 dB instead of minus infinity.
            row[b] = 10.0 * std::log10 (std::max (1e-10, power));
            largest = std::max (largest, row[b]);
        }

        std::array<double, classes> sums {};
        for (std::size_t k = 0; k < bins; ++k)
            if (pitchClasses[k] >= 0)
                sums[static_cast<std::size_t> (pitchClasses[k])] += magnitudes[k];
        // Dividing by the largest class makes it 1: sums of 4 and 1 become 1 and 0.25. The floor
        // avoids 0 / 0 in a silent frame, whose classes all stay 0.
        const double scale = std::max (1e-10, *std::max_element (sums.begin(), sums.end()));
        float* chroma = features.chroma.data.data() + t * classes;
        for (std::size_t c = 0; c < classes; ++c)
            chroma[c] = static_cast<float> (sums[c] / scale);
    }

    // Must follow the complete first pass, since any frame may hold the maximum. With a maximum of
    // -12 dB, a level of -100 becomes -88 and is raised to -80. A fully silent signal ends at 0 dB
    // throughout, because its maximum is itself -100.
    for (double& x : decibels)
        x = std::max (-80.0, x - largest);

    for (std::uint64_t t = 0; t < rows; ++t)
    {
        if (t % 32 == 0)
            detail::reportProgress (progress, "secondary_features", 0.75 + 0.25 * static_cast<double> (t) / total);
        const double* row = decibels.data() + t * melBands;
        float* mfcc = features.mfcc.data.data() + t * coefficients;
        for (std::size_t k = 0; k < coefficients; ++k)
        {
            double sum = 0.0;
            for (std::size_t n = 0; n < melBands; ++n)
                sum += static_cast<double> (cosines[k * melBands + n]) * row[n];
            mfcc[k] = static_cast<float> (sum);
        }
        std::transform (row, row + melBands, features.melDb.data.begin() + static_cast<std::ptrdiff_t> (t * melBands),
                        [] (double x) { return static_cast<float> (x); });
        // Row t receives the rise from row t - 3 to row t - 2, so the step from row 0 to row 1
        // appears at row 3 and rows 0 to 2 stay 0. Falling bands count as 0 but still share the
        // divisor: 64 bands rising by 6 dB while the rest fall give 3.
        if (t >= 3)
        {
            const double* older = decibels.data() + (t - 3) * melBands;
            const double* newer = decibels.data() + (t - 2) * melBands;
            double rise = 0.0;
            for (std::size_t b = 0; b < melBands; ++b)
                rise += std::max (0.0, newer[b] - older[b]);
            features.onsetStrength[static_cast<std::size_t> (t)] = static_cast<float> (rise / 128.0);
        }
    }
    detail::reportProgress (progress, "secondary_features", 1.0);
    return features;
}

namespace detail
{
std::array<int, 1025> pitchClassTable()
{
    std::array<int, bins> table {};
    for (std::size_t k = 0; k < bins; ++k)
    {
        // Bins are about 10.77 Hz apart, so bins 4 to 464 get a class. Bin 41, at about 441.4 Hz,
        // rounds to note 69 and gives 69 % 12 = 9.
        const double f = static_cast<double> (k) * 22050.0 / fftSize;
        // The lower limit also keeps bin 0, at 0 Hz, away from the logarithm.
        if (f < 32.7 || f > 5000.0)
        {
            table[k] = -1;
            continue;
        }
        // nearbyint rounds halves to even in the default rounding mode.
        const auto midi = static_cast<long> (std::nearbyint (12.0 * std::log2 (f / 440.0) + 69.0));
        table[k] = static_cast<int> (((midi % 12) + 12) % 12);
    }
    return table;
}
} // namespace detail
} // namespace se::bar
