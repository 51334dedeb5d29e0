#pragma once

#include "reference/analysis/AnalysisRecords.h"

#include <array>
#include <cstddef>
#include <vector>

/* How many beats make a bar: the beat-long averages of the three secondary feature families are
   compared at beat lags 1 to 16, each family votes for its most self-similar lag, and when the
   families disagree the onset accents of the beats decide by a one-way analysis of variance.
   Every float sum goes through detail::pairwiseSum, and the sources are compiled without fused
   multiply-adds, so that the results are the same to the bit on every machine. Runs on the
   analysis worker; every failure is an se::inference::Error. */
namespace se::bar
{
/** One row per beat interval: the mean of the feature frames from floor (beat x 22050 / 512) up
    to the next beat's frame (at least one frame), scaled to unit length. Fewer than 2 beats give
    0 rows. Code 0 for unsorted or non-finite beats or a matrix whose data do not hold rows x cols
    values (or has no row or column), code 3 when the result could not be addressed. Reports
    "meter-features" every 256 intervals. */
[[nodiscard]] Matrix beatSynchronousFeatures (const Matrix& features, const std::vector<double>& beats,
                                              const ProgressCallback& progress);

/** Entry L - 1 is the mean dot product of beat-synchronous rows L apart, for lags 1 up to
    min (rows - 1, 16); the other entries stay minus infinity. Reports "meter-lags" once per lag. */
[[nodiscard]] std::array<double, 16> lagCurve (const Matrix& features, const std::vector<double>& beats,
                                               const ProgressCallback& progress);

/** The meter of `beats` (at least 12, else code 1) from the three families and the onset
    envelope (code 0 when empty); with `snapMeter` 8 and 16 become 4 and 12 becomes 6. Reports
    "meter" 1 at the end. */
[[nodiscard]] MeterEstimate detectMeter (const SecondaryFeatures& features, const std::vector<double>& beats,
                                         bool snapMeter, const ProgressCallback& progress);

namespace detail
{
/** The float sum of `count` values by a fixed pairwise scheme: in order from -0.0 below 8 values,
    eight interleaved partial sums combined as a tree up to 128, halves split at a multiple of 8
    above. Any thread. */
[[nodiscard]] float pairwiseSum (const float* values, std::size_t count) noexcept;

[[nodiscard]] inline float pairwiseSum (const std::vector<float>& values) noexcept
{
    return pairwiseSum (values.data(), values.size());
}

/** The index of the first maximum of `values` (not empty); a not-a-number value wins at its first
    occurrence. Any thread. */
template <typename T>
[[nodiscard]] std::size_t firstMaximum (const T* values, std::size_t count) noexcept
{
    std::size_t best = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (values[i] != values[i])
            return i;
        if (values[i] > values[best])
            best = i;
    }
    return best;
}
} // namespace detail
} // namespace se::bar
