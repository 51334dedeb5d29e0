#include "dsp/resampling/resampler/FirLowpassKernel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::dsp::resampling
{
namespace
{
constexpr int maximumLength = (1 << 20) + 1;

// The modified Bessel function of the first kind, order 0, by its power series.
double besselI0 (double x) noexcept
{
    const double half = 0.5 * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 500; ++k)
    {
        const double factor = half / k;
        term *= factor * factor;
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

void makeKernel (std::vector<double>& h, int length, double cutoff, double beta, double gain)
{
    h.assign (static_cast<std::size_t> (length), 0.0);
    const int middle = (length - 1) / 2;
    const double inverseI0Beta = 1.0 / besselI0 (beta);
    double sum = 0.0;
    for (int n = 0; n <= middle; ++n)
    {
        const int k = n - middle; // <= 0
        const double sinc = k == 0 ? 2.0 * cutoff
                                   : std::sin (2.0 * std::numbers::pi * cutoff * k) / (std::numbers::pi * k);
        const double r = middle == 0 ? 0.0 : static_cast<double> (k) / middle;
        const double window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) * inverseI0Beta;
        const double value = sinc * window;
        h[static_cast<std::size_t> (n)] = value;
        h[static_cast<std::size_t> (length - 1 - n)] = value;
        sum += n == middle ? value : 2.0 * value;
    }
    const double scale = gain / sum;
    for (auto& v : h)
        v *= scale;
}

// Frequencies evaluated side by side by the design checks.
constexpr int lanes = 8;

// The amplitudes at `lanes` frequencies (cycles per sample) at once. Each lane does exactly the
// operations amplitudeOf does for its frequency, in the same order, so every result equals
// amplitudeOf's bit for bit; running the lanes' recurrences side by side (and reading each tap
// once for all of them) is what makes it several times faster.
void amplitudesOfGroup (std::span<const double> h, const double (&cyclesPerSample)[lanes], double (&result)[lanes]) noexcept
{
    const auto length = static_cast<int> (h.size());
    if (length == 0)
    {
        std::fill (std::begin (result), std::end (result), 0.0);
        return;
    }
    const int middle = (length - 1) / 2;
    double theta[lanes], stepCos[lanes], stepSin[lanes], c[lanes], s[lanes], sum[lanes];
    for (int j = 0; j < lanes; ++j)
    {
        theta[j] = 2.0 * std::numbers::pi * cyclesPerSample[j];
        stepCos[j] = std::cos (theta[j]);
        stepSin[j] = std::sin (theta[j]);
        c[j] = 1.0;
        s[j] = 0.0;
        sum[j] = h[static_cast<std::size_t> (middle)];
    }
    for (int k = 1; k <= middle; ++k)
    {
        if ((k & 63) == 0)
        {
            for (int j = 0; j < lanes; ++j)
            {
                c[j] = std::cos (theta[j] * k);
                s[j] = std::sin (theta[j] * k);
            }
        }
        else
        {
            for (int j = 0; j < lanes; ++j)
            {
                const double nc = c[j] * stepCos[j] - s[j] * stepSin[j];
                s[j] = s[j] * stepCos[j] + c[j] * stepSin[j];
                c[j] = nc;
            }
        }
        const double twice = 2.0 * h[static_cast<std::size_t> (middle + k)];
        for (int j = 0; j < lanes; ++j)
            sum[j] += twice * c[j];
    }
    std::copy (std::begin (sum), std::end (sum), std::begin (result));
}

// The largest |amplitude| over frequencies from `from` to `to` (cycles per sample) in `steps`
// equal steps, both ends included.
double peakAmplitude (std::span<const double> h, double from, double to, int steps) noexcept
{
    auto frequency = [&] (int i) { return steps == 0 ? from : from + (to - from) * i / steps; };
    double peak = 0.0;
    for (int first = 0; first <= steps; first += lanes)
    {
        const auto count = static_cast<std::size_t> (std::min (lanes, steps + 1 - first));
        double f[lanes], amplitude[lanes];
        for (std::size_t j = 0; j < count; ++j)
            f[j] = frequency (first + static_cast<int> (j));
        FirLowpassKernel::amplitudesOf (h, std::span<const double> (f, count), std::span<double> (amplitude, count));
        for (std::size_t j = 0; j < count; ++j)
            peak = std::max (peak, std::abs (amplitude[j]));
    }
    return peak;
}

// The stop band's worst point near its edge, where the window's first side lobes lie.
double edgeAttenuationDb (std::span<const double> h, double stopBandStart, double gain) noexcept
{
    const double lobe = 1.0 / static_cast<double> (h.size());
    const double to = std::min (0.5, stopBandStart + 24.0 * lobe);
    const int steps = std::max (1, static_cast<int> (std::ceil ((to - stopBandStart) / (lobe / 8.0))));
    return -20.0 * std::log10 (std::max (1e-300, peakAmplitude (h, stopBandStart, to, steps) / gain));
}

double fullAttenuationDb (std::span<const double> h, double stopBandStart, double gain) noexcept
{
    const double lobe = 1.0 / static_cast<double> (h.size());
    const int steps = std::max (1, static_cast<int> (std::ceil ((0.5 - stopBandStart) / (lobe / 4.0))));
    return -20.0 * std::log10 (std::max (1e-300, peakAmplitude (h, stopBandStart, 0.5, steps) / gain));
}
} // namespace

int FirLowpassKernel::estimateLength (double attenuationDb, double transitionCyclesPerSample) noexcept
{
    const double n = (attenuationDb - 7.95) / (2.285 * 2.0 * std::numbers::pi * transitionCyclesPerSample) + 1.0;
    const int length = static_cast<int> (std::min<double> (maximumLength, std::max (3.0, std::ceil (n))));
    return length | 1;
}

double FirLowpassKernel::estimateBeta (double attenuationDb) noexcept
{
    if (attenuationDb > 50.0)
        return 0.1102 * (attenuationDb - 8.7);
    if (attenuationDb >= 21.0)
        return 0.5842 * std::pow (attenuationDb - 21.0, 0.4) + 0.07886 * (attenuationDb - 21.0);
    return 0.0;
}

double FirLowpassKernel::amplitudeOf (std::span<const double> h, double cyclesPerSample) noexcept
{
    const auto length = static_cast<int> (h.size());
    if (length == 0)
        return 0.0;
    const int middle = (length - 1) / 2;
    const double theta = 2.0 * std::numbers::pi * cyclesPerSample;
    const double stepCos = std::cos (theta), stepSin = std::sin (theta);

    // cos (k theta) by rotation, re-seeded every 64 terms so that rounding cannot build up.
    double sum = h[static_cast<std::size_t> (middle)];
    double c = 1.0, s = 0.0;
    for (int k = 1; k <= middle; ++k)
    {
        if ((k & 63) == 0)
        {
            c = std::cos (theta * k);
            s = std::sin (theta * k);
        }
        else
        {
            const double nc = c * stepCos - s * stepSin;
            s = s * stepCos + c * stepSin;
            c = nc;
        }
        sum += 2.0 * h[static_cast<std::size_t> (middle + k)] * c;
    }
    return sum;
}

void FirLowpassKernel::amplitudesOf (std::span<const double> h, std::span<const double> cyclesPerSample,
                                     std::span<double> amplitudes) noexcept
{
    const auto count = std::min (cyclesPerSample.size(), amplitudes.size());
    for (std::size_t first = 0; first < count; first += lanes)
    {
        double f[lanes], amplitude[lanes];
        for (std::size_t j = 0; j < static_cast<std::size_t> (lanes); ++j)
            f[j] = cyclesPerSample[std::min (first + j, count - 1)];
        amplitudesOfGroup (h, f, amplitude);
        for (std::size_t j = 0; j < static_cast<std::size_t> (lanes) && first + j < count; ++j)
            amplitudes[first + j] = amplitude[j];
    }
}

double FirLowpassKernel::getAmplitudeAt (double normalisedFrequency) const noexcept
{
    return amplitudeOf (coefficients, 0.5 * normalisedFrequency);
}

FirLowpassKernel::FirLowpassKernel (const FirLowpassSpec& requested) : spec (requested)
{
    auto finiteOr = [] (double v, double fallback) { return std::isfinite (v) ? v : fallback; };
    spec.stopBandStart = std::clamp (finiteOr (spec.stopBandStart, 1.0), 1e-6, 1.0);
    spec.transitionPercent = std::clamp (finiteOr (spec.transitionPercent, 100.0), 1e-4, 100.0);
    spec.attenuationDb = std::clamp (finiteOr (spec.attenuationDb, 21.0), 21.0, 300.0);
    spec.gain = finiteOr (spec.gain, 1.0);
    if (spec.gain == 0.0)
        spec.gain = 1.0;

    // In cycles per sample of the filter's own rate.
    const double stopBand = 0.5 * spec.stopBandStart;
    const double width = stopBand * spec.transitionPercent / 100.0;
    const double cutoff = stopBand - 0.5 * width;
    // The checks sample each side lobe at eight points or more, which can read a lobe's peak up
    // to 0.17 dB low: the design aims that much higher.
    const double target = spec.attenuationDb + 0.2;
    const double gainMagnitude = std::abs (spec.gain);

    const double beta0 = estimateBeta (target);
    int length = estimateLength (target, width);
    std::vector<double> candidate;
    auto edgeAttenuationFor = [&] (double b) {
        makeKernel (candidate, length, cutoff, b, spec.gain);
        return edgeAttenuationDb (candidate, stopBand, gainMagnitude);
    };

    for (;;)
    {
        // The shape that maximises the attenuation near the edge for this length, by a golden-
        // section search around Kaiser's estimate (more shape narrows the side lobes but widens
        // the main lobe into the stop band).
        constexpr double ratio = 0.6180339887498949;
        double lo = std::max (0.0, beta0 - 0.5), hi = beta0 + 2.5;
        double b1 = hi - ratio * (hi - lo), b2 = lo + ratio * (hi - lo);
        double a1 = edgeAttenuationFor (b1), a2 = edgeAttenuationFor (b2);
        while (hi - lo > 0.02)
        {
            if (a1 < a2)
            {
                lo = b1;
                b1 = b2;
                a1 = a2;
                b2 = lo + ratio * (hi - lo);
                a2 = edgeAttenuationFor (b2);
            }
            else
            {
                hi = b2;
                b2 = b1;
                a2 = a1;
                b1 = hi - ratio * (hi - lo);
                a1 = edgeAttenuationFor (b1);
            }
        }
        beta = a1 >= a2 ? b1 : b2;
        const double edge = std::max (a1, a2);
        makeKernel (coefficients, length, cutoff, beta, spec.gain);

        if (edge >= target)
        {
            measuredAttenuationDb = std::min (edge, fullAttenuationDb (coefficients, stopBand, gainMagnitude));
            if (measuredAttenuationDb >= target || length >= maximumLength)
                break;
            length = std::min (maximumLength, (length + std::max (2, length / 200)) | 1);
        }
        else
        {
            measuredAttenuationDb = edge;
            if (length >= maximumLength)
                break;
            // The attenuation grows about in proportion to the length (Kaiser's formula): aim at
            // the shortfall, by at least one pair of taps.
            const double predicted = std::ceil (length * (target - 7.95) / std::max (1.0, edge - 7.95));
            length = static_cast<int> (std::min<double> (maximumLength, std::max<double> (length + 2, predicted))) | 1;
        }
    }
}

FirLowpassKernel::FirLowpassKernel (const FirLowpassKernel& shape, double gain)
    : spec (shape.spec),
      coefficients (shape.coefficients),
      beta (shape.beta),
      measuredAttenuationDb (shape.measuredAttenuationDb)
{
    if (! std::isfinite (gain) || gain == 0.0)
        gain = 1.0;
    const double scale = gain / spec.gain;
    for (auto& v : coefficients)
        v *= scale;
    spec.gain = gain;
}
} // namespace core::dsp::resampling
