/*
 * Averages interleaved channels to mono and converts the result to another sample rate. The public
 * functions and the fixed-rate helper all lead to monoResampleWithSettings, which checks its
 * arguments, works out the output length in advance and fills exactly that many samples. Equal
 * rates need averaging alone. Otherwise blocks pass through an r8brain resampler, whose leading
 * delay is dropped, and zeros follow the input until the delayed tail has come out.
 */
#include "reference/analysis/MonoResampling.h"

#include "dsp/resampling/resampler/Resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// Serves as the resampler's maximum input block, the size of the zero blocks and the step between
// progress reports.
constexpr std::uint64_t blockFrames = 4096;

bool validRate (double rate) noexcept { return std::isfinite (rate) && rate >= 1000.0 && rate <= 768000.0; }

void checkSourceFormat (std::uint64_t channels, double rate)
{
    if (channels < 1 || channels > 64)
        throw Error (ErrorCode::invalidInput, "PCM requires between 1 and 64 channels");
    if (! validRate (rate))
        throw Error (ErrorCode::invalidInput, "PCM sample rate must be between 1000 and 768000 Hz");
}

void checkSettings (const detail::ResamplingSettings& settings)
{
    const double band = settings.transitionBandPercent, attenuation = settings.attenuationDb;
    // The condition is written as the accepted range and then negated, so not-a-number fails it
    // too.
    if (! (std::isfinite (band) && std::isfinite (attenuation) && band >= 0.5 && band <= 45.0 && attenuation >= 49.0
           && attenuation <= 218.0))
        throw Error (ErrorCode::invalidInput, "Unsupported resampler transition band or attenuation");
}

double fractionOf (std::uint64_t part, std::uint64_t whole) noexcept
{
    return static_cast<double> (part) / static_cast<double> (whole);
}
} // namespace

