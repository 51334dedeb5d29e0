#pragma once

#include "dsp/resampling/resampler/FirLowpassKernel.h"
#include "dsp/resampling/resampler/PolyphaseFirFilter.h"

#include <memory>

namespace core::dsp
{
/** One linear-phase FIR half-band stage of one channel, interpolating by two or decimating by
    two, for a transition width t (fraction of the stage's faster rate, centred on a quarter of
    that rate) and a stop-band attenuation.

    The low-pass begins its stop band at (0.25 + t/2) of the faster rate. Its transition width
    is found by bisection so that its gain at a quarter of the faster rate (the slower rate's
    Nyquist frequency) is half its DC gain, as a half-band filter's is: the bounds start at a
    width of t and 2t (in Nyquist units), and the search ends when the gain is within 1e-7 of one
    half or after 17 halvings (18 designs at most, the last one kept whatever its gain). The
    bisection's outcome is remembered process-wide, so that further filters of the same settings
    (the other channels, later oversamplers) skip it and share its kernel.

    The filter's delay is part of its output: the interpolator returns 2n samples for n, the
    decimator the n outputs of even index for 2n. Built on a preparation path; processing and
    clear never allocate. */
class FirHalfBandFilter
{
public:
    /** Throws std::bad_alloc. */
    FirHalfBandFilter (bool interpolating, double transition, double attenuationDb);

    /** Interpolating: 2 x count outputs. Decimating: the outputs at inputs of even index,
        count / 2 for an even count. */
    int process (const double* in, int count, double* out) noexcept { return filter.process (in, count, out); }

    void clear() noexcept { filter.clear(); }

    /** The delay in samples of the stage's faster rate (the convolver's own rate). */
    [[nodiscard]] int getLatency() const noexcept { return filter.getLatency(); }

    [[nodiscard]] bool isInterpolating() const noexcept { return interpolating; }
    [[nodiscard]] const resampling::FirLowpassKernel& getKernel() const noexcept { return *filter.getKernel(); }

    /** The kernel's gain at a quarter of its rate relative to its DC gain (one half, ideally). */
    [[nodiscard]] double getQuarterRateGain() const noexcept;

    /** How many designs the bisection made for this stage (1 to 18; 0 when it was remembered). */
    [[nodiscard]] int getDesignCount() const noexcept { return designCount; }

private:
    static std::shared_ptr<const resampling::FirLowpassKernel> findKernel (bool interpolating, double transition,
                                                                          double attenuationDb, int& designs);

    bool interpolating;
    int designCount = 0;
    resampling::PolyphaseFirFilter filter;
};
} // namespace core::dsp
