#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/design/SvfCoefficients.h"

#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** The classic second-order analog prototype of a response type (the cookbook lowpass,
    highpass, band-pass, notch, peaking, shelving and allpass sections) at the analog
    frequency w, before any warp correction. a = 10^(gainDb / 40). */
[[nodiscard]] AnalogSection classicSecondOrderPrototype (std::int32_t responseType, float w, float q, float gainDb) noexcept;

/** Designs one classic second-order section. Warp mode 2 pre-warps the cutoff only; every other
    mode compresses the cutoff and corrects the section with the constant warpConstant.
    Structure kinds 2 to 4 go to the nonlinear section designs. */
[[nodiscard]] SvfCoefficients designSecondOrder (std::int32_t responseType, std::int32_t warpMode, std::int32_t structureKind,
                                                 float frequencyHz, float q, float gainDb, double sampleRate,
                                                 float warpConstant) noexcept;
} // namespace core::dsp::modern_filter_detail
