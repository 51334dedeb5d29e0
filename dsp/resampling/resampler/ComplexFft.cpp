/*
 * Computes a radix-2 Fourier transform in place from two tables that the constructor builds once.
 * A transform first reorders the data by bit-reversed index, then merges blocks of 1, 2, 4 and so
 * on until one block spans the whole size. Both directions read the same tables and leave them
 * unchanged.
 */
#include "dsp/resampling/resampler/ComplexFft.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace core::dsp::resampling
{
ComplexFft::ComplexFft (int requestedSize)
{
    jassert (requestedSize >= 2 && requestedSize <= (1 << 20) && (requestedSize & (requestedSize - 1)) == 0);
    size = 2;
    while (size < requestedSize && size < (1 << 20))
        size <<= 1;

    int bits = 0;
    while ((1 << bits) < size)
        ++bits;
    reversed.resize (static_cast<std::size_t> (size));
    for (int i = 0; i < size; ++i)
    {
        int r = 0;
        // Mirrors the index's low bits: with size 8, index 3 (011) maps to 6 (110).
        for (int b = 0; b < bits; ++b)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        reversed[static_cast<std::size_t> (i)] = r;
    }

    twiddles.resize (static_cast<std::size_t> (size / 2));
    for (int k = 0; k < size / 2; ++k)
        twiddles[static_cast<std::size_t> (k)] = std::polar (1.0, -2.0 * std::numbers::pi * k / size);
}

void ComplexFft::transform (std::complex<double>* data, bool inverse) const noexcept
{
    for (int i = 0; i < size; ++i)
    {
        const int r = reversed[static_cast<std::size_t> (i)];
        // Swapping only when r is larger handles each pair once; a second swap would undo the
        // first.
        if (r > i)
            std::swap (data[i], data[r]);
    }

    // Iterative decimation in time; the inverse uses the conjugate twiddles.
    for (int half = 1; half < size; half <<= 1)
    {
        // For size 8 the strides are 4, 2 and 1, which keeps k * stride below size / 2, the
        // table's length.
        const int stride = size / (2 * half);
        for (int start = 0; start < size; start += 2 * half)
            for (int k = 0; k < half; ++k)
            {
                const auto w = twiddles[static_cast<std::size_t> (k * stride)];
                const double wr = w.real(), wi = inverse ? -w.imag() : w.imag();
                const auto x = data[start + half + k];
                // Written out: the library's complex product takes a slow path for infinities.
                const std::complex<double> odd (wr * x.real() - wi * x.imag(), wr * x.imag() + wi * x.real());
                // The difference is stored first because the next line overwrites data[start + k].
                data[start + half + k] = data[start + k] - odd;
                data[start + k] += odd;
            }
    }
}
} // namespace core::dsp::resampling
