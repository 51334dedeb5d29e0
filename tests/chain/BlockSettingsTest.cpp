/*
 * Checks how raw parameter values become the settings the processing stages run on, then checks
 * the gain matching and the gain ramp that use such values. Expected numbers come from hand-worked
 * tables, from a mid/side formula written out in the test, or from libebur128 as an independent
 * loudness meter. Parameters go through BlockSettings::from, or straight into one of its helper
 * functions when a single law is under test. UnityMatch turns two loudness readings into an offset
 * and the offset into a gain. The ramp test carries one smoother's state from block to block, so
 * its steps depend on their order.
 */
#include "chain/BlockSettings.h"
#include "dsp/filters/LinearRamp.h"
#include "dsp/filters/SpecWrapper.h"
#include "metering/RollingLoudness.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace block_settings_test
{

using Tessel2::BlockSettings;
using Tessel2::ChainParameterValues;
using Tessel2::UnityMatch;
using Tessel2::WideSettings;

// The expected points fit 2.5b / (1 + 1.5b): a body of 0.5 gives 1.25 / 1.75 = 0.7143, so the
// curve rises fast at first and still ends at 1. Input outside 0 to 1 is limited to that range.
TEST (BlockSettings, BodyAmountFollowsTheBodyCurve)
{
    struct Case
    {
        float body;
        float expected;
    };
    for (const Case c : { Case { 0.0f, 0.0f }, Case { 0.25f, 0.4545f }, Case { 0.5f, 0.7143f }, Case { 0.75f, 0.8824f },
                          Case { 1.0f, 1.0f }, Case { -0.5f, 0.0f }, Case { 1.5f, 1.0f } })
        EXPECT_NEAR (BlockSettings::bodyAmountFor (1.0f, c.body), c.expected, 1.0e-4f) << c.body;
    // A first argument of 0 switches the amount off whatever the body value is, and a NaN body
    // gives 0 so that it can't spread into later arithmetic.
    EXPECT_EQ (BlockSettings::bodyAmountFor (0.0f, 0.75f), 0.0f);
    EXPECT_EQ (BlockSettings::bodyAmountFor (1.0f, std::nanf ("")), 0.0f);
}

// The lower half of the control climbs two octaves, from 800 to 3200 Hz, so 0.25 lands on 1600.
// The upper half is geometric up to 10000 Hz, so 0.75 gives sqrt (3200 * 10000) = 5656.854.
// Selections outside 0 to 1 stick to the end frequencies, and the end and middle points are
// compared with zero tolerance.
TEST (BlockSettings, MidFrequencySpansFourOctavesThenUpToTenKilohertz)
{
    struct Case
    {
        float select;
        float hz;
        float tolerance;
    };
    for (const Case c : { Case { 0.0f, 800.0f, 0.0f }, Case { 0.25f, 1600.0f, 1.0e-3f }, Case { 0.5f, 3200.0f, 0.0f },
                          Case { 0.75f, 5656.854f, 1.0e-2f }, Case { 1.0f, 10000.0f, 0.0f }, Case { -1.0f, 800.0f, 0.0f },
                          Case { 2.0f, 10000.0f, 0.0f } })
        EXPECT_NEAR (BlockSettings::midFrequencyFor (c.select), c.hz, c.tolerance) << c.select;

    // The Multi stage's crossover follows: 1163.6364 and 8800 Hz at the default.
    const auto edges = Tessel2::MultiStage::edgesFor (BlockSettings::from ({}, false).multi.midFrequencyHz, 48000.0);
    // These edges are 3200 Hz divided and multiplied by 2.75, which places them symmetrically
    // around the mid frequency on a logarithmic scale.
    EXPECT_NEAR (edges[0], 1163.6364f, 1.0e-3f);
    EXPECT_NEAR (edges[1], 8800.0f, 1.0e-2f);
}

TEST (BlockSettings, WideWidthAndCompensation)
{
    struct Case
    {
        float toneOn, boxTone, wide;
        float width, comp;
    };
    for (const Case c : {
             Case { 1.0f, 60.0f, 0.0f, 1.03f, 0.99788f },  // the defaults: Aura widens a little
             Case { 0.0f, 60.0f, 1.0f, 1.7f, 0.9505f },    // full width, Aura off
             Case { 1.0f, 100.0f, 0.0f, 1.05f, 0.99646f }, // Aura 100 %
             Case { 1.0f, 100.0f, 1.0f, 1.7f, 0.9505f },   // same comp at full width
             Case { 0.0f, 60.0f, 0.0f, 1.0f, 1.0f },       // tone off: base width 1
             Case { 1.0f, -20.0f, 0.0f, 1.0f, 1.0f },      // a negative Aura counts as none
             Case { 1.0f, 60.0f, 3.0f, 1.7f, 0.9505f },    // "wide" limited to 1
         })
    {
        ChainParameterValues v;
        v.toneOn = c.toneOn;
        v.boxTone = c.boxTone;
        v.wide = c.wide;
        const auto s = BlockSettings::from (v, false);
        EXPECT_TRUE (s.wide.enabled);
        EXPECT_NEAR (s.wide.width, c.width, 1.0e-5f) << c.boxTone << " " << c.wide;
        EXPECT_NEAR (s.wide.comp, c.comp, 1.0e-5f) << c.boxTone << " " << c.wide;
    }
    ChainParameterValues off;
    off.wideOn = 0.0f;
    EXPECT_FALSE (BlockSettings::from (off, false).wide.enabled);
}

// Compares applyWide with the mid/side formula written out. The first pair, 0.5 and 0.1, has mid
// 0.3 and side 0.2, so left becomes comp * (0.3 + width * 0.2). The third pair, 1 and -1, has no
// mid at all and shows the side scaling alone.
TEST (BlockSettings, WideIsAMidSideWidthWithCompensation)
{
    const WideSettings wide = BlockSettings::wideFor (1.0f, 0.6f, 0.4f);
    std::vector<float> left { 0.5f, -0.25f, 1.0f, 0.0f };
    std::vector<float> right { 0.1f, 0.75f, -1.0f, 0.3f };
    // applyWide works in place, so the input has to be kept for the formula.
    const auto l0 = left;
    const auto r0 = right;
    float* table[2] { left.data(), right.data() };
    Tessel2::applyWide ({ table, 2, 4 }, wide);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        const double m = 0.5 * (l0[i] + r0[i]);
        const double s = 0.5 * (l0[i] - r0[i]);
        EXPECT_NEAR (left[i], wide.comp * (m + wide.width * s), 1.0e-6);
        EXPECT_NEAR (right[i], wide.comp * (m - wide.width * s), 1.0e-6);
    }

    // One channel, or Wide off: nothing changes.
    std::vector<float> mono { 0.5f, -0.5f };
    float* monoTable[1] { mono.data() };
    Tessel2::applyWide ({ monoTable, 1, 2 }, wide);
    EXPECT_EQ (mono, (std::vector<float> { 0.5f, -0.5f }));
    WideSettings disabled = wide;
    disabled.enabled = false;
    // The buffer already holds widened samples by now, so the comparison needs a fresh snapshot
    // and not the original input.
    const auto l1 = left;
    Tessel2::applyWide ({ table, 2, 4 }, disabled);
    EXPECT_EQ (left, l1);
}

