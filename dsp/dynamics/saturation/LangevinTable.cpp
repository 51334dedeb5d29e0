/*
 * Approximates a function and its derivative by cubic segments on a uniform grid.
 * evaluateLangevinForm supplies the values, segment turns each of the two functions into four
 * coefficients per interval, and interpolateLangevin evaluates them with a lookup and two cubics,
 * avoiding the square root and divisions of the direct form.
 */
#include "dsp/dynamics/saturation/LangevinTable.h"

#include <algorithm>
#include <cmath>

namespace core::dsp
{
namespace
{
    constexpr double differenceStep = 1.0e-5;
    // (5/128) / (2 h): turns a central difference into a slope per grid step.
    constexpr double slopeScale = langevinStep / (2.0 * differenceStep);

    // The first coefficients lie close to 1/3!, 1/5! and 1/7!, those of the power series of
    // sinh(z)/z after its leading 1.
    double series (const double d) noexcept
    {
        return 0.16666715932 + 0.00833223857843 * d + 0.000199027336899 * d * d + 2.63661358122e-6 * d * d * d
               + 3.33765558362e-8 * d * d * d * d;
    }

    /** Value, step-scaled slope and Hermite coefficients of one function on [z, z + step]. */
    struct Segment
    {
        double value, slope, quadratic, cubic;
    };

    template <typename Function>
    Segment segment (const double z, Function&& f) noexcept
    {
        const double right = z + langevinStep;
        const double left = f (z);
        const double sLeft = (f (z + differenceStep) - f (z - differenceStep)) * slopeScale;
        const double sRight = (f (right + differenceStep) - f (right - differenceStep)) * slopeScale;
        const double rise = f (right) - left;
        // With u from 0 to 1, these make the cubic start at left with slope sLeft and end at left
        // + rise with slope sRight. Neighbouring segments thus meet in both value and slope.
        return { left, sLeft, 3.0 * rise - 2.0 * sLeft - sRight, sLeft + sRight - 2.0 * rise };
    }
} // namespace

// z enters the derivative only through its square, so the derivative is even and the value odd.
// The table build relies on negative arguments working: the slope at z = 0 is sampled at -1e-5
// too.
LangevinValue evaluateLangevinForm (const double z) noexcept
{
    const double d = z * z;
    const double p = series (d);
    const double q = 1.0 / (1.0 + d * p);
    const double derivative = (d * p + 2.0) * p * q * q;
    const double value = (1.0 - derivative) * z / (std::sqrt (q * q + d) + 1.0);
    return { value, derivative };
}

void buildLangevinTable (LangevinTable& table) noexcept
{
    const auto value = [] (double z) { return evaluateLangevinForm (z).value; };
    const auto derivative = [] (double z) { return evaluateLangevinForm (z).derivative; };
    for (std::size_t k = 0; k < table.size(); ++k)
    {
        const double z = static_cast<double> (k) * langevinStep;
        const Segment l = segment (z, value);
        const Segment dl = segment (z, derivative);
        table[k] = { l.value, l.slope, l.quadratic, l.cubic, dl.value, dl.slope, dl.quadratic, dl.cubic };
    }
}

const LangevinTable& langevinTable()
{
    static const LangevinTable table = [] {
        LangevinTable t {};
        buildLangevinTable (t);
        return t;
    }();
    return table;
}

LangevinValue interpolateLangevin (const LangevinTable& table, double z) noexcept
{
    if (! (z > 0.0)) // NaN too
        z = 0.0;
    else if (z > langevinRange)
        z = langevinRange;
    const double position = z / langevinStep;
    // For z = 1 the position is 25.6, so record 25 is read at u = 0.6. At z = 10 the position is
    // 256; the cap selects record 255 with u = 1, the right end of its segment.
    const auto k = std::min (static_cast<std::size_t> (position), table.size() - 1);
    const double u = position - static_cast<double> (k);
    const LangevinRecord& r = table[k];
    return { r.value + u * (r.slope + u * (r.quadratic + u * r.cubic)),
             r.derivative + u * (r.derivativeSlope + u * (r.derivativeQuadratic + u * r.derivativeCubic)) };
}
} // namespace core::dsp
