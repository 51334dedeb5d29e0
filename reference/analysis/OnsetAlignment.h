#pragma once

#include "reference/analysis/AnalysisRecords.h"

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

/* Note onsets of the mono 22,050 Hz signal (a complex-domain onset function on 256-point spectra
   every 64 samples) and the moving of beats or bar lines onto onsets within 10 ms. Runs on the
   analysis worker; the shared spectrum tables are built once, thread-safely, and only read
   afterwards. Every failure is an se::inference::Error with code 0 (code 2 on cancellation). */
namespace se::bar
{
/** A detected onset: its time and its height above the local mean of the normalised function. */
struct Onset
{
    double time = 0.0;
    double strength = 0.0;
};

/** Which onset in reach a mark moves to. */
enum class OnsetSelection : std::int32_t
{
    Nearest = 0,  // the nearest in time (beats)
    Strongest = 1 // the strongest (bar lines)
};

/** The onsets of `mono` in ascending time; none for fewer than 64 samples or a flat onset
    function. Reports "refine-onsets" 0, then every 512 frames. */
[[nodiscard]] std::vector<Onset> detectOnsets (const std::vector<float>& mono, const ProgressCallback& progress);

/** Each mark moved onto the onset `selection` picks within +-10 ms, unless that would put it at
    or before its predecessor (such marks, and where needed the mark before, stay at their own
    time). Errors "Unknown onset selection", "Onset marks must be finite, nonnegative and
    increasing" and "Invalid onset candidates"; an empty mark list returns before any check.
    Reports "refine-onsets" 0, every 256 marks and 1. */
[[nodiscard]] OnsetAlignment alignToOnsets (const std::vector<double>& marks, const std::vector<Onset>& onsets,
                                            OnsetSelection selection, const ProgressCallback& progress);

/** The bar lines aligned to the strongest onsets of `mono`. */
[[nodiscard]] OnsetAlignment refineBarLines (const std::vector<float>& mono, const std::vector<double>& barLines,
                                             const ProgressCallback& progress);

namespace detail
{
/** Bins 0..128 of the 256-point spectrum of the Hann-windowed frame centred on sample 64 x
    `frame` (samples outside the signal count as 0). Any thread. */
[[nodiscard]] std::array<std::complex<double>, 129> onsetFrameSpectrum (const std::vector<float>& mono, std::uint64_t frame);

/** The complex 256-point forward FFT (radix 2, decimation in time) of `values`, in place. */
void onsetFft (std::array<std::complex<double>, 256>& values);
} // namespace detail
} // namespace se::bar