namespace detail
{
float channelAverage (const float* frame, std::uint64_t channels)
{
    float sum = 0.0f;
    for (std::uint64_t c = 0; c < channels; ++c)
    {
        const float value = frame[c];
        // Checked per sample so that the message tells bad input apart from an overflow of the
        // sum.
        if (! std::isfinite (value))
            throw Error (ErrorCode::invalidInput, "PCM contains a nonfinite sample");
        sum += value;
    }
    const float average = sum / static_cast<float> (channels);
    // Finite samples can still overflow: two channels at 3e38 add up to infinity in float before
    // the division.
    if (! std::isfinite (average))
        throw Error (ErrorCode::invalidInput, "PCM channel average overflows");
    return average;
}

std::vector<float> monoResampleWithSettings (const float* pcm, std::uint64_t frames, std::uint64_t channels,
                                             double sourceRate, double targetRate, const ResamplingSettings& settings,
                                             const ProgressCallback& progress)
{
    reportProgress (progress, "resample", 0.0);
    checkSourceFormat (channels, sourceRate);
    // The target rate obeys the same limits as the source; the channel count 1 merely satisfies
    // the other half of the check.
    checkSourceFormat (1, targetRate);
    checkSettings (settings);
    if (pcm == nullptr || frames == 0)
        throw Error (ErrorCode::invalidInput, "PCM must not be empty");
    // The division shows that the product cannot wrap before it is formed. The second limit keeps
    // the size in bytes, at 4 per float, below 2 to the power of 63.
    if (frames > std::numeric_limits<std::uint64_t>::max() / channels || frames * channels >= (std::uint64_t { 1 } << 61))
        throw Error (ErrorCode::resourceLimit, "PCM dimensions exceed addressable storage");

    // Rounds to the nearest sample, halves upwards: 1001 frames from 44100 to 22050 Hz give 500.5
    // and thus 501 samples.
    const long double exactLength = std::floor (static_cast<long double> (frames) * static_cast<long double> (targetRate)
                                                    / static_cast<long double> (sourceRate)
                                                + 0.5L);
    // Tested before the cast, since a floating value outside the integer's range must not be
    // converted.
    if (exactLength > static_cast<long double> ((std::uint64_t { 1 } << 62) - 1))
        throw Error (ErrorCode::resourceLimit, "Resampled PCM exceeds addressable storage");
    const auto length = static_cast<std::uint64_t> (exactLength);
    std::vector<float> output (static_cast<std::size_t> (length), 0.0f);

    // The length formula returns `frames` here, so input and output indices coincide and no filter
    // touches the samples.
    if (sourceRate == targetRate)
    {
        for (std::uint64_t i = 0; i < frames; ++i)
        {
            if (i % blockFrames == 0)
                reportProgress (progress, "resample", fractionOf (i, frames));
            output[static_cast<std::size_t> (i)] = channelAverage (pcm + i * channels, channels);
        }
        reportProgress (progress, "resample", 1.0);
        return output;
    }

    std::optional<r8brain::Resampler> resampler;
    try
    {
        resampler.emplace (static_cast<int> (blockFrames), sourceRate, targetRate, settings.transitionBandPercent,
                           settings.attenuationDb);
    }
    catch (const std::bad_alloc&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        throw Error (ErrorCode::invalidInput, e.what());
    }

    // The fixed-latency cascade keeps its filters' delay in the output: that many leading
    // outputs are dropped, so that output sample i lies at input time i / target as it does
    // with libsoxr, which removes its delay itself and holds its first inputs back instead.
    const double outputLatency = resampler->getLatencyInOutputSamples();
    // Only whole samples can be dropped, so a fractional delay would leave the output shifted in
    // time. The tolerance absorbs rounding in the computed latency.
    if (std::abs (outputLatency - std::round (outputLatency)) > 1e-9)
        throw Error (ErrorCode::invalidInput, "Unexpected resampler timestamp offset");
    std::uint64_t toSkip = 0, inputBeforeOutput = 0;
    if (resampler->hasFixedLatency())
    {
        toSkip = static_cast<std::uint64_t> (std::llround (outputLatency));
        inputBeforeOutput = static_cast<std::uint64_t> (std::ceil (resampler->getLatencyInInputSamples()));
    }
    else
    {
        inputBeforeOutput = static_cast<std::uint64_t> (std::max (0, resampler->getInLenBeforeOutStart()));
    }
    // Bounds the zeros fed after the input, so that a resampler that stops producing ends in an
    // error and not in an endless loop. With inputBeforeOutput at 0, four blocks (16384) are
    // allowed and the fifth (20480) throws.
    const std::uint64_t flushLimit = inputBeforeOutput + 16385;

    std::array<double, blockFrames> block {};
    std::uint64_t consumed = 0, flushed = 0, written = 0;
    // Goes on while input is left even if the output is already full, so the remaining samples are
    // still checked for finiteness.
    while (consumed < frames || written < length)
    {
        reportProgress (progress, "resample", fractionOf (consumed, frames));
        std::uint64_t n = blockFrames;
        if (consumed < frames)
        {
            // The last block may be short: 10000 frames are fed as 4096, 4096 and 1808.
            n = std::min (blockFrames, frames - consumed);
            const float* frame = pcm + consumed * channels;
            for (std::uint64_t i = 0; i < n; ++i, frame += channels)
                block[i] = static_cast<double> (channelAverage (frame, channels));
            consumed += n;
        }
        else
        {
            // The block still holds earlier samples, which must not be fed a second time.
            block.fill (0.0);
            flushed += blockFrames;
            if (flushed > flushLimit)
                throw Error (ErrorCode::invalidInput, "Resampler flush exceeded its delay bound");
        }

        const double* produced = nullptr;
        const int count = resampler->process (block.data(), static_cast<int> (n), produced);
        std::uint64_t first = 0, available = static_cast<std::uint64_t> (std::max (count, 0));
        // The delay may span several calls: with 5000 to skip and 2048 produced per call, two
        // calls are dropped whole and the third loses its first 904 samples.
        if (toSkip > 0)
        {
            first = std::min (toSkip, available);
            toSkip -= first;
        }
        // Cuts off what the resampler yields beyond the planned length. `first` is at most
        // `available`, so the subtraction cannot wrap.
        const std::uint64_t take = std::min (available - first, length - written);
        for (std::uint64_t i = 0; i < take; ++i)
        {
            const double value = produced[first + i];
            const auto sample = static_cast<float> (value);
            // The test is on the narrowed sample, because a finite double can lie outside the
            // float range.
            if (! std::isfinite (sample))
                throw Error (ErrorCode::invalidInput, "Resampled PCM overflows");
            output[static_cast<std::size_t> (written + i)] = sample;
        }
        written += take;
    }

    reportProgress (progress, "resample", 1.0);
    return output;
}

std::vector<float> mono22050WithSettings (const float* pcm, std::uint64_t frames, std::uint64_t channels,
                                          double sourceRate, const ResamplingSettings& settings,
                                          const ProgressCallback& progress)
{
    return monoResampleWithSettings (pcm, frames, channels, sourceRate, 22050.0, settings, progress);
}
} // namespace detail

std::vector<float> mono22050 (const float* pcm, std::uint64_t frames, std::uint64_t channels, double sourceRate,
                              const ProgressCallback& progress)
{
    // The empty braces select the default ResamplingSettings, whereas mono22050WithSettings passes
    // the caller's own.
    return detail::monoResampleWithSettings (pcm, frames, channels, sourceRate, 22050.0, {}, progress);
}

std::vector<float> monoResample (const float* pcm, std::uint64_t frames, std::uint64_t channels, double sourceRate,
                                 double targetRate, const ProgressCallback& progress)
{
    return detail::monoResampleWithSettings (pcm, frames, channels, sourceRate, targetRate, {}, progress);
}
} // namespace se::bar
