#include "dsp/resampling/fft/FftwPlan.h"

#include <mutex>
#include <new>

namespace core::dsp::fft
{
namespace
{
// Estimated plans: planning is quick and leaves the arrays alone, so a plan can be made on
// buffers that already hold data; measured plans would cost every new size a round of trial
// transforms on the loader thread.
constexpr unsigned planFlags = FFTW_ESTIMATE;

fftwf_plan checked (fftwf_plan p)
{
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

fftw_iodim oneDimension (int n) noexcept
{
    fftw_iodim d {};
    d.n = n;
    d.is = 1;
    d.os = 1;
    return d;
}
} // namespace

void FftwPlan::makePlannerThreadSafe()
{
    static std::once_flag once;
    std::call_once (once, [] { fftwf_make_planner_thread_safe(); });
}

void FftwPlan::Destroyer::operator() (fftwf_plan_s* p) const noexcept
{
    fftwf_destroy_plan (p);
}

FftwPlan FftwPlan::forwardInterleaved (int n, float* in, float* out)
{
    makePlannerThreadSafe();
    return FftwPlan (checked (fftwf_plan_dft_r2c_1d (n, in, reinterpret_cast<fftwf_complex*> (out), planFlags)));
}

FftwPlan FftwPlan::forwardSplit (int n, float* in, float* re, float* im)
{
    makePlannerThreadSafe();
    auto dim = oneDimension (n);
    return FftwPlan (checked (fftwf_plan_guru_split_dft_r2c (1, &dim, 0, nullptr, in, re, im, planFlags)));
}

FftwPlan FftwPlan::backwardSplit (int n, float* re, float* im, float* out)
{
    makePlannerThreadSafe();
    auto dim = oneDimension (n);
    return FftwPlan (checked (fftwf_plan_guru_split_dft_c2r (1, &dim, 0, nullptr, re, im, out, planFlags)));
}

void FftwPlan::executeForwardInterleaved (float* in, float* out) const noexcept
{
    fftwf_execute_dft_r2c (plan.get(), in, reinterpret_cast<fftwf_complex*> (out));
}

void FftwPlan::executeForwardSplit (float* in, float* re, float* im) const noexcept
{
    fftwf_execute_split_dft_r2c (plan.get(), in, re, im);
}

void FftwPlan::executeBackwardSplit (float* re, float* im, float* out) const noexcept
{
    fftwf_execute_split_dft_c2r (plan.get(), re, im, out);
}
} // namespace core::dsp::fft
