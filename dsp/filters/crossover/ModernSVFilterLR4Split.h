#pragma once

#include "dsp/filters/crossover/Lr4SplitBase.h"

#include <type_traits>

namespace core::dsp
{
/** A fourth-order Linkwitz-Riley two-way split made of three trapezoidal state-variable sections
    (S. P. Lipshitz and J. Vanderkooy's squared Butterworth crossover; A. Simper's SVF): section 0
    is shared, sections 1 and 2 complete the lowpass and the highpass. The two outputs sum to a
    second-order allpass. Without a spec it runs on a private one (1 sample, 1 channel, 44.1 kHz).
    Registered as "ModernSVFilterLR4Split". The three-way crossovers hold these; the owner resets
    the states. */
template <typename SampleType>
class ModernSVFilterLR4Split : public Lr4SplitBase
{
    static_assert (std::is_same_v<SampleType, float>, "the split is single precision");

public:
    explicit ModernSVFilterLR4Split (std::shared_ptr<core::SpecWrapper> spec = nullptr, float frequencyHz = 1000.0f)
        : Lr4SplitBase (std::move (spec), 1, "ModernSVFilterLR4Split", frequencyHz)
    {
    }
};
} // namespace core::dsp
