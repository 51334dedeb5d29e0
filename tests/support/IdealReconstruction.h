#pragma once

// The ideal band-limited reconstruction that true-peak tests judge a limiter's output by: an
// exact radix-2 FFT, and the peak of the periodic sinc interpolation of a block of samples read
// 16 times finer than its samples.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace t2test
{
/** In-place radix-2 FFT, unnormalised; the size must be a power of two. Each stage's twiddle
    factors are computed directly rather than by recurrence, so the error stays at a few ulps
    even for the 2^19-point transforms of the 16x reconstruction. */
inline void fft (std::vector<std::complex<double>>& a, bool inverse)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (a[i], a[j]);
    }
    std::vector<std::complex<double>> twiddle;
    for (std::size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = 2.0 * std::numbers::pi / static_cast<double> (len) * (inverse ? 1.0 : -1.0);
        twiddle.resize (len / 2);
        for (std::size_t k = 0; k < len / 2; ++k)
            twiddle[k] = std::polar (1.0, angle * static_cast<double> (k));
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k)
            {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * twiddle[k];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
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
