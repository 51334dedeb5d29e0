#pragma once

// A plain iterative radix-2 FFT in double precision, the tests' reference for the analysers'
// float transforms. Twiddles are computed directly for each stage (no recurrence), so the
// result is accurate to a few ulps of double.

#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

namespace t2test
{
inline void referenceFft (std::vector<std::complex<double>>& a)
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
    std::vector<std::complex<double>> twiddles (n / 2);
    for (std::size_t k = 0; k < n / 2; ++k)
        twiddles[k] = std::polar (1.0, -2.0 * std::numbers::pi * static_cast<double> (k) / static_cast<double> (n));
    for (std::size_t length = 2; length <= n; length <<= 1)
    {
        const std::size_t stride = n / length;
        for (std::size_t start = 0; start < n; start += length)
            for (std::size_t k = 0; k < length / 2; ++k)
            {
                const auto t = twiddles[k * stride] * a[start + k + length / 2];
                a[start + k + length / 2] = a[start + k] - t;
                a[start + k] += t;
            }
    }
}
} // namespace t2test
