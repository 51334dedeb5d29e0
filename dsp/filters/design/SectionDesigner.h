#pragma once

#include "dsp/filters/design/AnalogEvaluation.h"
#include "dsp/filters/design/EllipticPrototypeCache.h"
#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SvfCoefficients.h"

namespace core::dsp::modern_filter_detail
{
/** Designs one state-variable section (order 1 or 2) from a full design request: nonlinear
    structure kinds first, then the magnitude-matched (method 3) and transformed (method 1)
    designs, the classic second-order section (family 0), and otherwise a filter family
    (Butterworth, Bessel, Chebyshev I and II, elliptic) mapped to the response type, gain
    normalised, warp corrected unless the method is the plain bilinear one, and converted.

    The cache, when given, is read and refilled by the elliptic family only. Any failure gives
    the pass-through set. Neither allocates nor throws; runs on the caller's thread. */
[[nodiscard]] SvfCoefficients designSections (const FilterDesignSpec& spec, EllipticPrototypeCache* cache, double sampleRate) noexcept;

/** The lowpass prototype of a family for a section order n (1 or 2): Butterworth (poles on the
    unit circle), Bessel (-3 dB at 1, or the unit-delay roots when besselDelayNormalised is set),
    Chebyshev I (ripple band ending at 1), Chebyshev II (-3 dB at 1) and elliptic (always order 2,
    -3 dB at 1, its smallest zero at the selectivity). Only left-half-plane poles are kept. */
[[nodiscard]] PrototypeRoots designLowpassPrototype (const FilterDesignSpec& spec, int sectionOrder, EllipticPrototypeCache* cache) noexcept;
} // namespace core::dsp::modern_filter_detail