// The record `s` is a snapshot: changing `v` afterwards doesn't alter it, which is why the default
// checks below still hold after normalPass is set, and why later steps call from again.
TEST (BlockSettings, DerivedAmountsAndSwitches)
{
    ChainParameterValues v;
    auto s = BlockSettings::from (v, false);
    EXPECT_FALSE (s.bypassTarget);
    // Either source is enough to request bypass: the second argument of from, or the normalPass
    // parameter on its own.
    EXPECT_TRUE (BlockSettings::from (v, true).bypassTarget);
    v.normalPass = 1.0f;
    EXPECT_TRUE (BlockSettings::from (v, false).bypassTarget);

    // Defaults: unity gain in, Glow on at 0, Calm off, "out_gain" -0.1 dB.
    EXPECT_EQ (s.inputGainTarget, 1.0f);
    EXPECT_EQ (s.glowAmount, 0.0f);
    EXPECT_EQ (s.calmAmount, 0.0f);
    EXPECT_FLOAT_EQ (s.outputGainDb, -0.1f);
    // The tone stage gets a curved Aura, (e^(2a) - 1) / (e^2 - 1), which turns the default 0.6
    // into about 0.363. The linear 0.6 is kept beside it as rawAura.
    EXPECT_NEAR (s.tone.aura, (std::exp (1.2) - 1.0) / (std::exp (2.0) - 1.0), 1.0e-6);
    EXPECT_NEAR (s.rawAura, 0.6f, 1.0e-7f);

    // Starting again from defaults keeps the normalPass change above out of this part. A calm mix
    // of 50 % gives 50 * 3 / 100 = 1.5, and 6 dB gives a linear gain of about 1.995.
    v = {};
    v.inGain = 6.0f;
    v.glow = 40.0f;
    v.calm = 1.0f;
    v.calmMix = 50.0f;
    s = BlockSettings::from (v, false);
    EXPECT_NEAR (s.inputGainTarget, std::pow (10.0, 6.0 / 20.0), 1.0e-6);
    EXPECT_EQ (s.glowAmount, 40.0f);
    EXPECT_NEAR (s.calmAmount, 1.5f, 1.0e-6f);
    v.glowOn = 0.0f;
    // The gain at -100 dB must be exactly 0, not the 0.00001 that the decibel formula alone would
    // give. Glow reads 0 here although its value is still 40, because its switch is off.
    v.inGain = -100.0f;
    EXPECT_EQ (BlockSettings::from (v, false).glowAmount, 0.0f);
    EXPECT_EQ (BlockSettings::from (v, false).inputGainTarget, 0.0f);

    // The mix is limited to 0 to 100 % before scaling, so 250 gives the full 3 and -5 gives 0. A
    // switch value of 0 overrides the mix.
    EXPECT_EQ (BlockSettings::calmAmountFor (1.0f, 250.0f), 3.0f);
    EXPECT_EQ (BlockSettings::calmAmountFor (1.0f, -5.0f), 0.0f);
    EXPECT_EQ (BlockSettings::calmAmountFor (0.0f, 80.0f), 0.0f);

    // Tape: style reversed, amount capped at 0.46.
    auto tape = BlockSettings::tapeFor (1.0f, 0.25f, 30.0f);
    EXPECT_FLOAT_EQ (tape.style, 0.75f);
    EXPECT_FLOAT_EQ (tape.amount, 0.3f);
    EXPECT_TRUE (tape.enabled);
    EXPECT_TRUE (tape.highLoss);
    EXPECT_FALSE (tape.rampChanges);
    // Style is limited as well as reversed, so -1 ends at 1 and, further down, 2 ends at 0. Style
    // and amount are still worked out when the stage is disabled.
    tape = BlockSettings::tapeFor (0.0f, -1.0f, 100.0f);
    EXPECT_EQ (tape.style, 1.0f);
    EXPECT_FLOAT_EQ (tape.amount, 0.46f);
    EXPECT_FALSE (tape.enabled);
    EXPECT_EQ (BlockSettings::tapeFor (1.0f, 2.0f, -10.0f).amount, 0.0f);
    EXPECT_EQ (BlockSettings::tapeFor (1.0f, 2.0f, -10.0f).style, 0.0f);

    // The Multi stage gets the tone switches and its three thresholds.
    v = {};
    v.midOn = 0.0f;
    v.multiH = -30.0f;
    v.midEqSelect = 1.0f;
    // The mid switch clears only the middle entry of bandOn, and multiH lands in the last
    // threshold. One mid frequency feeds both the tone and the multi settings, so the two can't
    // drift apart.
    s = BlockSettings::from (v, false);
    EXPECT_EQ (s.multi.bandOn, (std::array<bool, 3> { true, false, true }));
    EXPECT_EQ (s.multi.thresholdsDb[2], -30.0f);
    EXPECT_EQ (s.multi.midFrequencyHz, 10000.0f);
    EXPECT_EQ (s.tone.midFrequencyHz, 10000.0f);
}

