#pragma once

#include <complex>
#include <vector>

namespace core::dsp::resampling
{
/** An in-place radix-2 complex FFT in double precision for one power-of-two size, for the
    partitioned FIR filters of the resamplers, whose 200 dB stop bands need more than single
    precision. Unnormalised in both directions (a forward and an inverse transform multiply by
    the size).

    Built on a preparation path (tables); transforms never allocate and may run on any thread,
    one transform per object at a time. */
class ComplexFft
{
public:
    /** size: a power of two from 2 to 2^20 (other sizes are a usage error: rounded up). */
    explicit ComplexFft (int size);

    void forward (std::complex<double>* data) const noexcept { transform (data, false); }
    void inverse (std::complex<double>* data) const noexcept { transform (data, true); }

    [[nodiscard]] int getSize() const noexcept { return size; }

private:
    void transform (std::complex<double>* data, bool inverse) const noexcept;

    int size;
    std::vector<int> reversed;               // bit-reversed index of every index
    std::vector<std::complex<double>> twiddles; // exp (-2 pi i k / size), k < size / 2
};
} // namespace core::dsp::resampling
