/*
 * Turns either a response type with a cutoff or a full design request into filter coefficients.
 * Both setters store their inputs, mark the source in designMode and call design, which asks the
 * matching designer for a set at the current rate and passes it to install. A rate change runs
 * design again from the stored inputs. None of this touches s1 and s2, so the signal carries on
 * across a redesign.
 */
#include "dsp/filters/svf/ModernLinearSVFilter.h"

#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SectionDesigner.h"
#include "dsp/filters/svf/FrequencyMatch.h"

namespace core::dsp
{
using namespace modern_filter_detail;

template <typename SampleType>
ModernLinearSVFilter<SampleType>::ModernLinearSVFilter (std::shared_ptr<core::SpecWrapper> s)
    : core::SpecListener (std::move (s), "ModernLinearSVFilter")
{
    // This call cannot be skipped as unchanged: warpMode starts at -1, so the test in setFilter
    // fails although the type and cutoff match the defaults.
    setFilter (ResponseType::lowpass, 1000.0f);
}

template <typename SampleType>
void ModernLinearSVFilter<SampleType>::install (const SvfCoefficients& designed) noexcept
{
    section = designed;
    bank = SvfCoefficientBank::broadcast (section);
    secondarySection = section;
    secondaryBank = bank;
}

template <typename SampleType>
void ModernLinearSVFilter<SampleType>::design() noexcept
{
    const double rate = spec != nullptr ? spec->sampleRate : 0.0;
    if (designMode == 1)
    {
        install (designSections (designSpec, nullptr, rate));
        designDirty = false;
        return;
    }
    install (designSecondOrder (responseType, warpMode, StructureKind::linearTpt, cutoffHz, quality, gainDb, rate, warpConstant));
}

template <typename SampleType>
void ModernLinearSVFilter<SampleType>::specChanged()
{
    // A design request is redesigned at every rate change, dirty or not: its coefficients
    // belong to the rate they were made for.
    design();
}

template <typename SampleType>
void ModernLinearSVFilter<SampleType>::setFilter (const std::int32_t type, const float hz) noexcept
{
    // With 1000 Hz stored the tolerance is about 0.001 Hz. A skipped request leaves cutoffHz at
    // the designed value, so tiny steps add up until one passes it.
    if (designMode == 0 && responseType == type && warpConstant == defaultWarpConstant && warpMode == DesignMethod::plainBilinear
        && quality == butterworthQ && gainDb == 0.0f && sameFrequency (cutoffHz, hz))
        return;
    designMode = 0;
    responseType = type;
    cutoffHz = hz;
    quality = butterworthQ;
    gainDb = 0.0f;
    warpConstant = defaultWarpConstant;
    warpMode = DesignMethod::plainBilinear;
    design();
}

template <typename SampleType>
void ModernLinearSVFilter<SampleType>::setDesign (const FilterDesignSpec& request) noexcept
{
    designSpec = request;
    designMode = 1;
    designDirty = true;
    design();
}

template class ModernLinearSVFilter<float>;
} // namespace core::dsp
