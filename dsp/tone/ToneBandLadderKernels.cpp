// The per-sample steps of the tone band's two ladders (modes 5 and 6), for one channel and for
// the channel pair. The pair forms run the one-channel arithmetic on each lane (this file is
// compiled without contraction), so a channel gets the same samples either way; they differ
// only in what they do when a value of the sample is not finite.
#include "dsp/tone/ToneBandKernelsApi.h"

#include "dsp/tone/ToneBandLadderMath.h"

#include <array>
#include <cmath>

namespace Tessel2
{
namespace
{
    using namespace ladder_math;
    using LadderState = std::array<float, 5>;
    using CoupledState = std::array<float, 8>;

    // Serves the mode-5 state arrays. One NaN or infinity is enough to fail, because each stage's
    // next output is built from these values and would carry it on.
    bool allFinite (const auto& values) noexcept
    {
        for (const float v : values)
            if (! std::isfinite (v))
                return false;
        return true;
    }

    /** The four one-pole stages (pole g, zero at -0.3) on the stage-1 input u, from state s. */
    std::array<float, 4> linearStages (const LadderCoefficients& c, const LadderState& s, const float u) noexcept
    {
        // s[0] is the previous stage-1 input and s[1] to s[4] the previous stage outputs. Each
        // line feeds the new output of the stage before it and the old state, so u reaches y4
        // within the same sample, scaled by b0 four times. That undelayed path is what the solver
        // in ladderStep has to deal with.
        const float y1 = c.b0 * u + c.b1 * s[0] + c.g * s[1];
        const float y2 = c.b0 * y1 + c.b1 * s[1] + c.g * s[2];
        const float y3 = c.b0 * y2 + c.b1 * s[2] + c.g * s[3];
        const float y4 = c.b0 * y3 + c.b1 * s[3] + c.g * s[4];
        return { y1, y2, y3, y4 };
    }

    void storeLinear (const LadderCoefficients& c, LadderState& s, const float u) noexcept
    {
        // All four outputs are worked out before s is overwritten, since linearStages still reads
        // the old values. The slot order written here is the one linearStages and the tap mix
        // expect.
        const auto y = linearStages (c, s, u);
        s = { u, y[0], y[1], y[2], y[3] };
    }

    bool saturatingFormSelected (const ToneBandLadder& l) noexcept
    {
        // The finite tests on amount matter because fmin ignores a NaN: fmin (1, NaN) is 1 and
        // would pass the last test. An amount of 0 selects the plain form, while 2.5 passes and is
        // capped to 1 in ladderStep.
        return l.solveMode != 0 && l.shaperMode != 0 && l.drive > 0.0f && std::isfinite (l.drive) && std::isfinite (l.amount)
            && l.amount >= 0.0f && std::fmin (1.0f, l.amount) > 0.0f;
    }

    /** One stage evaluation of the saturating form: the stage-1 input as stored, the four
        outputs and d y4 / d u. */
    struct Evaluation
    {
        // Goes into s[0] when the sample is committed, so the next sample's b1 term sees the
        // shaped input, not the raw u.
        float e1;
        std::array<float, 4> y;
        float slope;
    };

    // Where the shaper sits in a trial evaluation: nowhere, on the stage-1 input, or on each
    // stage's input difference. The solver and the final pass of ladderStep choose separately, so
    // they may differ within one sample.
    enum class Evaluator
    {
        linear,
        inputShaped,
        stageShaped
    };

    // Lives for one ladderStep call and refers to that call's coefficients and state. s must keep
    // the previous sample's values until the last evaluate() has returned, because p was computed
    // from them and the stage-shaped form reads s again.
    struct SaturatingLadder
    {
        const ToneBandLadder& l;
        const LadderCoefficients& c;
        const LadderState& s;
        float ain, ast, afb;
        std::array<float, 4> p; ///< g S_k + b1 S_(k-1): what the state adds to stage k

        [[nodiscard]] Shaped feedback (const float v) const noexcept { return shapedBy (v, afb, l.drive, l.character); }

