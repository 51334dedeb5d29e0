#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace t2test
{
/** The complex amplitude of one frequency (cycles per sample) in n samples: a direct DFT sum in
    double, scaled so that a sine of amplitude a at that frequency reads |a|. With whole numbers of
    cycles in the window there is no leakage between such frequencies. */
template <typename Sample>
std::complex<double> toneAt (const Sample* x, int n, double cyclesPerSample)
{
    std::complex<double> sum {};
    const double w = -2.0 * std::numbers::pi * cyclesPerSample;
    for (int i = 0; i < n; ++i)
    {
        const double phase = w * static_cast<double> (i);
        sum += static_cast<double> (x[i]) * std::complex<double> (std::cos (phase), std::sin (phase));
    }
    return sum * (2.0 / n);
}

template <typename Sample>
double toneAmplitude (const Sample* x, int n, double cyclesPerSample)
{
    return std::abs (toneAt (x, n, cyclesPerSample));
}

inline double decibels (double ratio)
{
    return 20.0 * std::log10 (std::max (ratio, 1e-300));
}

/** Kaiser's estimate of the length of a linear-phase FIR low-pass for an attenuation (dB) and a
    transition width (cycles per sample). */
inline double kaiserLength (double attenuationDb, double transitionCyclesPerSample)
{
    return (attenuationDb - 7.95) / (2.285 * 2.0 * std::numbers::pi * transitionCyclesPerSample) + 1.0;
}

/** The index of the sample of largest magnitude. */
template <typename Sample>
int peakIndex (const std::vector<Sample>& x)
{
    int best = 0;
    for (int i = 1; i < static_cast<int> (x.size()); ++i)
        if (std::abs (x[static_cast<std::size_t> (i)]) > std::abs (x[static_cast<std::size_t> (best)]))
            best = i;
    return best;
}
} // namespace t2test
