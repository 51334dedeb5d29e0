#include "dsp/filters/design/SecondOrderDesign.h"

#include "dsp/filters/design/DesignMath.h"
#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/FrequencyWarp.h"
#include "dsp/filters/design/NonlinearSectionDesign.h"
#include "dsp/filters/design/SvfConversions.h"

#include <cmath>

namespace core::dsp::modern_filter_detail
{
AnalogSection classicSecondOrderPrototype (const std::int32_t responseType, const float w, const float q, const float gainDb) noexcept
{
    const float bigA = std::pow (10.0f, gainDb / 20.0f);
    const float a = std::sqrt (bigA);
    const float r = std::sqrt (a);
    const float qq = atLeast (q, 1.0e-6f);
    const float w2 = w * w;
    const float wq = w / qq;

    switch (normalisedResponseType (responseType))
    {
        case ResponseType::highpass:        return makeSecondOrderSection (1.0f, 0.0f, 0.0f, 1.0f, wq, w2);
        case ResponseType::bandpass:
        case ResponseType::bandpassVariant: return makeSecondOrderSection (0.0f, wq, 0.0f, 1.0f, wq, w2);
        case ResponseType::notch:           return makeSecondOrderSection (1.0f, 0.0f, w2, 1.0f, wq, w2);
        case ResponseType::bell:
        case ResponseType::bellVariant:     return makeSecondOrderSection (1.0f, a * wq, w2, 1.0f, w / (a * qq), w2);
        case ResponseType::lowShelf:        return makeSecondOrderSection (1.0f, r * wq, a * w2, 1.0f, w / (r * qq), w2 / a);
        case ResponseType::highShelf:       return makeSecondOrderSection (bigA, a * r * wq, a * w2, 1.0f, r * wq, a * w2);
        case ResponseType::allpass:         return makeSecondOrderSection (1.0f, -wq, w2, 1.0f, wq, w2);
        default:                            return makeSecondOrderSection (0.0f, 0.0f, w2, 1.0f, wq, w2);
    }
}

SvfCoefficients designSecondOrder (const std::int32_t responseType, const std::int32_t warpMode, const std::int32_t structureKind,
                                   const float frequencyHz, const float q, const float gainDb, const double sampleRate,
                                   const float warpConstant) noexcept
{
    if (structureKind == StructureKind::nonlinearTwoPole || structureKind == StructureKind::nonlinearTwoPoleVariant
        || structureKind == StructureKind::nonlinearFourPole)
    {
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
    if (! plain)
        w = compressWarp (w, warpConstant);

    AnalogSection section = classicSecondOrderPrototype (responseType, w, q, gainDb);
    if (! plain)
        section = warpCorrectSecondOrder (section, warpConstant);

    return structureKind == StructureKind::linearStateSpace ? svfFromAnalogSection (section)
                                                            : tptFromSecondOrderSection (section);
}
} // namespace core::dsp::modern_filter_detail
