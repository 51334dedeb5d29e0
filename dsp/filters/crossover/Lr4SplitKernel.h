#pragma once

#include "dsp/filters/Float4.h"
#include "dsp/filters/crossover/Lr4SplitSection.h"
#include "dsp/filters/svf/SvfTicks.h"

#include <type_traits>

namespace core::dsp
{
/** The two outputs of a Linkwitz-Riley split. */
template <typename V>
struct SplitOutput
{
    V low, high;
};

/** A working copy of one split's coefficients and states, made before a block's sample loop
    and written back after it, so that the loop keeps them in registers. V is float (the
    one-channel states) or Float4 (the lane states). Audio thread. */
template <typename V>
struct Lr4SplitKernel
{
    V g[3], d[3], gkd[3], s1[3], s2[3];

    [[nodiscard]] static Lr4SplitKernel load (const Lr4SplitSections& sections) noexcept
    {
        Lr4SplitKernel k;
        for (int i = 0; i < 3; ++i)
        {
            const auto& s = sections[static_cast<std::size_t> (i)];
            if constexpr (std::is_same_v<V, Float4>)
            {
                k.g[i] = s.primaryBank.g;
                k.d[i] = s.primaryBank.d;
                k.gkd[i] = s.primaryBank.gkd;
                k.s1[i] = s.laneS1;
                k.s2[i] = s.laneS2;
            }
            else
            {
                k.g[i] = s.coefficients.g;
                k.d[i] = s.coefficients.d;
                k.gkd[i] = s.coefficients.gkd;
                k.s1[i] = s.s1;
                k.s2[i] = s.s2;
            }
        }
        return k;
    }

    void store (Lr4SplitSections& sections) const noexcept
    {
        for (int i = 0; i < 3; ++i)
        {
            auto& s = sections[static_cast<std::size_t> (i)];
            if constexpr (std::is_same_v<V, Float4>)
            {
                s.laneS1 = s1[i];
                s.laneS2 = s2[i];
            }
            else
            {
                s.s1 = s1[i];
                s.s2 = s2[i];
            }
        }
    }

    /** Section 0 on x; the lowpass output is section 1 on its lowpass, the highpass output
        section 2 on its highpass: two Butterworth sections in cascade on each side. */
    [[nodiscard]] SplitOutput<V> tick (const V x) noexcept
    {
        using modern_filter_detail::tick_detail::step;
        const auto first = step (g[0], d[0], gkd[0], s1[0], s2[0], x, s1[0], s2[0]);
        const auto low = step (g[1], d[1], gkd[1], s1[1], s2[1], first.lp, s1[1], s2[1]);
        const auto high = step (g[2], d[2], gkd[2], s1[2], s2[2], first.hp, s1[2], s2[2]);
        return { low.lp, high.hp };
    }
};

/** The three-band topology shared by the SVF crossovers: a split at the low/mid frequency, a
    split of its high output at the mid/high frequency, and the same mid/high split on its low
    output summed back to an allpass, so that the low band has the phase of mid + high. */
template <typename V>
struct ThreeBandKernel
{
    Lr4SplitKernel<V> low, upper, compensation;

    struct Bands
    {
        V low, mid, high;
    };

    [[nodiscard]] Bands tick (const V x) noexcept
    {
        const auto a = low.tick (x);
        const auto b = upper.tick (a.high);
        const auto c = compensation.tick (a.low);
        return { c.low + c.high, b.low, b.high };
    }
};

/** n samples of a stereo pair through the lane kernel: channel 0 in lane 0, channel 1 in lane 1. */
inline void runThreeBandLanes (ThreeBandKernel<Float4>& kernel, const float* in0, const float* in1, float* const low[2],
                               float* const mid[2], float* const high[2], const int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        const auto b = kernel.tick (Float4 { in0[i], in1[i], 0.0f, 0.0f });
        low[0][i] = b.low[0];
        low[1][i] = b.low[1];
        mid[0][i] = b.mid[0];
        mid[1][i] = b.mid[1];
        high[0][i] = b.high[0];
        high[1][i] = b.high[1];
    }
}

/** n samples of one channel through the scalar kernel. */
inline void runThreeBandScalar (ThreeBandKernel<float>& kernel, const float* in, float* low, float* mid, float* high, const int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        const auto b = kernel.tick (in[i]);
        low[i] = b.low;
        mid[i] = b.mid;
        high[i] = b.high;
    }
}
} // namespace core::dsp
