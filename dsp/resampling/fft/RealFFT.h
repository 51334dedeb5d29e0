#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/fft/FftwPlan.h"

#include <memory>

/** Forward real-to-complex FFT for the analysers and the tonal-response display: n = 2^order real
    samples in, a plain interleaved complex spectrum out (no scaling), either the n/2 + 1 bins of
    the non-negative half or the whole conjugate-symmetric spectrum of n bins.

    Output layout (X[k] = sum over t of x[t] e^(-2 pi i k t / n)):
    floats 2k, 2k + 1 hold Re X[k], Im X[k] for 0 <= k <= n/2, with Im X[0] = Im X[n/2] = 0
    exactly; the full spectrum adds bins n/2 + 1 .. n - 1 as conj(X[n - k]).

    An object belongs to one thread at a time (the staging buffer is shared by every call); each
    analyser owns its own. Created and destroyed off the audio thread; transforms never allocate. */
class RealFFT
{
public:
    /** Frees the object; the deleter of `Pointer`. */
    static void destroy (RealFFT* fft) noexcept;

    struct Deleter
    {
        void operator() (RealFFT* fft) const noexcept { destroy (fft); }
    };
    using Pointer = std::unique_ptr<RealFFT, Deleter>;

    static constexpr int minimumOrder = 5;
    static constexpr int maximumOrder = 18;

    /** An FFT of 2^order points, order 5 to 18 (callers clamp). Throws std::invalid_argument
        "FFT order out of range" for other orders and std::bad_alloc when no plan can be made. */
    [[nodiscard]] static Pointer create (int order);

    /** Transforms the n samples at `data` in place. `data` must have room for n + 2 floats
        (`onlyNonNegative`) or 2n floats; floats past those written are left alone. A 32-byte
        aligned buffer is transformed where it is; any other is staged through a copy. */
    void forwardTransform (float* data, bool onlyNonNegative) noexcept;

    [[nodiscard]] int getSize() const noexcept { return size; }

private:
    explicit RealFFT (int order);
    ~RealFFT() = default;

    int size;
    core::dsp::DspBuffer scratch;
    core::dsp::fft::FftwPlan setup;
};
