#pragma once

#include "dsp/filters/svf/ModernSVFilter.h"
#include "dsp/filters/svf/SvfTicks.h"

namespace core::dsp::modern_filter_detail
{
/** One sample of one lane (0 .. 3) through a ModernSVFilter, choosing the tick as its holders do:
    kind 1 runs the nonlinear state-space tick when the configuration is active, else the linear
    one; kind 0 runs saturatedSvfTick (feedback style) or drivenSvfTick when active, else the
    linear tick. The nonlinear kinds 2 to 4 are processed by their holders: here they pass the
    input unchanged. Returns the filter output. Audio thread. */
[[nodiscard]] inline float tickModernSVFilter (ModernSVFilter<float>& f, const int lane, const float x) noexcept
{
    float s1 = f.state[0][lane];
    float s2 = f.state[1][lane];
    float y = x;
    const auto& config = f.nonlinearConfig;
    switch (f.coefficients.structureKind)
    {
        case StructureKind::linearStateSpace:
            y = config.isActive() ? nonlinearSvfTick (s1, s2, f.coefficients.stateSpace, config, x, f.appliedNonlinear.drive, f.appliedNonlinear.bias).first
                                  : linearStateSpaceTick (f.coefficients.stateSpace, s1, s2, x).first;
            break;
        case StructureKind::linearTpt:
            if (! config.isActive())
                y = linearSvfTick (f.coefficients, s1, s2, x).y;
            else if (config.isFeedbackStyle())
                y = saturatedSvfTick (f.coefficients, s1, s2, config, x).y;
            else
                y = drivenSvfTick (f.coefficients, s1, s2, f.appliedNonlinear, config, x).y;
            break;
        default:
            return x;
    }
    f.state[0][lane] = s1;
    f.state[1][lane] = s2;
    return y;
}

/** A stereo pair in lanes 0 and 1 of x (lanes 2 and 3 of the result are 0, their states are
    left alone): kind 0 through the two-lane ticks, kind 1 through the one-lane state-space tick
    once per lane. */
[[nodiscard]] inline Float4 tickModernSVFilterStereo (ModernSVFilter<float>& f, const Float4 x) noexcept
{
    const auto& config = f.nonlinearConfig;
    if (f.coefficients.structureKind == StructureKind::linearTpt)
    {
        const Float4 kept1 = f.state[0], kept2 = f.state[1];
        SvfLaneOutput o;
        if (! config.isActive())
            o = linearSvfTickStereo (f.primaryBank, f.state[0], f.state[1], x);
        else if (config.isFeedbackStyle())
            o = saturatedSvfTickStereo (f.primaryBank, f.state[0], f.state[1], config, x);
        else
            o = drivenSvfTickStereo (f.primaryBank, f.state[0], f.state[1], f.appliedNonlinear, config, x);
        f.state[0] = Float4 { f.state[0][0], f.state[0][1], kept1[2], kept1[3] };
        f.state[1] = Float4 { f.state[1][0], f.state[1][1], kept2[2], kept2[3] };
        const Float4 y = mixLanes (f.primaryBank, o);
        return Float4 { y[0], y[1], 0.0f, 0.0f };
    }
    return Float4 { tickModernSVFilter (f, 0, x[0]), tickModernSVFilter (f, 1, x[1]), 0.0f, 0.0f };
}
} // namespace core::dsp::modern_filter_detail
