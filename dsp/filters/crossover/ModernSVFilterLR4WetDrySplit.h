#pragma once

#include "dsp/filters/crossover/Lr4SplitBase.h"

namespace core::dsp
{
/** The Linkwitz-Riley split stage of the wet/dry three-way crossover: the same three Butterworth
    state-variable sections as ModernSVFilterLR4Split, registered as
    "ModernSVFilterLR4WetDrySplit"; without a spec it runs on a private one of 1 sample,
    2 channels and 44.1 kHz. */
class ModernSVFilterLR4WetDrySplit : public Lr4SplitBase
{
public:
    explicit ModernSVFilterLR4WetDrySplit (std::shared_ptr<core::SpecWrapper> spec = nullptr, float frequencyHz = 1000.0f)
        : Lr4SplitBase (std::move (spec), 2, "ModernSVFilterLR4WetDrySplit", frequencyHz)
    {
    }
};
} // namespace core::dsp
