#pragma once

#include "dsp/filters/Float4.h"
#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SvfCoefficients.h"
#include "dsp/filters/svf/ReciprocalSqrt.h"
#include "dsp/filters/svf/SvfCoefficientBank.h"
#include "dsp/filters/svf/SvfNonlinearConfig.h"

#include <array>
#include <cmath>
#include <type_traits>

/** Per-sample ticks of the trapezoidal (topology-preserving) state-variable section, after
    A. Simper, "Linear Trap Integrated State Variable Filter" (Cytomic, 2013), in a linear and in
    a nonlinear form, for one lane (scalars) and for two lanes of four-float vectors.

    The states are the holder's: s1 is the band-pass integrator, s2 the low-pass integrator; kind 1
    uses the two states of its state-space realisation (computeSvfStateSpace). Every routine runs
    on the audio thread, allocates nothing and keeps a fixed cost per sample. Neither the linear
    nor the kind-0 nonlinear ticks test their input for finiteness. */
namespace core::dsp::modern_filter_detail
{
/** Outputs of a one-lane kind-0 tick; y is mixLow lp + mixBand bp + mixHigh hp. */
struct SvfTickOutput
{
    float lp, bp, hp, y;
};

/** Outputs of a two-lane tick, per lane; the holder forms the mix (mixLanes). */
struct SvfLaneOutput
{
    Float4 lp, bp, hp;
};

/** The two output rows of a kind-1 tick; the first is the filter output. */
struct StateSpaceTickOutput
{
    float first, second;
};

/** A shaped value and its derivative with respect to the input. */
template <typename V>
struct ShapedValue
{
    V value, slope;
};

namespace tick_detail
{
    [[nodiscard]] inline float inverseRoot (const float r) noexcept { return refinedReciprocalSqrt (r); }
    [[nodiscard]] inline Float4 inverseRoot (const Float4 r) noexcept { return refinedReciprocalSqrt (r); }
    [[nodiscard]] inline double inverseRoot (const double r) noexcept { return 1.0 / std::sqrt (r); }

    template <typename V>
    [[nodiscard]] inline V splat (const float x) noexcept
    {
        if constexpr (std::is_same_v<V, Float4>)
            return broadcastFloat4 (x);
        else
            return x;
    }

    template <typename V>
    struct Bands
    {
        V lp, bp, hp;
    };

    /** The integrator updates from a solved high-pass value. */
    template <typename V>
    [[nodiscard]] inline Bands<V> integrate (const V g, V& s1, V& s2, const V hp) noexcept
    {
        const V gh = g * hp;
        const V bp = s1 + gh;
        s1 = s1 + 2.0f * gh;
        const V gb = g * bp;
        const V lp = s2 + gb;
        s2 = s2 + 2.0f * gb;
        return { lp, bp, hp };
    }

    /** The linear section with the (possibly driven) input x and feedback states u1, u2; the
        updates act on the undriven states s1, s2. */
    template <typename V>
    [[nodiscard]] inline Bands<V> step (const V g, const V d, const V gkd, V& s1, V& s2, const V x, const V u1, const V u2) noexcept
    {
        const V hp = (x - u2) * d - u1 * gkd;
        return integrate (g, s1, s2, hp);
    }

    [[nodiscard]] inline float mix (const SvfCoefficients& c, const Bands<float>& b) noexcept
    {
        return c.mixLow * b.lp + c.mixBand * b.bp + c.mixHigh * b.hp;
    }

