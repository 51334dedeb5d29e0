// The inter-sample clipper's kernel against a numpy transcription built from the node, Lagrange
// and quadrature formulas, its transition lengths, and the final stage's delay and clipper modes.

#include "LoudPathTestSupport.h"

#include "dsp/filters/SpecWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace loud_clipper_test
{

using namespace t2test::loud;

namespace
{
// The kernel in float32, in the order of the computation: window shift, the eight interpolated
// nodes, node 8 on x[n-3], the correction sum, the side, the output. The tables come from the
// formulas in double and are stored as float32. Input: one sample per line; output likewise.
const char* kernelScript = R"PY(
import sys, numpy as np
f = np.float32
x = np.loadtxt(sys.argv[1], ndmin=1).astype(np.float32)
i = np.arange(9)
a = 1.5 * (1 + np.cos(i * np.pi / 8))
lag = np.array([(a - 1) * (a - 2) * (a - 3) / -6, a * (a - 2) * (a - 3) / 2,
                a * (a - 1) * (a - 3) / -2, a * (a - 1) * (a - 2) / 6]).astype(np.float32)
th = i * np.pi / 8
T = np.where(i % 2 == 0, 1 + 11 / 315, 1 - 11 / 315)
c = np.where((i == 0) | (i == 8), 0.5, 1.0)
w = (c / 8 * (T - 4 / 3 * np.cos(2 * th) + 0.4 * np.cos(4 * th) - 4 / 35 * np.cos(6 * th))).astype(np.float32)
assert abs(float(w.astype(np.float64).sum()) - 1) < 1e-6
L = f(1)
win = [f(0)] * 4
prev_c, prev_s = f(0), 0
out = []
for v in x:
    win = [win[1], win[2], win[3], v]
    vals = [((lag[0][k] * win[0] + lag[1][k] * win[1]) + lag[2][k] * win[2]) + lag[3][k] * win[3] for k in range(8)]
    vals.append(win[0])
    corr = f(0)
    for k in range(9):
        corr = f(corr + w[k] * (f(min(max(vals[k], -L), L)) - vals[k]))
    if all(s >= L for s in win) and all(s >= L for s in vals[:8]):
        side = 1
    elif all(s <= -L for s in win) and all(s <= -L for s in vals[:8]):
        side = -1
    else:
        side = 0
    y = L * f(prev_s) if (side == prev_s and side != 0) else f(win[1] + f(prev_c + corr) / f(2))
    prev_c, prev_s = corr, side
    out.append(y)
print("\n".join("%.9g" % y for y in out))
)PY";

std::vector<float> hardMaterial (std::size_t length, unsigned seed)
{
    // Noise with a gain sweeping from 0.1 to 2, then held and full-scale-crossing tones.
    std::mt19937 generator (seed);
    std::normal_distribution<float> gauss;
    std::vector<float> x (length);
    for (std::size_t i = 0; i < length; ++i)
    {
        const float t = static_cast<float> (i) / static_cast<float> (length);
        const float gain = 0.1f + 1.9f * std::min (1.0f, 2.0f * t);
        x[i] = i < length * 3 / 4 ? gain * 0.6f * gauss (generator) : 1.8f * std::sin (0.05f * static_cast<float> (i)) + 0.1f * gauss (generator);
    }
    return x;
}
} // namespace

TEST (LoudClipper, KernelMatchesItsNumpyTranscriptionOnNoiseDrivenToTwiceFullScale)
{
    const std::size_t length = 6000;
    const auto x = hardMaterial (length, 5);
    std::ostringstream input;
    input.precision (9);
    for (const float v : x)
        input << v << "\n";
    const auto reference = parseNumbers (runPython (kernelScript, input.str()));
    ASSERT_EQ (reference.size(), length) << "/usr/bin/python3 with numpy is needed for this test";

    auto spec = std::make_shared<core::SpecWrapper> (64, 2, 48000.0);
    Tessel2::InterSampleClipper clipper (spec);
    Stereo signal (length);
    signal.ch[0] = x;
    signal.ch[1] = x;
    // Blocks of uneven lengths: the state carries across them.
    for (std::size_t start = 0; start < length;)
    {
        const int n = static_cast<int> (std::min<std::size_t> (length - start, 1 + (start * 7) % 61));
        clipper.processKernel (signal.view (start, n), true);
        start += static_cast<std::size_t> (n);
    }
    int sideRuns = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        ASSERT_NEAR (signal.ch[0][i], reference[i], 1.0e-6) << "sample " << i;
        ASSERT_EQ (signal.ch[0][i], signal.ch[1][i]);
        sideRuns += std::abs (signal.ch[0][i]) == 1.0f ? 1 : 0;
    }
    EXPECT_GT (sideRuns, 100); // the held runs at +-L were reached

    // The disabled kernel is a plain 2-sample delay.
    Stereo plain (length);
    plain.ch[0] = x;
    plain.ch[1] = x;
    Tessel2::InterSampleClipper delay (spec);
    delay.processKernel (plain.view (0, static_cast<int> (length)), false);
    for (std::size_t i = 0; i < length; ++i)
        ASSERT_EQ (plain.ch[0][i], i >= 2 ? x[i - 2] : 0.0f);
}