// The offset is dry minus output: -20 - 10 = -30 for the first case. It is stored unlimited, and
// only gainDbFor confines it to -24 to 0 dB, so +6 becomes 0. Unless both readings are finite and
// above -79, the previous offset is kept; -78.9 just passes and gives -78.9 + 70 = -8.9.
TEST (UnityMatch, OffsetIsClampedNeverBoostsAndWaitsForBothReadings)
{
    struct Case
    {
        float before, dry, output;
        float offset, gain;
    };
    for (const Case c : {
             Case { 0.0f, -20.0f, 10.0f, -30.0f, -24.0f },  // output 30 dB louder
             Case { 0.0f, -20.0f, -26.0f, 6.0f, 0.0f },     // output quieter: never a boost
             Case { 0.0f, -14.0f, -10.5f, -3.5f, -3.5f },
             Case { -5.0f, -300.0f, -300.0f, -5.0f, -5.0f }, // nothing measured yet
             Case { -5.0f, -79.0f, -10.0f, -5.0f, -5.0f },   // the dry reading is not above -79
             Case { -5.0f, -20.0f, -79.5f, -5.0f, -5.0f },
             Case { -5.0f, -78.9f, -70.0f, -8.9f, -8.9f },
             Case { -2.0f, std::nanf (""), -10.0f, -2.0f, -2.0f },
             Case { -2.0f, -10.0f, INFINITY, -2.0f, -2.0f },
         })
    {
        const float offset = UnityMatch::updateOffset (c.before, c.dry, c.output);
        EXPECT_NEAR (offset, c.offset, 1.0e-4f) << c.dry << " " << c.output;
        EXPECT_NEAR (UnityMatch::gainDbFor (offset), c.gain, 1.0e-4f);
    }
    EXPECT_EQ (UnityMatch::gainDbFor (std::nanf ("")), 0.0f);
}