    [[nodiscard]] inline SvfTickOutput output (const SvfCoefficients& c, const Bands<float>& b) noexcept
    {
        return { b.lp, b.bp, b.hp, mix (c, b) };
    }
} // namespace tick_detail

/** The shaping function S (v; c, beta) with drive c > 0 and bias beta in [-1, 1]:
    v / sqrt (1 + (c v)^2) (slope 1 at 0, tending to +-1/c), plus for a bias an even term
    0.42 beta c v^2 q^2 and a cubic correction weighted 0.35 beta^2. In single precision the
    inverse root is the hardware estimate refined once, so results differ slightly between
    processors; in double precision it is exact. V is float, double or Float4 (lane-wise). */
template <typename V, typename S>
[[nodiscard]] inline ShapedValue<V> shapeSample (const V v, const S c, const S beta) noexcept
{
    const V t = c * v;
    const V q = tick_detail::inverseRoot (S (1) + t * t);
    const V q2 = q * q;
    V y = v * q;
    V slope = q2 * q;
    if (beta != S (0))
    {
        y = y + S (0.42) * beta * c * v * v * q2;
        slope = slope + S (0.84) * beta * c * v * q2 * q2;
    }
    const S w = S (0.35) * beta * beta;
    if (w > S (0))
    {
        const V y0 = y;
        slope = slope + w * (slope * (S (1) - S (0.32) * c * y0 + S (0.12) * c * c * y0 * y0) - slope);
        y = y0 + w * (S (0.04) * c * c * y0 * y0 * y0 - S (0.16) * c * y0 * y0);
    }
    return { y, slope };
}

/** v blended toward its shaped value by amount a: v + a (S (v) - v), slope 1 + a (S' (v) - 1). */
template <typename V, typename S>
[[nodiscard]] inline ShapedValue<V> blendedDrive (const V v, const S amount, const S c, const S beta) noexcept
{
    const ShapedValue<V> s = shapeSample (v, c, beta);
    return { v + amount * (s.value - v), S (1) + amount * (s.slope - S (1)) };
}

/** The linear kind-0 tick. */
[[nodiscard]] inline SvfTickOutput linearSvfTick (const SvfCoefficients& c, float& s1, float& s2, const float x) noexcept
{
    return tick_detail::output (c, tick_detail::step (c.g, c.d, c.gkd, s1, s2, x, s1, s2));
}

/** The linear kind-0 tick on every lane of the vectors (the holder uses lanes 0 and 1 for a
    stereo pair). */
[[nodiscard]] inline SvfLaneOutput linearSvfTickStereo (const SvfCoefficientBank& b, Float4& s1, Float4& s2, const Float4 x) noexcept
{
    const auto r = tick_detail::step (b.g, b.d, b.gkd, s1, s2, x, s1, s2);
    return { r.lp, r.bp, r.hp };
}

/** mixLow lp + mixBand bp + mixHigh hp per lane. */
[[nodiscard]] inline Float4 mixLanes (const SvfCoefficientBank& b, const SvfLaneOutput& o) noexcept
{
    return b.mixLow * o.lp + b.mixBand * o.bp + b.mixHigh * o.hp;
}

/** The linear tick of the kind-1 state-space realisation: the increments and the two output
    rows from the states before the update, then s += 2 inc. */
[[nodiscard]] inline StateSpaceTickOutput linearStateSpaceTick (const std::array<float, 21>& m, float& s1, float& s2, const float x) noexcept
{
    const float inc1 = m[2] * s1 + m[3] * s2 + m[0] * x;
    const float inc2 = m[4] * s1 + m[5] * s2 + m[1] * x;
    const float first = m[6] * x + m[7] * s1 + m[8] * s2;
    const float second = m[9] * x + m[10] * s1 + m[11] * s2;
    s1 = s1 + 2.0f * inc1;
    s2 = s2 + 2.0f * inc2;
    return { first, second };
}

namespace tick_detail
{
    /** The driven input and feedback states of drivenSvfTick, for one lane or for vectors. */
    template <typename V>
    struct DrivenInputs
    {
        V x, u1, u2;
    };

    template <typename V>
    [[nodiscard]] inline DrivenInputs<V> drivenInputs (const V s1, const V s2, const SvfNonlinearSettings& settings,
                                                      const SvfNonlinearConfig& config, const V x) noexcept
    {
        const float c = settings.drive;
        const float beta = clampBias (settings.bias);
        DrivenInputs<V> in { x, s1, s2 };
        if (! (c > 0.0f))
            return in;
        if (const float a = clamp01 (config.stageAmounts[0]); config.driveInput && a > 0.0f)
            in.x = blendedDrive (x, a, c, beta).value;
        if (settings.shape != 1)
        {
            if (const float a = clamp01 (config.stageAmounts[1]); config.driveState1 && a > 0.0f)
                in.u1 = blendedDrive (s1, a, c, beta).value;
            if (const float a = clamp01 (config.stageAmounts[2]); config.driveState2 && a > 0.0f)
                in.u2 = blendedDrive (s2, a, c, beta).value;
        }
        return in;
    }

    /** Whether saturatedSvfTick solves the nonlinear section at all: an inactive configuration,
        a negligible or negative g, a negative damping or no amount keep it linear (which makes
        an inactive tick equal the linear tick bit for bit). */
    [[nodiscard]] inline bool saturationApplies (const SvfNonlinearConfig& config) noexcept
    {
        return config.isActive() && ! (config.effectiveAmount <= 0.0f && config.secondaryMix <= 0.0f);
    }