        // A trial run for a candidate u: it changes no state, so the solver may call it repeatedly
        // before one result is committed.
        [[nodiscard]] Evaluation evaluate (const Evaluator how, const float u) const noexcept
        {
            Evaluation e {};
            const float b04 = (c.b0 * c.b0) * (c.b0 * c.b0);
            switch (how)
            {
                case Evaluator::inputShaped:
                {
                    const Shaped in = shapedBy (u, ain, l.drive, l.character);
                    e.e1 = in.value;
                    e.y[0] = c.b0 * e.e1 + p[0];
                    for (std::size_t k = 1; k < 4; ++k)
                        e.y[k] = c.b0 * e.y[k - 1] + p[k];
                    // Chain rule: y4 depends on the shaped input through four factors of b0, and
                    // on u through the shaper's slope as well.
                    e.slope = b04 * in.slope;
                    break;
                }
                case Evaluator::stageShaped:
                {
                    float in = u;
                    e.slope = 1.0f;
                    for (std::size_t k = 0; k < 4; ++k)
                    {
                        // The shaper acts on the distance between the stage's input and its own
                        // previous output, and the result is added back to that output. The
                        // shaping therefore limits how far a stage is driven away from where it
                        // was, not its absolute level.
                        const float z = in - s[k + 1];
                        const Shaped zs = shapedBy (z, ast, l.drive, l.character);
                        const float ek = s[k + 1] + zs.value;
                        if (k == 0)
                            e.e1 = ek;
                        e.y[k] = c.b0 * ek + p[k];
                        // Multiplies up the derivative stage by stage, so after the fourth pass it
                        // is d y4 / d u at the present operating point.
                        e.slope *= c.b0 * zs.slope;
                        in = e.y[k];
                    }
                    break;
                }
                case Evaluator::linear:
                    e.e1 = u;
                    e.y[0] = c.b0 * u + p[0];
                    for (std::size_t k = 1; k < 4; ++k)
                        e.y[k] = c.b0 * e.y[k - 1] + p[k];
                    e.slope = b04;
                    break;
            }
            return e;
        }
    };

    /** One sample of the mode-5 ladder on state s. `clean` turns false when a Newton quantity,
        the estimate, the shaped input or the output was not finite. */
    float ladderStep (const ToneBandLadder& l, LadderState& s, const float x, const LadderCoefficients& c, bool& clean) noexcept
    {
        // Reads s by reference, so it must be called after the new state is stored; called earlier
        // it would mix the previous sample's values.
        const auto outputOf = [&l, &s] {
            return l.tapGains[0] * s[0] + l.tapGains[1] * s[1] + l.tapGains[2] * s[2] + l.tapGains[3] * s[3] + l.tapGains[4] * s[4];
        };

        // The plain form needs no solving: feedback comes from s[4], the previous sample's last
        // output. It leaves `clean` alone, so a non-finite state is caught by the callers'
        // allFinite checks.
        if (! saturatingFormSelected (l))
        {
            const float in = l.inputLevel * tanhApprox (l.inputDrive * x);
            const float fb = tanhApprox (l.feedbackDrive * s[4]);
            // Compensation feeds part of the input back in, raising it as k grows. With k = 0.5
            // and compensation 0.5 the input is scaled by 1 + 4 * 0.5 * 0.5 = 2 before the
            // feedback is subtracted.
            const float u = in - 4.0f * c.k * (l.feedbackLevel * fb - l.compensation * in);
            storeLinear (c, s, u);
            return outputOf();
        }

        // The overall amount scales each individual one: an inputAmount of 0.8 with an amount of
        // 0.5 gives a strength of 0.4.
        const float a = std::fmin (1.0f, l.amount);
        SaturatingLadder sat { l, c, s, clamp01 (clamp01 (l.inputAmount) * a), clamp01 (clamp01 (l.stageAmount) * a),
                               clamp01 (clamp01 (l.feedbackAmount) * a),
                               { c.g * s[1] + c.b1 * s[0], c.g * s[2] + c.b1 * s[1], c.g * s[3] + c.b1 * s[2], c.g * s[4] + c.b1 * s[3] } };

        // First estimate, using the previous sample's y4 in the feedback. solveMode 1 keeps it as
        // it is; the other modes refine it towards u + 4 k fb (y4 (u)) = x, where y4 belongs to
        // the present sample.
        float u = x - 4.0f * c.k * sat.feedback (s[4]).value;
        if (l.solveMode != 1)
        {
            // Stage shaping enters the solve only in solve modes 3 and 4. Otherwise the solve
            // treats the stages as linear, even if the final evaluation shapes them, which costs
            // less but leaves u approximate.
            const Evaluator inside = l.shaperMode == 1                                       ? Evaluator::inputShaped
                                   : ((l.solveMode == 3 || l.solveMode == 4) && sat.ast > 0.0f) ? Evaluator::stageShaped
                                                                                                : Evaluator::linear;
            const int steps = l.solveMode == 4 ? 2 : 1;
            for (int i = 0; i < steps; ++i)
            {
                const Evaluation e = sat.evaluate (inside, u);
                const Shaped fb = sat.feedback (e.y[3]);
                // Newton's method: r is the error of the loop equation at u and j its derivative.
                // With k = 0.5, a feedback slope of 1 and a stage slope of 0.1, j is 1.2, so an
                // error of 0.6 moves u by 0.5.
                const float r = u + 4.0f * c.k * fb.value - x;
                const float j = 1.0f + 4.0f * c.k * fb.slope * e.slope;
                const float step = r / j;
                // A step that is not finite, or a derivative too near zero to divide by, is
                // dropped and u keeps its last estimate. The one-channel caller carries on with
                // that; the pair caller rejects the sample.
                if (! std::isfinite (r) || ! std::isfinite (j) || ! std::isfinite (step) || ! (std::fabs (j) > 1.1920929e-7f))
                {
                    clean = false;
                    break;
                }
                u -= step;
            }
        }

        // Without a usable u, the stages run linearly on the bare input with no feedback. If x
        // itself is not finite, the state becomes so too and the caller restarts the channel.
        if (! std::isfinite (u))
        {
            clean = false;
            storeLinear (c, s, x);
            return outputOf();
        }
        const Evaluator last = l.shaperMode == 1 ? Evaluator::inputShaped : (sat.ast > 0.0f ? Evaluator::stageShaped : Evaluator::linear);
        const Evaluation e = sat.evaluate (last, u);
        if (! std::isfinite (e.e1))
        {
            clean = false;
            storeLinear (c, s, x);
            return outputOf();
        }
        // The only write to s on the solved path, made after every evaluation that needed the old
        // values.
        s = { e.e1, e.y[0], e.y[1], e.y[2], e.y[3] };
        const float y = outputOf();
        if (! std::isfinite (y))
            clean = false;
        return y;
    }

