/*
 * Provides the steps from a mono signal to magnitude spectra and the filters to weight them. A
 * FrameSpectrum builds its FFT workspace and window once; each compute call then windows one frame
 * into the shared block, transforms it in place and overwrites the stored magnitudes, so a caller
 * must use or copy them before the next call. melFilterbank is independent of that state and
 * yields sparse weights by FFT bin.
 */
#include "reference/analysis/FrameSpectrum.h"

#include "inference/Error.h"

#include <cmath>
#include <limits>
#include <new>
#include <numbers>

namespace se::bar::detail
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// The Slaney mel scale: linear below 1 kHz (3 mel per 200 Hz), logarithmic above with
// 27 mel per factor 6.4.
constexpr double melLogStep = 0.06875177742094912; // ln (6.4) / 27

// Both branches give 15 mel at 1000 Hz, so the scale is continuous there and melToHertz can switch
// at 15.
double hertzToMel (double hertz) noexcept
{
    return hertz < 1000.0 ? 3.0 * hertz / 200.0 : 15.0 + std::log (hertz / 1000.0) / melLogStep;
}

double melToHertz (double mel) noexcept
{
    return mel < 15.0 ? 200.0 * mel / 3.0 : 1000.0 * std::exp ((mel - 15.0) * melLogStep);
}
} // namespace

void validatePcmSamples (const std::vector<float>& pcm)
{
    if (pcm.empty())
        throw Error (ErrorCode::invalidInput, "Feature extraction requires nonempty PCM");
    if (pcm.size() > static_cast<std::size_t> (std::numeric_limits<std::int64_t>::max()) / sizeof (float))
        throw Error (ErrorCode::resourceLimit, "PCM is too large for reflected indexing");
    for (const float sample : pcm)
        if (! std::isfinite (sample))
            throw Error (ErrorCode::invalidInput, "PCM contains a nonfinite sample");
}

std::vector<MelFilter> melFilterbank (double lowHz, double highHz, int fftSize, bool areaNormalised)
{
    constexpr int bands = 128;
    constexpr double sampleRate = 22050.0;
    const double lowMel = hertzToMel (lowHz), highMel = hertzToMel (highHz);
    std::vector<double> edges (bands + 2);
    // 128 filters need 130 edges, evenly spaced in mel. Filter b uses edges b to b + 2, so each
    // one peaks where its neighbour begins.
    for (int i = 0; i < bands + 2; ++i)
        edges[static_cast<std::size_t> (i)] = melToHertz (lowMel + i * (highMel - lowMel) / (bands + 1));

    std::vector<MelFilter> filters (bands);
    for (int b = 0; b < bands; ++b)
    {
        const double lower = edges[static_cast<std::size_t> (b)], centre = edges[static_cast<std::size_t> (b + 1)],
                     upper = edges[static_cast<std::size_t> (b + 2)];
        for (int k = 0; k <= fftSize / 2; ++k)
        {
            const double f = k * sampleRate / fftSize;
            // The smaller of the rising and falling lines forms the triangle, negative outside it
            // and 1 at the centre. With edges 100, 200 and 400 Hz, 150 Hz gives min (0.5, 1.25) =
            // 0.5; area scaling would multiply that by 2 / 300.
            double weight = std::max (0.0, std::min ((f - lower) / (centre - lower), (upper - f) / (upper - centre)));
            if (areaNormalised)
                weight *= 2.0 / (upper - lower);
            // A filter so narrow that no bin falls inside it stays empty.
            if (weight > 0.0)
                filters[static_cast<std::size_t> (b)].emplace_back (k, static_cast<float> (weight));
        }
    }
    return filters;
}

FftWorkspace::FftWorkspace (int fftSize) : size (fftSize)
{
    try
    {
        // The plan is created from the exponent, 11 for 2048 points; rounding protects it from a
        // logarithm just under the whole number.
        fft = RealFFT::create (static_cast<int> (std::lround (std::log2 (fftSize))));
    }
    catch (const std::exception&)
    {
        throw Error (ErrorCode::resourceLimit, "Unable to create FFT setup");
    }
    try
    {
        block.setSize (1, fftSize + 2, false, true);
    }
    catch (const std::exception&)
    {
        throw Error (ErrorCode::resourceLimit, "Unable to allocate FFT workspace");
    }
}

FrameSpectrum::FrameSpectrum (int fftSize)
    : workspace (fftSize),
      windowValues (static_cast<std::size_t> (fftSize)),
      magnitudeValues (static_cast<std::size_t> (fftSize / 2 + 1))
{
    // Dividing by fftSize rather than fftSize - 1 makes the window periodic: 0 at the first sample
    // and 1 at fftSize / 2.
    for (int n = 0; n < fftSize; ++n)
        windowValues[static_cast<std::size_t> (n)] =
            static_cast<float> (0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * n / fftSize));
}

std::int64_t FrameSpectrum::mirroredIndex (std::int64_t index, std::int64_t length) noexcept
{
    // A single sample would make the period below 0 and the remainder undefined.
    if (length <= 1)
        return 0;
    if (index >= 0 && index < length)
        return index;
    // The mirrored signal repeats after 2 x (length - 1) samples. For length 5 the period is 8:
    // index 5 reads 3, and index -2 becomes 6 and reads 2. The correction is needed because the
    // C++ remainder keeps the sign of the index.
    const std::int64_t period = 2 * (length - 1);
    std::int64_t r = index % period;
    if (r < 0)
        r += period;
    return r < length ? r : period - r;
}

void FrameSpectrum::compute (const float* signal, std::int64_t length, std::int64_t centre)
{
    const int n = workspace.size;
    float* data = workspace.block.getWritePointer (0);
    const float* window = windowValues.data();
    const std::int64_t first = centre - n / 2;
    // A frame wholly inside the signal is read directly; otherwise each position goes through the
    // mirror, several times over if the signal is shorter than the frame.
    if (first >= 0 && first + n <= length)
    {
        const float* source = signal + first;
        for (int k = 0; k < n; ++k)
            data[k] = source[k] * window[k];
    }
    else
    {
        for (int k = 0; k < n; ++k)
            data[k] = signal[mirroredIndex (first + k, length)] * window[k];
    }

    workspace.fft->forwardTransform (data, true);

    const int half = n / 2;
    double* magnitudes = magnitudeValues.data();
    // Bins 0 and N/2 of a real signal's transform have no imaginary part, so their magnitude is
    // that of the real value. The others are stored as real and imaginary pairs.
    magnitudes[0] = std::abs (static_cast<double> (data[0]));
    magnitudes[half] = std::abs (static_cast<double> (data[2 * half]));
    for (int k = 1; k < half; ++k)
        magnitudes[k] = std::hypot (static_cast<double> (data[2 * k]), static_cast<double> (data[2 * k + 1]));
    // Finite but very large samples can still overflow the float transform.
    for (int k = 0; k <= half; ++k)
        if (! std::isfinite (magnitudes[k]))
            throw Error (ErrorCode::invalidInput, "PCM exceeds FFT numerical range");
}
} // namespace se::bar::detail
