/*
 * Advances the two-state section by one sample when its states pass through a nonlinearity. The
 * input is driven once, the midpoint of the old and new states is found by Newton steps in double
 * precision, and the new states and both outputs are computed from that midpoint. The caller's
 * states are written only after all four results prove finite, so every fallback to the linear
 * tick starts from untouched states.
 */
#include "dsp/filters/svf/SvfTicks.h"

#include <algorithm>
#include <cmath>

namespace core::dsp::modern_filter_detail
{
namespace
{
    // NaN fails the first comparison and gives 0, so a bad amount switches its stage off.
    double clamp01d (const double v) noexcept
    {
        return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0;
    }

    /** One state's nonlinearity: the blended drive, or the identity when it has no amount or
        there is no drive. */
    struct StageShaper
    {
        double amount, drive, bias;

        [[nodiscard]] ShapedValue<double> operator() (const double w) const noexcept
        {
            if (amount > 0.0 && drive > 0.0)
                return blendedDrive (w, amount, drive, bias);
            // The slope of 1 matters as much as the value, because the Newton matrix is built from
            // it.
            return { w, 1.0 };
        }
    };

    /** The implicit equation w = s + u + A F (w) at one midpoint. */
    struct Residual
    {
        double r1, r2, slope1, slope2, norm;
    };

    struct MidpointSystem
    {
        double a11, a12, a21, a22;
        double base1, base2; // s + u
        StageShaper f1, f2;

        // Both slopes are returned with the residual so that an accepted trial can serve the next
        // Newton step without another evaluation.
        [[nodiscard]] Residual at (const double w1, const double w2) const noexcept
        {
            const auto y1 = f1 (w1);
            const auto y2 = f2 (w2);
            const double r1 = w1 - base1 - a11 * y1.value - a12 * y2.value;
            const double r2 = w2 - base2 - a21 * y1.value - a22 * y2.value;
            return { r1, r2, y1.slope, y2.slope, std::fabs (r1) + std::fabs (r2) };
        }
    };
} // namespace

StateSpaceTickOutput nonlinearSvfTick (float& s1, float& s2, const std::array<float, 21>& m, const SvfNonlinearConfig& config,
                                       const float x, const float drive, const float bias) noexcept
{
    if (! config.isActive())
        return linearStateSpaceTick (m, s1, s2, x);

    const double raw0 = config.stageAmounts[0];
    // State 1 gets at least a quarter of the effective amount: 0.8 gives 0.2 even with a stage
    // amount of 0. State 2 likewise gets at least the secondary mix.
    const double raw1 = std::max (0.25 * double (config.effectiveAmount), double (config.stageAmounts[1]));
    const double raw2 = std::max (double (config.secondaryMix), double (config.stageAmounts[2]));
    if (! (raw0 > 0.0 || raw1 > 0.0 || raw2 > 0.0))
        return linearStateSpaceTick (m, s1, s2, x);

    const double c = drive;
    const double beta = clampBias (bias);
    const double a0 = clamp01d (raw0);
    const double b1 = m[0], b2 = m[1], a11 = m[2], a12 = m[3], a21 = m[4], a22 = m[5];
    const double state1 = s1, state2 = s2;

    // The input does not depend on the unknown midpoint, so it is shaped once, outside the
    // iteration.
    const double xd = (a0 > 0.0 && c > 0.0) ? blendedDrive (double (x), a0, c, beta).value : double (x);
    const MidpointSystem system { a11, a12, a21, a22, state1 + b1 * xd, state2 + b2 * xd,
                                  StageShaper { clamp01d (raw1), c, beta }, StageShaper { clamp01d (raw2), c, beta } };

    // The explicit (linear) midpoint is the starting guess.
    double w1 = state1 + a11 * state1 + a12 * state2 + b1 * xd;
    double w2 = state2 + a21 * state1 + a22 * state2 + b2 * xd;
    Residual r = system.at (w1, w2);
    if (! std::isfinite (r.norm))
        return linearStateSpaceTick (m, s1, s2, x);

    const int iterations = config.newtonIterations == 1 ? 1 : 2;
    for (int i = 0; i < iterations; ++i)
    {
        if (! std::isfinite (r.r1) || ! std::isfinite (r.r2))
            break;
        // The matrix is I - A diag (slopes), inverted directly as a 2 by 2 system.
        const double j11 = 1.0 - a11 * r.slope1;
        const double j22 = 1.0 - a22 * r.slope2;
        const double det = j11 * j22 - a12 * r.slope2 * a21 * r.slope1;
        // A nearly singular matrix would give a huge step; stopping keeps the last accepted
        // midpoint.
        if (! std::isfinite (det) || std::fabs (det) <= 1.0e-18)
            break;
        const double delta1 = (j22 * r.r1 + a12 * r.slope2 * r.r2) / det;
        const double delta2 = (a21 * r.slope1 * r.r1 + j11 * r.r2) / det;
        if (! std::isfinite (delta1) || ! std::isfinite (delta2))
            break;

        // Damped step: the first of 1, 1/2, 1/4, 1/8 of the Newton step that does not raise
        // the residual; none of them keeps the current midpoint.
        bool accepted = false;
        for (double scale = 1.0; scale >= 0.125; scale *= 0.5)
        {
            const double t1 = w1 - scale * delta1;
            const double t2 = w2 - scale * delta2;
            const Residual trial = system.at (t1, t2);
            if (std::isfinite (trial.norm) && trial.norm <= r.norm)
            {
                w1 = t1;
                w2 = t2;
                r = trial;
                accepted = true;
                break;
            }
        }
        // Another iteration would compute the same rejected step from the same point.
        if (! accepted)
            break;
    }

    if (std::isfinite (w1) && std::isfinite (w2))
    {
        // The midpoint is the mean of old and new state, so new = 2 w - old: 0.2 with w = 0.5
        // gives 0.8. Finiteness is tested again after the conversion because a finite double can
        // exceed the float range.
        const float next1 = static_cast<float> (2.0 * w1 - state1);
        const float next2 = static_cast<float> (2.0 * w2 - state2);
        const float first = static_cast<float> (m[6] * xd + m[7] * w1 + m[8] * w2);
        const float second = static_cast<float> (m[9] * xd + m[10] * w1 + m[11] * w2);
        if (std::isfinite (next1) && std::isfinite (next2) && std::isfinite (first) && std::isfinite (second))
        {
            s1 = next1;
            s2 = next2;
            return { first, second };
        }
    }
    return linearStateSpaceTick (m, s1, s2, x);
}
} // namespace core::dsp::modern_filter_detail
