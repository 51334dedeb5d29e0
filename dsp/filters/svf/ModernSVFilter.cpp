/*
 * Builds the coefficients from the source that engine selects and keeps the nonlinearity
 * configuration and the states in step with them. specChanged clears the states, designs, installs
 * the result in the record and both banks, then compares the structure kind before and after.
 * Holders that only retune a first-order section call designFromAnalogSection directly, which
 * keeps the states as long as the kind stays the same.
 */
#include "dsp/filters/svf/ModernSVFilter.h"

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/FrequencyWarp.h"
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SectionDesigner.h"
#include "dsp/filters/design/SvfConversions.h"

namespace core::dsp
{
using namespace modern_filter_detail;

template <typename SampleType>
ModernSVFilter<SampleType>::ModernSVFilter (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), "ModernSVFilter")
{
    install (designSecondOrder (responseType, warpMode, structureKind, cutoffHz, q, gainDb, designRate(), warpConstant));
}

template <typename SampleType>
double ModernSVFilter<SampleType>::designRate() const noexcept
{
    // The designers map an unusable rate to their 1000 Hz at 44.1 kHz fallback.
    return spec != nullptr ? spec->sampleRate : 0.0;
}

template <typename SampleType>
void ModernSVFilter<SampleType>::clearState() noexcept
{
    state = {};
    auxState = {};
}

template <typename SampleType>
void ModernSVFilter<SampleType>::install (const SvfCoefficients& designed) noexcept
{
    coefficients = designed;
    // The kind 1 ticks read their matrices from coefficients.stateSpace, so these are derived from
    // the new record before it is broadcast.
    if (coefficients.structureKind == StructureKind::linearStateSpace)
        coefficients.stateSpace = computeSvfStateSpace (coefficients);
    primaryBank = SvfCoefficientBank::broadcast (coefficients);
    secondaryBank = primaryBank;
}

// Call this after install, with the kind read before it. The configuration is derived for one
// structure kind, and states left by one structure do not fit another, so a change of kind renews
// the first and zeroes the second. With the same kind both stay as they are.
template <typename SampleType>
void ModernSVFilter<SampleType>::followKindChange (const std::int32_t previousKind) noexcept
{
    if (coefficients.structureKind == previousKind)
        return;
    nonlinearConfig = deriveNonlinearConfig (appliedNonlinear, appliedNonlinearMode, coefficients.structureKind);
    clearState();
}

template <typename SampleType>
void ModernSVFilter<SampleType>::specChanged()
{
    clearState();
    const double rate = designRate();
    const std::int32_t previousKind = coefficients.structureKind;

    switch (engine)
    {
        case SvfDesignEngine::responseType:
            install (designSecondOrder (responseType, warpMode, structureKind, cutoffHz, q, gainDb, rate, warpConstant));
            break;

        case SvfDesignEngine::analogSecondOrder:
        {
            // The order and the warp correction are applied to a copy, so analogSection keeps the
            // uncorrected input and repeated redesigns do not correct it twice.
            AnalogSection section = analogSection;
            section.order = 2;
            section = warpCorrectSecondOrder (section, warpConstant);
            install (structureKind == StructureKind::linearStateSpace ? svfFromAnalogSection (section)
                                                                      : tptFromSecondOrderSection (section));
            break;
        }

        case SvfDesignEngine::analogFirstOrder:
            // Returns instead of breaking because this call compares the kinds and follows a
            // change itself.
            designFromAnalogSection();
            return;

        case SvfDesignEngine::designSpec:
            appliedNonlinear = designSpec.nonlinear;
            appliedNonlinearMode = designSpec.nonlinearMode;
            // The new kind is unknown until the design is installed, so the configuration is first
            // derived for the old one. That result stands if the kind stays, which lets changed
            // nonlinear settings take effect; if kind 0 becomes kind 1, followKindChange derives
            // it again for 1.
            nonlinearConfig = deriveNonlinearConfig (appliedNonlinear, appliedNonlinearMode, previousKind);
            clearState();
            install (designSections (designSpec, nullptr, rate));
            break;

        default:
            return; // an unknown engine keeps the coefficients; only the state is cleared
    }
    followKindChange (previousKind);
}

template <typename SampleType>
void ModernSVFilter<SampleType>::designFromAnalogSection()
{
    const std::int32_t previousKind = coefficients.structureKind;
    AnalogSection section = makeFirstOrderSection (analogSection.num[0], analogSection.num[1], analogSection.den[0], analogSection.den[1]);
    section = warpCorrectFirstOrder (section, warpConstant);
    install (structureKind == StructureKind::linearStateSpace ? svfFromFirstOrderSection (section)
                                                              : tptFromFirstOrderSection (section));
    followKindChange (previousKind);
}

template class ModernSVFilter<float>;
} // namespace core::dsp