namespace
{
/** Steady stereo noise, shaped by a one-pole low-pass (coefficient `colour`, 0: white), at a
    gain. Planar. */
std::vector<std::vector<float>> steadyNoise (int n, float gain, float colour, std::uint32_t seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> d (0.0f, 1.0f);
    std::vector<std::vector<float>> x (2, std::vector<float> (static_cast<std::size_t> (n)));
    // Both channels draw from the same generator one after the other, so they carry different
    // noise, while the filter state starts from zero for each.
    for (auto& channel : x)
    {
        float state = 0.0f;
        for (auto& sample : channel)
        {
            state = (1.0f - colour) * d (rng) + colour * state;
            sample = gain * state;
        }
    }
    return x;
}

/** libebur128's reading of the last 4 s of a signal: its loudness window can be read over at most
    the window it was set up for, and setting it to 4 s takes half a minute in the packaged
    library, so the last 4 s are read as ten consecutive 400 ms windows (each read when it ends)
    whose mean energy is the 4 s energy. */
double ebur128Last4s (const std::vector<std::vector<float>>& x, double fs)
{
    ebur128_state* state = ebur128_init (2, static_cast<unsigned long> (fs), EBUR128_MODE_M);
    const auto n = x[0].size();
    const auto window = static_cast<std::size_t> (0.4 * fs);
    // Ten window ends fit between here and n. With 288000 samples and windows of 19200, the first
    // end is 115200 and the windows cover 96000 to 288000, exactly 4 s. The signal has to be at
    // least ten windows long, otherwise the first reading isn't a full one or the unsigned
    // subtraction wraps.
    const std::size_t firstEnd = n - 9 * window;
    std::vector<float> frames;
    double energy = 0.0;
    std::size_t position = 0;
    for (std::size_t end = firstEnd; end <= n; end += window)
    {
        frames.clear();
        // `position` carries on between rounds, so the first round also feeds everything before
        // the first window and the meter's filters have settled by then.
        for (; position < end; ++position)
        {
            frames.push_back (x[0][position]);
            frames.push_back (x[1][position]);
        }
        ebur128_add_frames_float (state, frames.data(), frames.size() / 2);
        double lufs = 0.0;
        EXPECT_EQ (ebur128_loudness_window (state, 400, &lufs), EBUR128_SUCCESS);
        // Loudness values can't be averaged directly. This undoes -0.691 + 10 * log10 (energy),
        // and the final / 10 makes the sum the mean of ten windows.
        energy += std::pow (10.0, (lufs + 0.691) / 10.0) / 10.0;
    }
    ebur128_destroy (&state);
    return -0.691 + 10.0 * std::log10 (energy);
}
} // namespace