    /** Newton's method on the zero-delay-feedback equation hp = x - N1 (bp) - N2 (lp), with
        bp = s1 + g hp and lp = s2 + g bp, from the linear solution. */
    template <typename V>
    [[nodiscard]] inline V solveSaturatedHighpass (const V g, const V k, const V d, const V gkd, const V s1, const V s2,
                                                   const SvfNonlinearConfig& config, const V x) noexcept
    {
        V hp = (x - s2) * d - s1 * gkd;
        const float c0 = config.curve[0] > 0.0f ? config.curve[0] : 0.0f;
        const float c3 = config.curve[3];
        const float m2 = clamp01 (config.secondaryMix);
        const float beta = clampBias (1.15f * config.bias);
        const int iterations = config.newtonIterations == 1 ? 1 : 2;

        for (int i = 0; i < iterations; ++i)
        {
            const V bp = s1 + g * hp;
            V n1, n1Slope;
            if (config.effectiveAmount <= 0.0f)
            {
                n1 = k * bp;
                n1Slope = k;
            }
            else
            {
                ShapedValue<V> z { bp, splat<V> (1.0f) };
                if (c0 > 0.0f)
                    z = shapeSample (bp, c0, beta);
                n1 = k * (bp + config.curve[1] * (z.value - bp)) + config.curve[2] * (bp - z.value);
                n1Slope = k * (1.0f + config.curve[1] * (z.slope - 1.0f)) + config.curve[2] * (1.0f - z.slope);
            }

            const V lp = s2 + g * bp;
            V n2 = lp;
            V n2Slope = splat<V> (1.0f);
            if (m2 > 0.0f && c3 > 0.0f)
            {
                const ShapedValue<V> z = shapeSample (lp, c3, beta);
                n2 = lp + m2 * (z.value - lp);
                n2Slope = 1.0f + m2 * (z.slope - 1.0f);
            }

            hp = hp - ((hp - x) + n1 + n2) / ((n2Slope * g + n1Slope) * g + 1.0f);
        }
        return hp;
    }
} // namespace tick_detail

/** Kind 0 with an active, stage-drive configuration: the input and the states as the feedback
    sees them are blended toward their shaped values (shape 1 drives the input only); the
    integrators update from the undriven states. */
[[nodiscard]] inline SvfTickOutput drivenSvfTick (const SvfCoefficients& c, float& s1, float& s2, const SvfNonlinearSettings& settings,
                                                  const SvfNonlinearConfig& config, const float x) noexcept
{
    const auto in = tick_detail::drivenInputs (s1, s2, settings, config, x);
    return tick_detail::output (c, tick_detail::step (c.g, c.d, c.gkd, s1, s2, in.x, in.u1, in.u2));
}

[[nodiscard]] inline SvfLaneOutput drivenSvfTickStereo (const SvfCoefficientBank& b, Float4& s1, Float4& s2, const SvfNonlinearSettings& settings,
                                                        const SvfNonlinearConfig& config, const Float4 x) noexcept
{
    const auto in = tick_detail::drivenInputs (s1, s2, settings, config, x);
    const auto r = tick_detail::step (b.g, b.d, b.gkd, s1, s2, in.x, in.u1, in.u2);
    return { r.lp, r.bp, r.hp };
}

/** Kind 0 with an active, feedback-style configuration: the damping path k bp and the low-pass
    feedback become nonlinear and the section is solved by one or two Newton steps. */
[[nodiscard]] inline SvfTickOutput saturatedSvfTick (const SvfCoefficients& c, float& s1, float& s2, const SvfNonlinearConfig& config,
                                                     const float x) noexcept
{
    if (! tick_detail::saturationApplies (config) || c.g < 0.0f || std::fabs (c.g) <= 1.1920929e-7f || c.k < 0.0f)
        return linearSvfTick (c, s1, s2, x);
    const float hp = tick_detail::solveSaturatedHighpass (c.g, c.k, c.d, c.gkd, s1, s2, config, x);
    return tick_detail::output (c, tick_detail::integrate (c.g, s1, s2, hp));
}

/** The two-lane twin: the nonlinear path needs |g| above single-precision epsilon in lanes 0
    and 1 (the sign tests of the one-lane form are not repeated). */
[[nodiscard]] inline SvfLaneOutput saturatedSvfTickStereo (const SvfCoefficientBank& b, Float4& s1, Float4& s2,
                                                           const SvfNonlinearConfig& config, const Float4 x) noexcept
{
    if (! tick_detail::saturationApplies (config) || ! (std::fabs (b.g[0]) > 1.1920929e-7f && std::fabs (b.g[1]) > 1.1920929e-7f))
        return linearSvfTickStereo (b, s1, s2, x);
    const Float4 hp = tick_detail::solveSaturatedHighpass (b.g, b.k, b.d, b.gkd, s1, s2, config, x);
    const auto r = tick_detail::integrate (b.g, s1, s2, hp);
    return { r.lp, r.bp, r.hp };
}

/** Kind 1 with a nonlinearity: the implicit (midpoint) form w = s + b x' + A F (w) of the
    state-space tick with the states blended toward their shaped values, solved in double
    precision by damped Newton steps. Falls back to the linear state-space tick (undriven input,
    states as they were) when inactive, without amounts, or when the solve gives a non-finite
    state or output. */
[[nodiscard]] StateSpaceTickOutput nonlinearSvfTick (float& s1, float& s2, const std::array<float, 21>& stateSpace,
                                                     const SvfNonlinearConfig& config, float x, float drive, float bias) noexcept;
} // namespace core::dsp::modern_filter_detail
