/*
 * Designs one second-order section from plain parameters, by one of two routes chosen by structure
 * kind. Nonlinear kinds are packed into a spec and handed to their own designers. The others go
 * from cutoff to analog prototype to the coefficients of the requested structure, with a warp
 * correction around the prototype step unless the mode is plain bilinear.
 */
#include "dsp/filters/design/SecondOrderDesign.h"

#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/FrequencyWarp.h"
#include "dsp/filters/design/NonlinearSectionDesign.h"
#include "dsp/filters/design/SectionDesignCore.h"
#include "dsp/filters/design/SvfConversions.h"

#include <cmath>

namespace core::dsp::modern_filter_detail
{
AnalogSection classicSecondOrderPrototype (const std::int32_t responseType, const float w, const float q, const float gainDb) noexcept
{
    return section_core::classicSecondOrder<AnalogSection> (responseType, w, q, gainDb);
}

SvfCoefficients designSecondOrder (const std::int32_t responseType, const std::int32_t warpMode, const std::int32_t structureKind,
                                   const float frequencyHz, const float q, const float gainDb, const double sampleRate,
                                   const float warpConstant) noexcept
{
    if (structureKind == StructureKind::nonlinearTwoPole || structureKind == StructureKind::nonlinearTwoPoleVariant
        || structureKind == StructureKind::nonlinearFourPole)
    {
        // The caller's response type gives way to lowpass, gainDb and the warp arguments have no
        // effect on this route, and the nonlinear settings keep the spec's defaults.
        FilterDesignSpec spec {};
        spec.responseType = ResponseType::lowpass;
        spec.structureKind = structureKind;
        spec.frequencyHz = frequencyHz;
        spec.q = q;
        return structureKind == StructureKind::nonlinearFourPole ? designNonlinearFourPole (spec, sampleRate)
                                                                 : designNonlinearTwoPole (spec, sampleRate);
    }

    const bool plain = warpMode == DesignMethod::plainBilinear;
    float w = mapFrequency (frequencyHz, sampleRate).w;
    // Compressing the cutoff and correcting the section belong together: both need the same
    // condition and the same constant, the first before the prototype is built from w, the second
    // on its finished polynomials.
    if (! plain)
        w = compressWarp (w, warpConstant);

    AnalogSection section = classicSecondOrderPrototype (responseType, w, q, gainDb);
    if (! plain)
        section = warpCorrectSecondOrder (section, warpConstant);

    return structureKind == StructureKind::linearStateSpace ? svfFromAnalogSection (section)
                                                            : tptFromSecondOrderSection (section);
}
} // namespace core::dsp::modern_filter_detail
