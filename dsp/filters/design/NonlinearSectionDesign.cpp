/*
 * Turns a filter spec into the coefficient record of a nonlinear two-pole or four-pole section.
 * Both designers take the same path: the frequency becomes a bounded integrator gain, q becomes a
 * feedback amount k limited by a cap, and a common record is filled from the two. The nonlinear
 * settings act here only by raising that cap.
 */
#include "dsp/filters/design/NonlinearSectionDesign.h"

#include "dsp/filters/design/FrequencyWarp.h"

#include <algorithm>
#include <cmath>

namespace core::dsp::modern_filter_detail
{
namespace
{
    /** 0 below 0 and for NaN, else at most 1. */
    float clamp01 (const float x) noexcept
    {
        return x > 0.0f ? std::min (x, 1.0f) : 0.0f;
    }

    float integratorGain (const FilterDesignSpec& spec, const double sampleRate) noexcept
    {
        const float g = mapFrequency (spec.frequencyHz, sampleRate).t;
        // Infinity takes the floor here along with NaN, so the upper bound below applies to finite
        // gains only.
        if (! std::isfinite (g) || g < 1.0e-8f)
            return 1.0e-8f;
        return std::min (g, 10000.0f);
    }

    /** How far the nonlinear amounts lift the resonance cap: 0 without an active nonlinearity. */
    float capLift (const FilterDesignSpec& spec) noexcept
    {
        const auto& nl = spec.nonlinear;
        const bool enabled = spec.nonlinearMode != 0 && nl.shape != 0 && nl.drive > 0.0f
                             && (clamp01 (nl.amount) > 0.0f
                                 || std::max ({ clamp01 (nl.secondaryAmount), clamp01 (nl.amountFloor), clamp01 (nl.amount) }) > 0.0f);
        if (! enabled)
            return 0.0f;
        // secondaryAmount can switch the lift on but adds nothing to it, while stageWeights[3]
        // counts only once another amount has switched it on.
        return std::max ({ clamp01 (nl.amountFloor), clamp01 (nl.stageWeights[3]), clamp01 (nl.amount) });
    }

    /** The resonance amount in [0, 1]; a NaN q asks for the most. */
    float resonanceAmount (const float q) noexcept
    {
        return std::isnan (q) ? 1.0f : clamp01 (q);
    }

    SvfCoefficients nonlinearRecord (const std::int32_t kind, const float g, const float k) noexcept
    {
        SvfCoefficients c {};
        c.structureKind = kind;
        c.g = g;
        c.k = k;
        c.d = 0.0f;
        c.gkd = 0.0f;
        c.mixLow = 1.0f;
        c.mixBand = 0.0f;
        c.mixHigh = 0.0f;
        c.discreteForm.fill (0.0f);
        return c;
    }
} // namespace

SvfCoefficients designNonlinearTwoPole (const FilterDesignSpec& spec, const double sampleRate) noexcept
{
    const float cap = 1.96f + (2.2f - 1.96f) * capLift (spec);
    const float q = resonanceAmount (spec.q);
    // At q = 1 the curve gives 2.2, which the unlifted cap holds at 1.96 and a full lift lets
    // through; at q = 0.5 it gives 1.025 and the cap plays no part.
    const float k = std::max (std::min (cap, 2.0f * q + 0.2f * q * q * q), 0.0f);
    const std::int32_t kind = spec.structureKind == StructureKind::nonlinearTwoPoleVariant ? StructureKind::nonlinearTwoPoleVariant
                                                                                           : StructureKind::nonlinearTwoPole;
    auto c = nonlinearRecord (kind, integratorGain (spec, sampleRate), k);
    c.mixBand = 2.0f;
    return c;
}

SvfCoefficients designNonlinearFourPole (const FilterDesignSpec& spec, const double sampleRate) noexcept
{
    const float cap = 3.92f + (4.1f - 3.92f) * capLift (spec);
    // Without lift the cap takes over above a q of about 0.956 (3.92 / 4.1).
    const float k = std::max (std::min (cap, 4.1f * resonanceAmount (spec.q)), 0.0f);
    return nonlinearRecord (StructureKind::nonlinearFourPole, integratorGain (spec, sampleRate), k);
}
} // namespace core::dsp::modern_filter_detail