    /** One sample of the coupled ladder on state s; the caller deals with a non-finite output. */
    float coupledStep (const ToneBandCoupledLadder& l, CoupledState& st, const float x, const CoupledCoefficients& c) noexcept
    {
        float s0 = st[0], s1 = st[1], s2 = st[2], s3 = st[3];
        // Works back from the last state to the first to find what the stored states alone
        // contribute. sp collects this into the part of the last stage's output that does not
        // depend on u.
        const float p3 = s3 / c.d1;
        const float q2 = (c.h * p3 + s2) / c.d2;
        const float r2 = c.y * q2;
        const float q1 = (c.h * q2 + s1) / c.d3;
        const float t1 = c.k2 * q1;
        const float q0 = (c.g * q1 + s0) / c.d4;
        const float m0 = c.k3 * q0;
        const float sp = c.y * c.k2 * q1 + c.y * c.k2 * c.k3 * q0 + r2 + p3;

        const bool active = l.saturationMode != 0 && l.drive > 0.0f && std::isfinite (l.drive) && std::isfinite (l.amount)
                         && l.amount >= 0.0f && std::fmin (1.0f, l.amount) > 0.0f
                         && (l.inputAmount > 0.0f || l.feedbackAmount > 0.0f || l.stageAmount > 0.0f);
        const float a = active ? std::fmin (1.0f, l.amount) : 0.0f;
        const float ain = clamp01 (l.inputAmount * a);
        const float afb = clamp01 (l.feedbackAmount * a);
        const float ast = clamp01 (l.stageAmount * a);
        const float d = l.drive;
        // The same character setting reaches the shaper 1.5 times larger here than in the mode-5
        // ladder.
        const float character = 1.5f * l.character;

        const float xi = active && l.saturationMode == 1 ? shapedBy (x, ain, d, character).value : x;
        // Solves the linear loop u = xi - k (gt u + sp) in closed form. With k = 2, gt = 0.25, sp
        // = 0.1, xi = 1 and jl = 1.5, u is 0.8 / 1.5, about 0.533.
        float u = (xi - c.k * sp) / c.jl;
        if (active)
        {
            // One Newton step from the linear solution. Modes 2 and 5 shape the fed-back output,
            // mode 3 shapes the difference of input and feedback using the input strength, and the
            // remaining modes keep the linear equation.
            const float y4e = c.gt * u + sp;
            float r, j;
            if (l.saturationMode == 2 || l.saturationMode == 5)
            {
                const Shaped fb = shapedBy (y4e, afb, d, character);
                r = u - xi + c.k * fb.value;
                j = 1.0f + c.k * c.gt * fb.slope;
            }
            else if (l.saturationMode == 3)
            {
                const Shaped zs = shapedBy (xi - c.k * y4e, ain, d, character);
                r = u - zs.value;
                j = 1.0f + c.k * c.gt * zs.slope;
            }
            else
            {
                r = u + c.k * y4e - xi;
                j = c.jl;
            }
            const float step = r / j;
            // An unusable step is skipped, leaving the linear solution in place.
            if (std::isfinite (r) && std::isfinite (j) && std::isfinite (step) && std::fabs (j) > 1.1920929e-7f)
                u -= step;
        }

        const bool shapeStages = active && (l.saturationMode == 4 || l.saturationMode == 5) && ast > 0.0f;
        // Turns a stage's input difference into its increment m. Each stage then outputs s + m and
        // stores s + 2 m: from s = 0.2 and m = 0.1 come an output of 0.3 and a new state of 0.4.
        const auto gain = [&] (const float m) { return (shapeStages ? shapedBy (m, ast, d, character).value : m) * c.g1; };
        // The couplings to later stages (q1, t1, q2, r2, p3) were taken from the old states above,
        // so updating s0 to s3 in sequence does not disturb them.
        const float m1 = gain (m0 + c.cf * u + q1 - s0);
        const float y1 = s0 + m1;
        s0 = y1 + m1;
        const float m2 = gain (0.5f * (t1 + q2 + c.cm * y1) - s1);
        const float y2 = s1 + m2;
        s1 = y2 + m2;
        const float m3 = gain (0.5f * (r2 + p3 + c.cl * y2) - s2);
        const float y3 = s2 + m3;
        s2 = y3 + m3;
        const float m4 = gain (0.5f * y3 - s3);
        const float y4 = s3 + m4;
        s3 = y4 + m4;

        // Only the first four values are read back by the next step; the last four record the
        // stage outputs.
        st = { s0, s1, s2, s3, y1, y2, y3, y4 };
        return l.tap == 0 ? l.tapGains[0] * y1 : l.tap == 1 ? l.tapGains[1] * y2 : l.tap == 2 ? l.tapGains[2] * y3 : l.tapGains[3] * y4;
    }
} // namespace

float processLadderSample (ToneBandLadder& ladder, const int channel, const float x, const float cutoffHz, const float resonance) noexcept
{
    if (channel < 0 || static_cast<std::size_t> (channel) >= ladder.channelStates.size())
        return x;
    auto& s = ladder.channelStates[static_cast<std::size_t> (channel)];
    bool clean = true;
    // `clean` is not consulted here: a sample finished through a fallback is kept as long as its
    // output and states are finite.
    const float y = ladderStep (ladder, s, x, ladderCoefficients (ladder.cutoffFactor, cutoffHz, resonance), clean);
    // A non-finite input or runaway would otherwise stay in the recursion for good: the channel
    // starts again from rest and this sample is silent.
    if (! std::isfinite (y) || ! allFinite (s))
    {
        s = {};
        return 0.0f;
    }
    return y;
}

bool processLadderPair (ToneBandLadder& ladder, float& x0, float& x1, const float cutoffHz, const float resonance) noexcept
{
    if (ladder.channelStates.size() < 2)
        return false;
    const LadderCoefficients c = ladderCoefficients (ladder.cutoffFactor, cutoffHz, resonance);
    // Both lanes run on copies, and a failure in either discards both. The states and inputs are
    // then untouched, so the caller can repeat the sample channel by channel with
    // processLadderSample.
    LadderState a = ladder.channelStates[0], b = ladder.channelStates[1];
    bool clean = true;
    const float y0 = ladderStep (ladder, a, x0, c, clean);
    const float y1 = ladderStep (ladder, b, x1, c, clean);
    if (! clean || ! allFinite (a) || ! allFinite (b))
        return false;
    ladder.channelStates[0] = a;
    ladder.channelStates[1] = b;
    x0 = y0;
    x1 = y1;
    return true;
}

float processCoupledLadderSample (ToneBandCoupledLadder& ladder, const int channel, const float x, const float cutoffHz,
                                  const float resonance) noexcept
{
    if (channel < 0 || static_cast<std::size_t> (channel) >= ladder.channelStates.size())
        return x;
    auto& s = ladder.channelStates[static_cast<std::size_t> (channel)];
    const float y = coupledStep (ladder, s, x, coupledCoefficients (ladder.sampleRate, cutoffHz, resonance));
    if (! std::isfinite (y))
    {
        // coupledStep has already written its result into s, so all eight values are cleared to
        // restart the channel from rest.
        s = {};
        return 0.0f;
    }
    return y;
}

bool processCoupledLadderPair (ToneBandCoupledLadder& ladder, float& x0, float& x1, const float cutoffHz, const float resonance) noexcept
{
    if (ladder.channelStates.size() < 2)
        return false;
    const CoupledCoefficients c = coupledCoefficients (ladder.sampleRate, cutoffHz, resonance);
    CoupledState a = ladder.channelStates[0], b = ladder.channelStates[1];
    const float y0 = coupledStep (ladder, a, x0, c);
    const float y1 = coupledStep (ladder, b, x1, c);
    // Tested before anything is stored, so one bad lane leaves both channels ready for the
    // one-channel step, which clears only the channel at fault.
    if (! std::isfinite (y0) || ! std::isfinite (y1))
        return false;
    ladder.channelStates[0] = a;
    ladder.channelStates[1] = b;
    x0 = y0;
    x1 = y1;
    return true;
}
} // namespace Tessel2
