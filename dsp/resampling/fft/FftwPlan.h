#pragma once

#include <fftw3.h>

#include <memory>

namespace core::dsp::fft
{
/** The one place that plans transforms with FFTW3 (single precision). Planning allocates and takes
    the planner's lock, so plans are made and destroyed on preparation and loader threads only;
    executing a plan on new arrays is thread-safe and allocation-free, so the audio thread may run
    transforms with a plan that another thread made.

    The first plan of the process switches FFTW's planner to its thread-safe mode, because the
    convolution loader, the preparation paths and the analysers plan concurrently.

    A plan is executed only on arrays of the same alignment and in-place-ness as those it was
    planned on: every array here is 32-byte aligned (DspBuffer rows), and callers stage unaligned
    data first. */
class FftwPlan
{
public:
    FftwPlan() noexcept = default;

    /** Real-to-complex transform of n samples into n/2 + 1 interleaved bins in natural order
        (bin k at floats 2k and 2k + 1); `in` and `out` may be the same array, which then holds
        n + 2 floats. Throws std::bad_alloc when FFTW gives no plan. */
    [[nodiscard]] static FftwPlan forwardInterleaved (int n, float* in, float* out);

    /** Real-to-complex transform of n samples into split bins: real parts at `re`, imaginary
        parts at `im`, n/2 + 1 each. Throws std::bad_alloc when FFTW gives no plan. */
    [[nodiscard]] static FftwPlan forwardSplit (int n, float* in, float* re, float* im);

    /** The unnormalised inverse of `forwardSplit` (a forward then backward pair scales by n).
        Overwrites the spectrum it reads. Throws std::bad_alloc when FFTW gives no plan. */
    [[nodiscard]] static FftwPlan backwardSplit (int n, float* re, float* im, float* out);

    void executeForwardInterleaved (float* in, float* out) const noexcept;
    void executeForwardSplit (float* in, float* re, float* im) const noexcept;
    void executeBackwardSplit (float* re, float* im, float* out) const noexcept;

    [[nodiscard]] bool isValid() const noexcept { return plan != nullptr; }

    /** Switches FFTW's planner to thread-safe mode; runs once per process, however often called. */
    static void makePlannerThreadSafe();

private:
    struct Destroyer
    {
        void operator() (fftwf_plan_s* p) const noexcept;
    };

    explicit FftwPlan (fftwf_plan p) noexcept : plan (p) {}

    std::unique_ptr<fftwf_plan_s, Destroyer> plan;
};
} // namespace core::dsp::fft
