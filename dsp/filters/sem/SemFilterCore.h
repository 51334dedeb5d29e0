#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace core
{
/** What one step of the SemFilter's core hands out. */
struct SemFilterOutputs
{
    float low = 0.0f;
    float high = 0.0f;
    float band = 0.0f;
    float notch = 0.0f;        ///< high + low
    float highMinusLow = 0.0f;
    float allpass = 0.0f;      ///< high - T(band) + L: high - k band + low when linear
};

/** The two-pole core of the SemFilter: a trapezoidal state-variable filter (A. Simper, "Linear
    Trap Integrated State Variable Filter", Cytomic 2013) whose two feedback terms may saturate.
    The high-pass output h solves R(h) = h - u + T(band) + L = 0 with band = g h + bandState,
    where for the linear filter T(band) = k band and L is the low-pass value g band + lowState.

    With a saturation amount A, the damping term T blends k band toward k S1(band) plus a leak
    w (band - S2(band)), S1 and S2 the asymmetric soft clipper `semSat` at the drives 8 A D and
    4 A D. With a second amount, L blends the low-pass value toward its saturated value: without
    a bias as the clipper's mean over the integration step (from lowState to lowState + 2 g band),
    with a bias through the asymmetric clipper. The equation is solved by a bounded Newton
    iteration started from the linear solution; a slope that is not usable falls back to the
    linear solution.

    One channel; used on the audio thread by its owner; no allocation. */
class SemFilterCore
{
public:
    /** The solver's terms, worked out by the owner whenever a parameter changes. */
    struct Coefficients
    {
        float k = 1.0f;               ///< damping, 1 / Q
        float g = 0.0f;               ///< tan of the half angle at the core's rate
        float h = 1.0f;               ///< 1 / ((k + g) g + 1)
        float driveWeight = 0.0f;     ///< the saturation amount A, within [0, 1]
        float bandDrive = 0.0f;       ///< 8 A D: clipper drive of the damping term
        float leakDrive = 0.0f;       ///< 4 A D: clipper drive of the leak term
        float leak = 0.0f;            ///< 0.08 A^2: weight of band - S2(band)
        float characterWeight = 0.0f; ///< 0.8 S: blend of the saturated low-pass feedback
        float characterDrive = 0.0f;  ///< (0.25 + 2.75 S) D: its clipper drive
        float bias = 0.0f;            ///< -1 .. 1: asymmetry of the clippers
        std::int32_t newtonIterations = 6;
    };

    /** A clipped value and its slope. */
    struct Clipped
    {
        float value, slope;
    };

    /** The asymmetric soft clipper in double precision, rounded to float: v / hypot (1, d v)
        (slope H^3) plus, for an asymmetry a, an even term and a cubic correction. Its slope never
        drops below 0.05 with an asymmetry. d > 0. */
    [[nodiscard]] static Clipped semSat (const double v, const double d, const double a) noexcept
    {
        // sqrt (1 + t^2) agrees with hypot (1, t) within a unit of a double's last place (far
        // below the float the result is rounded to) wherever t^2 cannot overflow, at a fraction
        // of the cost.
        const double t = d * v;
        const double hh = 1.0 / (std::fabs (t) < 1.0e150 ? std::sqrt (1.0 + t * t) : std::hypot (1.0, t));
        const double y0 = v * hh;
        const double s0 = hh * hh * hh;
        if (std::fabs (a) <= 1.0e-12)
            return { static_cast<float> (y0), static_cast<float> (s0) };
        const double h2 = hh * hh;
        double y = y0 + 0.22 * a * d * v * v * h2 + a * a * (0.05 * d * d * y0 * y0 * y0 - 0.2 * a * d * y0 * y0);
        double s = s0 + 0.44 * a * d * v * h2 * h2 + a * a * s0 * (0.15 * d * d * y0 * y0 - 0.4 * a * d * y0);
        if (! std::isfinite (y))
            y = y0;
        if (! std::isfinite (s) || s < 0.05)
            s = 0.05;
        return { static_cast<float> (y), static_cast<float> (s) };
    }

    /** The feedback terms at a trial band-pass value, with their slopes: T'(band) and L' per unit
        of the increment 2 g band. */
    struct Feedback
    {
        float damping, dampingSlope; ///< T, T'
        float low, lowSlope;         ///< L, L'
    };

    [[nodiscard]] static float clampBias (const float v) noexcept
    {
        return v != v ? 0.0f : std::clamp (v, -1.0f, 1.0f);
    }

    [[nodiscard]] Feedback feedbackAt (const float band) const noexcept
    {
        const auto& c = coefficients;
        Feedback f {};
        const float amount = c.driveWeight;
        if (std::isfinite (amount) && amount > 0.0f)
        {
            const float am = std::min (1.0f, amount);
            const double asym = clampBias (1.15f * c.bias);
            const Clipped s1 = c.bandDrive > 0.0f ? semSat (band, c.bandDrive, asym) : Clipped { band, 1.0f };
            const Clipped s2 = c.leakDrive > 0.0f ? semSat (band, c.leakDrive, asym) : Clipped { band, 1.0f };
            f.damping = (1.0f - am) * c.k * band + am * (c.k * s1.value + c.leak * (band - s2.value));
            f.dampingSlope = (1.0f - am) * c.k + am * (c.k * s1.slope + c.leak * (1.0f - s2.slope));
        }
        else
        {
            f.damping = c.k * band;
            f.dampingSlope = c.k;
        }

        const float ml = std::clamp (c.characterWeight, 0.0f, 1.0f);
        const float dl = std::max (0.0f, c.characterDrive);
        const float bias = clampBias (c.bias);
        if (std::fabs (bias) <= 1.0e-12f)
        {
            // The clipper's mean over the integration step, from lowState to lowState + 2 g band.
            const float p = lowState;
            const float q = lowState + 2.0f * c.g * band;
            const float h0 = std::sqrt (1.0f + (dl * p) * (dl * p));
            const float h1 = std::sqrt (1.0f + (dl * q) * (dl * q));
            const float sum = h0 + h1;
            const float mean = (p + q) / sum;
            const float meanSlope = (sum - dl * dl * q / h1 * (p + q)) / (sum * sum);
            f.low = (1.0f - ml) * (lowState + c.g * band) + ml * mean;
            f.lowSlope = 0.5f * (1.0f - ml) + ml * meanSlope;
        }
        else
        {
            const float v = lowState + c.g * band;
            const Clipped s = dl > 0.0f ? semSat (v, dl, clampBias (1.15f * bias)) : Clipped { v, 1.0f };
            f.low = ml * s.value + (1.0f - ml) * v;
            f.lowSlope = 0.5f * (ml * s.slope + 1.0f - ml);
        }
        return f;
    }

    /** The high-pass value of the next step for the input u (the states stay as they are), or
        the linear solution when the iteration cannot go on. */
    [[nodiscard]] float solveHigh (const float u) const noexcept
    {
        const auto& c = coefficients;
        const float linear = ((u - lowState) - (c.k + c.g) * bandState) * c.h;
        float high = linear;
        for (std::int32_t i = 0; i < c.newtonIterations; ++i)
        {
            const float band = c.g * high + bandState;
            const auto f = feedbackAt (band);
            const float residual = high - u + f.damping + f.low;
            const float slope = 1.0f + c.g * f.dampingSlope + 2.0f * c.g * c.g * f.lowSlope;
            if (! std::isfinite (residual) || ! std::isfinite (slope) || ! (slope > 0.0f))
                return linear;
            if (std::fabs (residual) <= 1.0e-6f * (std::fabs (f.low) + std::fabs (f.damping) + std::fabs (u) + 1.0f))
                break;
            float step = residual / slope;
            if (! std::isfinite (step))
                return linear;
            const float limit = 8.0f * (std::fabs (high) + 1.0f);
            step = step > limit ? limit : (step < -limit ? -limit : step);
            high -= step;
        }
        return high;
    }

    /** One step for the input u. Returns false, with both states cleared and zero outputs, when
        the solution or the states are not finite. */
    bool step (const float u, SemFilterOutputs& out) noexcept
    {
        const auto& c = coefficients;
        const float high = solveHigh (u);
        const float band = c.g * high + bandState;
        const float low = c.g * band + lowState;
        const auto f = feedbackAt (band);
        const float allpass = high - f.damping + f.low;
        const float nextLow = 2.0f * low - lowState;
        const float nextBand = 2.0f * band - bandState;
        if (! (std::isfinite (high) && std::isfinite (allpass) && std::isfinite (nextLow) && std::isfinite (nextBand)))
        {
            clear();
            out = {};
            return false;
        }
        lowState = nextLow;
        bandState = nextBand;
        out = { low, high, band, high + low, high - low, allpass };
        return true;
    }

    void clear() noexcept
    {
        lowState = 0.0f;
        bandState = 0.0f;
    }

    Coefficients coefficients {};
    float lowState = 0.0f;
    float bandState = 0.0f;
};
} // namespace core
