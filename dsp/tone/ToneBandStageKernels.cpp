// The per-sample steps of a mode-1 stage, for one channel and for the channel pair.
//
// Kinds 0 and 1 are the shared state-variable ticks; kinds 2, 3 and 4 (the two-pole and the
// four-pole structures with a saturating feedback path, solved in zero-delay form with one
// Newton correction) are this file's own. The pair step gives each lane exactly what the
// one-channel step gives it from the same state: this file is compiled without contraction, so
// the vector ticks and the scalar ticks round alike.
#include "dsp/tone/ToneBandKernelsApi.h"

#include "dsp/filters/svf/ReciprocalSqrt.h"
#include "dsp/filters/svf/SvfTicks.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
    namespace mfd = core::dsp::modern_filter_detail;
    using core::dsp::Float4;

    /** A saturated value and its slope. */
    struct Saturated
    {
        float y, slope;
    };

    /** The stage saturator of kinds 2 to 4: v / sqrt (1 + (D v)^2) with an even bias term and a
        cubic correction, E = clamp (biasFactor bias, -1, 1). */
    [[nodiscard]] inline Saturated stageSaturate (const float v, const float drive, const float bias, const float biasFactor) noexcept
    {
        const float dv = drive * v;
        const float hh = core::dsp::refinedReciprocalSqrt (1.0f + dv * dv);
        float y = v * hh;
        float slope = hh * hh * hh;
        const float e = std::clamp (biasFactor * bias, -1.0f, 1.0f);
        if (e != 0.0f)
        {
            const float h2 = hh * hh;
            y += 0.42f * e * drive * v * v * h2;
            slope += 0.84f * e * drive * v * h2 * h2;
            const float kk = 0.35f * e * e;
            const float z = drive * y;
            const float y0 = y;
            y += kk * (0.04f * drive * drive * y0 * y0 * y0 - 0.16f * drive * y0 * y0);
            slope *= 1.0f + kk * (0.12f * z * z - 0.32f * z);
        }
        return { y, slope };
    }

    inline float unit (const float v) noexcept
    {
        return mfd::clamp01 (v);
    }

    /** The feedback of kinds 2 to 4: F v, or F (v + w m (Sat (v) - v)) while a character with a
        drive and some amount is on (w is 0.75 for the two-pole kinds, 1 for the four-pole). */
    struct FeedbackPath
    {
        float f = 0.0f;
        float weight = 0.0f; ///< w m; 0 keeps the path linear
        float drive = 0.0f;
        float bias = 0.0f;
        float biasFactor = 1.0f;

        [[nodiscard]] Saturated at (const float v) const noexcept
        {
            if (weight <= 0.0f)
                return { f * v, f };
            const Saturated s = stageSaturate (v, drive, bias, biasFactor);
            return { f * (v + weight * (s.y - v)), f * (1.0f + weight * (s.slope - 1.0f)) };
        }
    };

    [[nodiscard]] FeedbackPath feedbackPathOf (const ToneBandStage& stage, const float f, const bool active, const float share,
                                               const float biasFactor) noexcept
    {
        FeedbackPath p;
        p.f = f;
        const auto& c = stage.character;
        if (active && c.drive > 0.0f)
        {
            const float m = std::max ({ unit (c.amount), unit (c.laneDrive[3]), unit (c.amountFloor) });
            if (m > 0.0f)
            {
                p.weight = share * m;
                p.drive = c.drive;
                p.bias = c.bias;
                p.biasFactor = biasFactor;
            }
        }
        return p;
    }

    template <std::size_t N>
    inline float restart (std::array<float, N>& s, const float x) noexcept
    {
        s.fill (0.0f);
        return x;
    }

    /** Kinds 2 and 3: the two-pole structure on states t1 (s[0]) and t2 (s[1]). */
    float twoPoleStep (const ToneBandStage& stage, std::array<float, 4>& s, const float x) noexcept
    {
        const auto& c = stage.current;
        const float g = c.g, f = c.k;
        if (! std::isfinite (x) || ! std::isfinite (g) || ! std::isfinite (f) || g < 0.0f)
            return restart (s, x);
        const float e = 1.0f + g;
        const float e2 = e * e;
        const float den = e2 - g * f;
        if (! std::isfinite (den) || std::fabs (den) <= 1.0e-7f)
            return x;

        const float t1 = s[0], t2 = s[1];
        const bool active = stage.nonlinearFlags[0] != 0;
        const FeedbackPath path = feedbackPathOf (stage, f, active, 0.75f, 1.25f);
        float v = (e * t2 + g * t1 - g * g * x) / den;
        if (active)
        {
            const Saturated fb = path.at (v);
            const float r = g * g * x + e2 * v - e * t2 - g * t1 - g * fb.y;
            const float slope = e2 - g * fb.slope;
            if (std::isfinite (r) && std::isfinite (slope) && std::fabs (slope) > 1.0e-7f)
                v -= r / slope;
        }
        const float fv = path.at (v).y;
        const float cc = (t1 - g * x - g * fv) / e;
        const float n1 = cc + g * (-x - cc - fv);
        const float n2 = v + g * (fv + cc - v);
        if (! std::isfinite (v) || ! std::isfinite (cc) || ! std::isfinite (n1) || ! std::isfinite (n2))
            return restart (s, x);
        s[0] = n1;
        s[1] = n2;
        if (c.structureKind == mfd::StructureKind::nonlinearTwoPole)
            return -v * c.mixLow;
        const float q = v - cc - fv;
        return c.mixBand * q + x - (2.0f - f) * q + v;
    }

    /** Kind 4: the four-pole ladder with feedback, one state per pole. */
    float fourPoleStep (const ToneBandStage& stage, std::array<float, 4>& s, const float x) noexcept
    {
        const auto& c = stage.current;
        const float g = c.g, f = c.k;
        if (! std::isfinite (x) || ! std::isfinite (g) || ! std::isfinite (f) || g < 0.0f)
            return restart (s, x);
        const float a = 1.0f / (1.0f + g);
        const float p = g * a;
        const float p2 = p * p;
        const float p4 = p2 * p2;
        const float den = 1.0f + f * p4;
        if (! std::isfinite (den) || std::fabs (den) <= 1.0e-7f)
            return x;

        const bool active = stage.nonlinearFlags[0] != 0;
        const FeedbackPath path = feedbackPathOf (stage, f, active, 1.0f, 1.35f);
        const float sum = a * (p2 * p * s[0] + p2 * s[1] + p * s[2] + s[3]);
        float u = (p4 * x + sum) / den;
        if (active)
        {
            const Saturated fb = path.at (u);
            const float r = u - sum - p4 * x + p4 * fb.y;
            const float slope = 1.0f + p4 * fb.slope;
            if (std::isfinite (r) && std::isfinite (slope) && std::fabs (slope) > 1.0e-7f)
                u -= r / slope;
        }
        const float x0 = x - path.at (u).y;
        const float y0 = (g * x0 + s[0]) * a;
        const float y1 = (g * y0 + s[1]) * a;
        const float y2 = (g * y1 + s[2]) * a;
        const float y3 = (g * y2 + s[3]) * a;
        const std::array<float, 4> next { y0 + g * (x0 - y0), y1 + g * (y0 - y1), y2 + g * (y1 - y2), y3 + g * (y2 - y3) };
        if (! std::isfinite (u) || ! std::all_of (next.begin(), next.end(), [] (const float v) { return std::isfinite (v); }))
            return restart (s, x);
        s = next;
        return u * c.mixLow;
    }

    /** Kind 1 on one lane's states. */
    float stateSpaceStep (const ToneBandStage& stage, std::array<float, 4>& s, const float x) noexcept
    {
        if (stage.config.isActive())
            return mfd::nonlinearSvfTick (s[0], s[1], stage.current.stateSpace, stage.config, x, stage.character.drive,
                                          stage.character.bias)
                .first;
        return mfd::linearStateSpaceTick (stage.current.stateSpace, s[0], s[1], x).first;
    }

    /** Kind 0 on one lane's states. */
    float stateVariableStep (const ToneBandStage& stage, std::array<float, 4>& s, const float x) noexcept
    {
        const auto& config = stage.config;
        if (! config.isActive())
            return mfd::linearSvfTick (stage.current, s[0], s[1], x).y;
        if (config.isFeedbackStyle())
            return mfd::saturatedSvfTick (stage.current, s[0], s[1], config, x).y;
        return mfd::drivenSvfTick (stage.current, s[0], s[1], stage.nonlinearSettings, config, x).y;
    }

    /** The shared ticks do not look at their input: a non-finite sample (or a runaway) would stay
        in the states for good. As the solved kinds do, such a step restarts the lane from rest
        and passes its input. */
    inline float containRunaway (std::array<float, 4>& s, const float x, const float y) noexcept
    {
        if (std::isfinite (s[0]) && std::isfinite (s[1]))
            return y;
        return restart (s, x);
    }

    float laneStep (const ToneBandStage& stage, std::array<float, 4>& s, const float x) noexcept
    {
        switch (stage.current.structureKind)
        {
            case mfd::StructureKind::linearStateSpace: return containRunaway (s, x, stateSpaceStep (stage, s, x));
            case mfd::StructureKind::nonlinearTwoPole:
            case mfd::StructureKind::nonlinearTwoPoleVariant: return twoPoleStep (stage, s, x);
            case mfd::StructureKind::nonlinearFourPole: return fourPoleStep (stage, s, x);
            default: return containRunaway (s, x, stateVariableStep (stage, s, x));
        }
    }
} // namespace

