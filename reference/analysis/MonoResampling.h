#pragma once

#include "inference/Error.h"

#include <cstdint>
#include <vector>

/* The analysis input: interleaved PCM of 1..64 channels at 1000..768000 Hz turned into one mono
   signal at 22,050 Hz (or another rate), averaged frame by frame over the channels and resampled
   with a linear-phase band-limited resampler, trimmed to the exact expected length. Every
   function runs on the calling thread (the analysis worker) and throws se::inference::Error. */
namespace se::bar
{
/** The mono signal at 22,050 Hz, with the default resampler settings. */
[[nodiscard]] std::vector<float> mono22050 (const float* pcm, std::uint64_t frames, std::uint64_t channels,
                                            double sourceRate, const ProgressCallback& progress);

/** The mono signal at `targetRate`, with the default resampler settings. */
[[nodiscard]] std::vector<float> monoResample (const float* pcm, std::uint64_t frames, std::uint64_t channels,
                                               double sourceRate, double targetRate, const ProgressCallback& progress);

namespace detail
{
/** The resampler's quality: transition band in percent of the lower Nyquist frequency
    (0.5..45) and stop-band attenuation in dB (49..218). */
struct ResamplingSettings
{
    double transitionBandPercent = 4.95;
    double attenuationDb = 132.0;
};

/** The mean of one frame's channel values, summed in order and divided in single precision.
    Code 0 "PCM contains a nonfinite sample" or "PCM channel average overflows". */
[[nodiscard]] float channelAverage (const float* frame, std::uint64_t channels);

[[nodiscard]] std::vector<float> mono22050WithSettings (const float* pcm, std::uint64_t frames, std::uint64_t channels,
                                                        double sourceRate, const ResamplingSettings& settings,
                                                        const ProgressCallback& progress);

/** What the functions above reduce to. The output holds floor(frames x target / source + 0.5)
    samples; sample i lies at time i / target, as input frame j lies at j / source. Reports
    "resample" from 0 (consumed frames / frames) to 1, once per 4096 input frames. */
[[nodiscard]] std::vector<float> monoResampleWithSettings (const float* pcm, std::uint64_t frames, std::uint64_t channels,
                                                           double sourceRate, double targetRate,
                                                           const ResamplingSettings& settings,
                                                           const ProgressCallback& progress);
} // namespace detail
} // namespace se::bar
