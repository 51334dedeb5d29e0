#include "dsp/resampling/fft/RealFFT.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace
{
constexpr std::uintptr_t requiredAlignment = 32;

bool isAligned (const float* p) noexcept
{
    return reinterpret_cast<std::uintptr_t> (p) % requiredAlignment == 0;
}
} // namespace

void RealFFT::destroy (RealFFT* fft) noexcept
{
    delete fft;
}

RealFFT::Pointer RealFFT::create (int order)
{
    if (order < minimumOrder || order > maximumOrder)
        throw std::invalid_argument ("FFT order out of range");
    return Pointer (new RealFFT (order));
}

RealFFT::RealFFT (int order)
    : size (1 << order)
{
    // Room for the full spectrum, so the unpacking can run in the staging row as it would in a
    // caller's buffer.
    scratch.setSize (1, 2 * size, false, true);
    float* row = scratch.getWritePointer (0);
    setup = core::dsp::fft::FftwPlan::forwardInterleaved (size, row, row);
}

void RealFFT::forwardTransform (float* data, bool onlyNonNegative) noexcept
{
    const int n = size;
    const bool staged = ! isAligned (data);
    float* work = data;
    if (staged)
    {
        work = scratch.getWritePointer (0);
        std::copy (data, data + n, work);
    }

    // In place, FFTW's r2c already leaves the bins in natural order: n/2 + 1 complex values.
    setup.executeForwardInterleaved (work, work);
    work[1] = 0.0f;
    work[n + 1] = 0.0f;

    if (! onlyNonNegative)
    {
        for (int k = 1; k < n / 2; ++k)
        {
            work[2 * (n - k)] = work[2 * k];
            work[2 * (n - k) + 1] = -work[2 * k + 1];
        }
    }

    if (staged)
        std::copy (work, work + (onlyNonNegative ? n + 2 : 2 * n), data);
}