// Both signals last 6 s, longer than the 4 s compared, so the start has left the window by the
// end. Both meters take the same block before the offset is updated, which keeps the two readings
// in step. The second case has the quieter output, so its offset is positive and its gain is
// limited to 0 dB.
TEST (UnityMatch, OffsetMatchesLibebur128OnSteadyMaterial)
{
    constexpr double fs = 48000.0;
    constexpr int n = 6 * 48000;
    struct Case
    {
        float dryGain, dryColour, outputGain, outputColour;
    };
    for (const Case c : { Case { 0.1f, 0.0f, 0.2f, 0.9f }, Case { 0.3f, 0.5f, 0.02f, 0.0f }, Case { 0.05f, 0.95f, 0.5f, 0.3f } })
    {
        auto dry = steadyNoise (n, c.dryGain, c.dryColour, 21);
        auto output = steadyNoise (n, c.outputGain, c.outputColour, 22);
        core::dsp::lufs::RollingLoudness dryLoudness, outputLoudness;
        dryLoudness.prepare (2, fs);
        outputLoudness.prepare (2, fs);
        float offset = 0.0f;
        for (int start = 0; start < n; start += 64)
        {
            float* d[2] { dry[0].data() + start, dry[1].data() + start };
            float* o[2] { output[0].data() + start, output[1].data() + start };
            outputLoudness.process ({ o, 2, 64 });
            dryLoudness.process ({ d, 2, 64 });
            offset = UnityMatch::updateOffset (offset, dryLoudness.loudnessLufs, outputLoudness.loudnessLufs);
        }
        const double expected = ebur128Last4s (dry, fs) - ebur128Last4s (output, fs);
        EXPECT_NEAR (offset, expected, 0.1) << c.dryGain << " " << c.outputGain;
        EXPECT_NEAR (UnityMatch::gainDbFor (offset), std::clamp (expected, -24.0, 0.0), 0.1);
    }
}

TEST (InputGainRamp, PreviewPredictsExactlyWhatTheRampApplies)
{
    auto spec = std::make_shared<core::SpecWrapper> (64, 2, 48000.0);
    core::DBSmoother smoother (spec);
    // 480 samples are 10 ms at 48 kHz. The block count below relies on this, so the test stops if
    // it differs.
    ASSERT_EQ (smoother.rampSamples, 480);

    std::vector<float> preview (64);
    std::vector<float> ones (64);
    // A ramp of 480 samples is 7.5 blocks of 64, so it lands in the middle of the eighth block and
    // the remaining blocks hold the target. The repeated 2 covers a target that is already
    // reached, and 0 covers a fade to silence.
    for (const float target : { 2.0f, 2.0f, 0.5f, 0.0f, 1.0f })
    {
        Tessel2::setLinearRampTarget (smoother, target);
        EXPECT_EQ (smoother.targetGain, target);
        for (int block = 0; block < 10; ++block)
        {
            // The preview has to run first and leave the smoother as it was, because applyGain
            // starts from the same values and advances them. Applied to ones, the gain leaves its
            // own curve in the buffer, and the match must be exact.
            Tessel2::previewLinearRamp (smoother.currentGain, smoother.targetGain, smoother.step, smoother.countdown, 64,
                                        preview.data());
            std::fill (ones.begin(), ones.end(), 1.0f);
            float* table[1] { ones.data() };
            core::dsp::applyGain (smoother.currentGain, smoother.targetGain, smoother.step, smoother.countdown, { table, 1, 64 });
            ASSERT_EQ (preview, ones) << target << " block " << block;
        }
    }
    // 10 blocks of 64 passed the 480-sample ramp: it has landed on the target.
    EXPECT_EQ (smoother.countdown, 0);
    EXPECT_EQ (smoother.currentGain, 1.0f);

    // A target that counts as the current one starts nothing.
    Tessel2::setLinearRampTarget (smoother, 1.0f + 1.0e-8f);
    EXPECT_EQ (smoother.countdown, 0);
    Tessel2::setLinearRampTarget (smoother, 0.5f);
    EXPECT_EQ (smoother.countdown, 480);
    // Moving from 1 to 0.5 over 480 samples takes about -0.00104 per sample.
    EXPECT_FLOAT_EQ (smoother.step, -0.5f / 480.0f);
}

} // namespace block_settings_test
