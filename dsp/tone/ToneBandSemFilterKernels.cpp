// Mode 4: how the tone band hands its settings to its two SemFilters and runs them.
#include "dsp/tone/ToneBandKernelsApi.h"

#include "dsp/filters/sem/SpecWrappedSemFilter.h"

#include <algorithm>

namespace Tessel2
{
using core::SpecWrappedSemFilter;

// Pushes one set of values into the filter. The pending flag is read before any setter runs, so
// nothing the setters do can change which branch is taken.
void applySemFilterSettings (SpecWrappedSemFilter& filter, const SemFilterApply& values) noexcept
{
    // The first application after construction takes every value at once; later ones ramp.
    const bool first = filter.isResetPending();
    filter.setCutoffAndQ (values.cutoffHz, values.q);
    filter.setSmootherValue (SpecWrappedSemFilter::driveAmountSmoother, values.saturationAmount);
    filter.setSmootherValue (SpecWrappedSemFilter::characterSmoother, values.secondAmount);
    filter.setSmootherValue (SpecWrappedSemFilter::biasSmoother, values.bias);
    filter.setSmootherValue (SpecWrappedSemFilter::driveSmoother, values.drive);
    filter.setSmootherValue (SpecWrappedSemFilter::outputGainSmoother, values.outputGain);
    // Here character is an integer iteration count: 0 becomes 1 and 9 becomes 6.
    filter.setNewtonIterations (std::clamp (values.character, 1, 6));
    if (first)
    {
        // A negative morph starts at 0, and so does NaN, because std::max keeps its first argument
        // when the comparison fails.
        filter.jumpSmoother (SpecWrappedSemFilter::morphSmoother, std::max (0.0f, values.morph));
        // The mix target is a constant 1 in both branches, not one of the supplied values.
        filter.jumpSmoother (SpecWrappedSemFilter::mixSmoother, 1.0f);
        filter.jumpSmoother (SpecWrappedSemFilter::outputGainSmoother, values.outputGain);
    }
    else
    {
        filter.setSmootherValue (SpecWrappedSemFilter::morphSmoother, values.morph);
        filter.setSmootherValue (SpecWrappedSemFilter::mixSmoother, 1.0f);
    }
    // Any nonzero tap selects the same setting, so 1 and 2 are equivalent.
    filter.setBandpassMid (values.tap != 0);
}

void processSemFilterBlock (SpecWrappedSemFilter& filter, float* samples, const int count) noexcept
{
    filter.processBlock (samples, count);
}

bool isSemFilterMoving (const SpecWrappedSemFilter& filter) noexcept
{
    return filter.isSmoothing();
}

void refreshSemFilterDesign (SpecWrappedSemFilter& filter) noexcept
{
    filter.refreshDesign();
}

// The last test needs both filters to have a previous design or both to lack one; one of each
// rules out linked stepping.
bool semFiltersLinkable (const SpecWrappedSemFilter& a, const SpecWrappedSemFilter& b) noexcept
{
    return a.isEnabled() && SpecWrappedSemFilter::sameDesign (a, b) && a.hasPrevious() == b.hasPrevious();
}

// Both samples go in by reference so one call can update the two lanes together, and the filter's
// own bool result is returned unchanged.
bool stepSemFilterPair (SpecWrappedSemFilter& a, SpecWrappedSemFilter& b, float& x0, float& x1) noexcept
{
    return SpecWrappedSemFilter::stepLinked (a, b, x0, x1);
}

float stepSemFilter (SpecWrappedSemFilter& filter, const float x) noexcept
{
    return filter.processSample (x);
}
} // namespace Tessel2
