#pragma once

#include "reference/analysis/AnalysisRecords.h"

#include <array>
#include <vector>

/* The frame-wise features meter detection compares: 13 cepstral coefficients, a 12-bin chroma,
   a 128-band mel spectrum in decibels and an onset-strength envelope, all at a hop of 512 samples
   of the 22,050 Hz mono signal with a 2048-point FFT. Runs on the analysis worker; every failure
   is an se::inference::Error. */
namespace se::bar
{
/** The features of `mono`, floor (samples / 512) + 1 rows each. One periodic-Hann spectrum per
    frame feeds all of them: band powers of the area-normalised Slaney filter bank (0..11,025 Hz)
    in dB relative to the loudest band of the whole signal and floored at -80, their orthonormal
    DCT-II, the unsquared magnitudes summed per pitch class (32.7..5000 Hz) and scaled to the
    frame's largest class, and the mean positive rise of the dB values (two frames late). Reports
    "secondary_features" every 32 frames of each pass (0 .. 0.75, then 0.75 .. 1). Fails as the
    neural features do for an empty or non-finite signal. */
[[nodiscard]] SecondaryFeatures secondaryFeatures (const std::vector<float>& mono, const ProgressCallback& progress);

namespace detail
{
/** The pitch class (C = 0) of each bin of a 2048-point FFT at 22,050 Hz: the nearest
    equal-tempered note (halves to the even MIDI number), -1 outside 32.7..5000 Hz. */
[[nodiscard]] std::array<int, 1025> pitchClassTable();
} // namespace detail
} // namespace se::bar