TEST (LoudClipper, TransitionRunsOneMillisecondOfWarmUpAndTwentyFiveOfCrossfade)
{
    auto fast = makeChain (0, 44100.0);
    EXPECT_EQ (fast->baseSwitchFade->transition.getWarmUpLength(), 44);
    EXPECT_EQ (fast->baseSwitchFade->transition.getCrossfadeLength(), 1102);
    auto normal = makeChain (1, 48000.0);
    EXPECT_EQ (normal->oversampledSwitchFade->transition.getWarmUpLength(), 192);
    EXPECT_EQ (normal->oversampledSwitchFade->transition.getCrossfadeLength(), 4800);
    EXPECT_EQ (normal->baseSwitchFade->transition.getWarmUpLength(), 48);
    EXPECT_EQ (normal->baseSwitchFade->transition.getCrossfadeLength(), 1200);

    // Switched on while running, the kernel fades in: the delayed input through the first
    // whole blocks of warm-up, the kernel's output after warm-up plus crossfade.
    const int n = 16;
    const std::size_t length = 16 * 276; // whole blocks, 0.1 s
    const auto x = hardMaterial (length, 9);
    Stereo switched (length), on (length);
    switched.ch[0] = switched.ch[1] = on.ch[0] = on.ch[1] = x;
    Tessel2::InterSampleClipper reference (fast->baseSpec);
    reference.process (on.view (0, static_cast<int> (length)), true);
    auto& clipper = *fast->baseSwitchFade;
    const std::size_t switchAt = 320;
    for (std::size_t start = 0; start < length; start += n)
        clipper.process (switched.view (start, n), start >= switchAt);
    EXPECT_EQ (clipper.getCompletedTransitions(), 1u);
    for (std::size_t i = switchAt; i < switchAt + 48; ++i) // 44 rounded up to whole blocks
        ASSERT_EQ (switched.ch[0][i], x[i - 2]) << i;
    for (std::size_t i = switchAt + 48 + 1102; i < length; ++i)
        ASSERT_EQ (switched.ch[0][i], on.ch[0][i]) << i;
}

TEST (LoudClipper, SquareWaveOfAmplitudeTwoLeavesTheClipperModeAtFullScaleTwoSamplesLate)
{
    for (const bool kernelOn : { false, true })
    {
        SCOPED_TRACE (kernelOn ? "kernel on" : "kernel off");
        Tessel2::LoudParameters params;
        params.loudOn = true;
        params.smoothOn = kernelOn;
        auto chain = makeChain (0, 48000.0, 2, params);
        ASSERT_EQ (chain->finalStageRecord.currentMode, Tessel2::finalStageClipper);
        const std::size_t length = 2048;
        Stereo signal (length);
        for (std::size_t i = 0; i < length; ++i)
            signal.ch[0][i] = signal.ch[1][i] = (i / 20) % 2 == 0 ? 2.0f : -2.0f;
        for (std::size_t start = 0; start < length; start += 16)
            chain->processFinalStage (signal.view (start, 16), Tessel2::finalStageClipper);
        // The first two samples come from the silence before the wave (the kernel's correction
        // of the step out of it, or the delay's zeros); from there on the wave, two samples late.
        for (std::size_t i = 0; i < 2; ++i)
        {
            EXPECT_LE (std::abs (signal.ch[0][i]), 1.0f);
            if (! kernelOn)
            {
                EXPECT_EQ (signal.ch[0][i], 0.0f);
            }
        }
        for (std::size_t i = 2; i < length; ++i)
            ASSERT_EQ (signal.ch[0][i], ((i - 2) / 20) % 2 == 0 ? 1.0f : -1.0f) << i;
        EXPECT_GT (chain->telemetry.gainReductionReadouts[6], 5.9f); // the clip amount, 6 dB
    }
}

TEST (LoudClipper, DelayModeIsAnExactTwoSampleDelay)
{
    auto chain = makeChain (1, 44100.0);
    ASSERT_EQ (chain->finalStageRecord.currentMode, Tessel2::finalStageDelayOnly);
    const std::size_t length = 64 * 20;
    const auto x = hardMaterial (length, 3);
    Stereo signal (length);
    signal.ch[0] = x;
    for (std::size_t i = 0; i < length; ++i)
        signal.ch[1][i] = -x[i];
    for (std::size_t start = 0; start < length; start += 64)
        chain->processFinalStageSwitch (signal.view (start, 64), false);
    for (std::size_t i = 0; i < length; ++i)
    {
        ASSERT_EQ (signal.ch[0][i], i >= 2 ? x[i - 2] : 0.0f) << i;
        ASSERT_EQ (signal.ch[1][i], i >= 2 ? -x[i - 2] : 0.0f) << i;
    }
}

} // namespace loud_clipper_test
