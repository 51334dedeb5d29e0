#pragma once

#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SvfCoefficients.h"

namespace core::dsp::modern_filter_detail
{
/** Structure kinds 2 and 3: g = tan (half-angle) (no warp) and the resonance
    k = min (cap, 2 q + 0.2 q^3) for q in [0, 1]; the cap 1.96 rises towards 2.2 with the
    nonlinear amounts. The record keeps the requested kind, mixLow 1 and mixBand 2. */
[[nodiscard]] SvfCoefficients designNonlinearTwoPole (const FilterDesignSpec& spec, double sampleRate) noexcept;

/** Structure kind 4: k = min (cap, 4.1 q) with the cap 3.92 rising towards 4.1; mixLow 1. */
[[nodiscard]] SvfCoefficients designNonlinearFourPole (const FilterDesignSpec& spec, double sampleRate) noexcept;
} // namespace core::dsp::modern_filter_detail