float processStage (ToneBandStage& stage, const float x) noexcept
{
    return laneStep (stage, stage.monoState, x);
}

void processStagePair (ToneBandStage& stage, float& x0, float& x1) noexcept
{
    const std::int32_t kind = stage.current.structureKind;
    const bool stateVariable = kind != mfd::StructureKind::linearStateSpace && kind != mfd::StructureKind::nonlinearTwoPole
                            && kind != mfd::StructureKind::nonlinearTwoPoleVariant && kind != mfd::StructureKind::nonlinearFourPole;
    if (! stateVariable)
    {
        // The state-space tick and the solved structures branch per lane: each lane runs the
        // one-lane step on its own states.
        x0 = laneStep (stage, stage.pairState[0], x0);
        x1 = laneStep (stage, stage.pairState[1], x1);
        return;
    }

    auto& a = stage.pairState[0];
    auto& b = stage.pairState[1];
    Float4 s1 { a[0], b[0], 0.0f, 0.0f };
    Float4 s2 { a[1], b[1], 0.0f, 0.0f };
    const Float4 x { x0, x1, 0.0f, 0.0f };
    const auto& config = stage.config;
    mfd::SvfLaneOutput o;
    if (! config.isActive())
        o = mfd::linearSvfTickStereo (stage.bank, s1, s2, x);
    else if (config.isFeedbackStyle())
        o = mfd::saturatedSvfTickStereo (stage.bank, s1, s2, config, x);
    else
        o = mfd::drivenSvfTickStereo (stage.bank, s1, s2, stage.nonlinearSettings, config, x);
    const Float4 y = mfd::mixLanes (stage.bank, o);
    a[0] = s1[0];
    a[1] = s2[0];
    b[0] = s1[1];
    b[1] = s2[1];
    x0 = containRunaway (a, x0, y[0]);
    x1 = containRunaway (b, x1, y[1]);
}
} // namespace Tessel2
