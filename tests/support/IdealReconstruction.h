#pragma once

// The ideal band-limited reconstruction that true-peak tests judge a limiter's output by: the
// reference FFT both ways, and the peak of the periodic sinc interpolation of a block of
// samples, read 16 times finer than its samples.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "tests/support/ReferenceFft.h"

namespace t2test
{
/** In-place radix-2 FFT, unnormalised; the size must be a power of two. The inverse is the
    forward transform of the conjugate, conjugated. */
inline void fft (std::vector<std::complex<double>>& a, bool inverse)
{
    if (inverse)
        for (auto& v : a)
            v = std::conj (v);
    referenceFft (a);
    if (inverse)
        for (auto& v : a)
            v = std::conj (v);
}

/** The largest magnitude of the ideal reconstruction of `y` (a power-of-two number of samples,
    taken as one period), read on a grid 16 times finer than the samples: the spectrum zero-padded
    to 16 times its length, the Nyquist bin split between both halves. */
inline double reconstructedPeak (const std::vector<float>& y)
{
    constexpr std::size_t oversampling = 16;
    const std::size_t n = y.size();
    std::vector<std::complex<double>> spectrum (y.begin(), y.end());
    fft (spectrum, false);
    std::vector<std::complex<double>> padded (n * oversampling, 0.0);
    for (std::size_t k = 0; k < n / 2; ++k)
        padded[k] = spectrum[k];
    for (std::size_t k = n / 2 + 1; k < n; ++k)
        padded[padded.size() - (n - k)] = spectrum[k];
    padded[n / 2] = 0.5 * spectrum[n / 2];
    padded[padded.size() - n / 2] = 0.5 * spectrum[n / 2];
    fft (padded, true);
    double peak = 0.0;
    for (const auto& v : padded)
        peak = std::max (peak, std::abs (v.real()) / static_cast<double> (n));
    return peak;
}
} // namespace t2test
