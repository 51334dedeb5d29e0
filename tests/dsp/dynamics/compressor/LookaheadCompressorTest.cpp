/*
 * Checks a look-ahead compressor against closed-form numbers: its static gain curve, its delay,
 * its attack and release recursions, and how it reacts to reset, spec changes and parameter
 * sweeps. The run helper pushes a whole signal through in blocks and returns the processed copy,
 * which the tests compare with the untouched input. The output lags the input by the reported
 * latency, 64 samples at 48000 Hz unless the look-ahead is zero, so comparisons shift by that
 * amount. Gain state carries over between runs on one instance, and the smoothing test relies on
 * this to measure a release that follows an attack.
 */
#include "dsp/dynamics/compressor/LookaheadCompressor.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace lookahead_compressor_test
{

using core::dsp::DspBuffer;
using core::dsp::LookaheadCompressor;

namespace
{
// The spec is shared because the compressor keeps following it: a later prepare on the same object
// changes the look-ahead and the coefficients. The spec has two channels even when the compressor
// is built for one.
std::shared_ptr<core::SpecWrapper> makeSpec (int maxBlock = 256, double rate = 48000.0)
{
    return std::make_shared<core::SpecWrapper> (maxBlock, 2, rate);
}

/** Runs a stereo signal through the compressor in blocks, with the signal as its own detector
    unless a separate detector is given. */
template <int N>
std::vector<std::vector<float>> run (LookaheadCompressor<float, N>& compressor, std::vector<std::vector<float>> signal, int blockSize,
                                     const std::vector<std::vector<float>>* detector = nullptr)
{
    // The signal arrives by value and is processed in place, so the caller's vector stays as the
    // dry reference. Channel 0 sets the length, so there must be at least one channel and the
    // others must not be shorter.
    const auto length = static_cast<int> (signal[0].size());
    std::vector<float*> table (signal.size());
    std::vector<float*> detectorTable (detector != nullptr ? detector->size() : 0);
    for (int start = 0; start < length; start += blockSize)
    {
        // The last block takes what is left: 2000 samples in blocks of 128 end with a block of 80.
        const int n = std::min (blockSize, length - start);
        for (std::size_t c = 0; c < signal.size(); ++c)
            table[c] = signal[c].data() + start;
        const DspBuffer view (table.data(), static_cast<int> (table.size()), n);
        if (detector == nullptr)
        {
            // Signal and detector are the same memory here, so the expected gains only come out if
            // levels are taken before the output overwrites them.
            compressor.process (view, view);
        }
        else
        {
            // The view is built from mutable pointers, hence the cast. The detector belongs to the
            // caller, so a write through this view would change the caller's data.
            for (std::size_t c = 0; c < detector->size(); ++c)
                detectorTable[c] = const_cast<float*> ((*detector)[c].data()) + start;
            compressor.process (view, DspBuffer (detectorTable.data(), static_cast<int> (detectorTable.size()), n));
        }
    }
    return signal;
}

// With zero times the gain sits on its target at once, and zero look-ahead removes the delay, so
// output divided by input at the same index gives the static curve directly.
template <int N>
void makeInstant (LookaheadCompressor<float, N>& compressor)
{
    compressor.setAttackTime (0.0);
    compressor.setReleaseTime (0.0);
    compressor.setLookahead (0.0f);
}
} // namespace

TEST (LookaheadCompressor, MaximumLookaheadIsOneSevenHundredFiftiethOfASecond)
{
    struct Case { double rate; std::uint64_t maximum; };
    for (const auto& c : { Case { 8000.0, 32 }, Case { 22050.0, 32 }, Case { 24000.0, 32 }, Case { 44100.0, 58 },
                           Case { 48000.0, 64 }, Case { 96000.0, 128 }, Case { 192000.0, 256 } })
    {
        LookaheadCompressor<float, 2> compressor (makeSpec (64, c.rate));
        EXPECT_EQ (compressor.getMaximumLookahead(), c.maximum) << c.rate;
        EXPECT_EQ (compressor.getLookahead(), c.maximum);
        EXPECT_EQ (compressor.getLatencySamples(), static_cast<int> (c.maximum));
    }
}

// The defaults: threshold 0 dB, infinite ratio, knees 0.5 and 24 dB, range 3 dB.
TEST (LookaheadCompressor, StaticCurveHasTheTwoKneesAndTheMaximumGainChange)
{
    struct Case { double level, downward, upward; };
    // Infinite ratio means a slope of -1. At 0 dB the lower knee gives 0.25 squared / (2 x 0.5) =
    // 0.0625. At 10 dB the level is 6.75 dB into the upper knee, which starts at 3.25, so the
    // change is 10 - 6.75 squared / 48 = 9.05078125. From 27.25 dB on it stays at 0.25 + 3 + 12 =
    // 15.25. The upward column is the downward one plus 15.25.
    const Case cases[] = { { -40.0, 0.0, 15.25 }, { -0.3, 0.0, 15.25 }, { 0.0, -0.0625, 15.1875 }, { 2.0, -2.0, 13.25 },
                           { 10.0, -9.05078125, 6.19921875 }, { 27.25, -15.25, 0.0 }, { 60.0, -15.25, 0.0 } };
    LookaheadCompressor<float, 2> down (makeSpec());
    LookaheadCompressor<float, 2> up (makeSpec());
    up.setUpward (true);
    EXPECT_DOUBLE_EQ (down.getMaximumGainChange(), -15.25);
    for (const auto& c : cases)
    {
        EXPECT_NEAR (down.computeTargetGain (c.level), c.downward, 1e-12) << c.level;
        EXPECT_NEAR (up.computeTargetGain (c.level), c.upward, 1e-12) << c.level;
    }

    // The same through the signal path: a constant level, instant times, no look-ahead.
    for (auto* compressor : { &down, &up })
    {
        makeInstant (*compressor);
        for (const auto& c : cases)
        {
            const auto amplitude = static_cast<float> (std::pow (10.0, c.level / 20.0));
            std::vector<std::vector<float>> signal (2, std::vector<float> (128, amplitude));
            const auto out = run (*compressor, signal, 64);
            const double expected = compressor->isUpward() ? c.upward : c.downward;
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_NEAR (20.0 * std::log10 (out[static_cast<std::size_t> (ch)][127] / amplitude), expected, 2e-4) << c.level;
        }
    }
}

TEST (LookaheadCompressor, CurveIsContinuousWithAContinuousSlope)
{
    LookaheadCompressor<float, 1> compressor (makeSpec());
    // With T = -12, W1 = 6, R = 5 and W2 = 10 the joints lie at -15, -9, -4 and 6 dB, the four
    // levels probed below.
    compressor.setThreshold (-12.0);
    compressor.setRatio (3.0);
    compressor.setLowerKneeWidth (6.0);
    compressor.setUpperKneeWidth (10.0);
    compressor.setRange (5.0);
    // The points where the pieces meet: T - W1/2, T + W1/2, T + W1/2 + R, T + W1/2 + R + W2.
    for (const double x : { -15.0, -9.0, -4.0, 6.0 })
    {
        // The offset h keeps each probe on its own side of the joint. Each slope is a difference
        // taken on one side only, so a kink would show up, while the bend of a knee over 2e-4 dB
        // stays far below the 1e-3 tolerance.
        const double h = 1e-7;
        const double left = compressor.computeTargetGain (x - h), right = compressor.computeTargetGain (x + h);
        EXPECT_NEAR (left, right, 1e-6) << x;
        const double slopeLeft = (compressor.computeTargetGain (x - h) - compressor.computeTargetGain (x - 2e-4)) / (2e-4 - h);
        const double slopeRight = (compressor.computeTargetGain (x + 2e-4) - compressor.computeTargetGain (x + h)) / (2e-4 - h);
        EXPECT_NEAR (slopeLeft, slopeRight, 1e-3) << x;
    }
    // Far above the curve the change rests at slope x (W1 / 2 + R + W2 / 2), here -2/3 x 13, about
    // -8.67 dB.
    EXPECT_DOUBLE_EQ (compressor.computeTargetGain (100.0), (1.0 / 3.0 - 1.0) * (3.0 + 5.0 + 5.0));
}

TEST (LookaheadCompressor, RatioOneChangesNothing)
{
    LookaheadCompressor<float, 2> compressor (makeSpec());
    compressor.setRatio (1.0);
    EXPECT_EQ (compressor.getSlope(), 0.0);
    EXPECT_EQ (compressor.getMaximumGainChange(), 0.0);
    std::mt19937 generator (2);
    // A deviation of 3 puts many samples above the 0 dB threshold, so the unchanged output is due
    // to the zero slope and not to a quiet signal.
    std::normal_distribution<float> noise (0.0f, 3.0f);
    std::vector<std::vector<float>> signal (2, std::vector<float> (1000));
    for (auto& channel : signal)
        for (auto& s : channel)
            s = noise (generator);
    const auto out = run (compressor, signal, 100);
    // The comparison is exact: the gain must be exactly one and the delay a whole 64 samples. The
    // first 64 outputs precede the first input sample and are skipped.
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 64; i < 1000; ++i)
            ASSERT_EQ (out[c][i], signal[c][i - 64]) << i;
}

// An impulse comes out at the reported latency, for any block size and look-ahead in use.
TEST (LookaheadCompressor, AnImpulseComesOutAtTheReportedLatency)
{
    // The latency does not follow the fraction: at 48000 Hz half the look-ahead still reports 64
    // samples. Only a fraction of zero brings it to 0, so changing between non-zero fractions
    // leaves the timing alone.
    struct Case { double rate; float fraction; int latency; };
    for (const auto& c : { Case { 48000.0, 1.0f, 64 }, Case { 48000.0, 0.5f, 64 }, Case { 48000.0, 0.0f, 0 },
                           Case { 44100.0, 1.0f, 58 }, Case { 96000.0, 0.25f, 128 } })
        for (const int blockSize : { 1, 16, 60, 256 })
        {
            // A new instance for each combination starts with empty delays, which the exact zeros
            // before the impulse depend on.
            LookaheadCompressor<float, 2> compressor (makeSpec (256, c.rate));
            compressor.setThreshold (60.0); // the impulse stays below the curve
            compressor.setLookahead (c.fraction);
            ASSERT_EQ (compressor.getLatencySamples(), c.latency);
            std::vector<std::vector<float>> signal (2, std::vector<float> (600, 0.0f));
            signal[0][100] = 1.0f;
            signal[1][100] = -0.5f;
            const auto out = run (compressor, signal, blockSize);
            for (std::size_t i = 0; i < 600; ++i)
            {
                const float want0 = i == static_cast<std::size_t> (100 + c.latency) ? 1.0f : 0.0f;
                ASSERT_EQ (out[0][i], want0) << "rate " << c.rate << " fraction " << c.fraction << " block " << blockSize << " i " << i;
                ASSERT_EQ (out[1][i], -0.5f * want0);
            }
        }
}

// A quiet signal with one loud sample: the gain comes down L samples before the loud sample
// reaches the output and not earlier.
TEST (LookaheadCompressor, GainReductionStartsLookaheadSamplesBeforeATransient)
{
    for (const float fraction : { 1.0f, 0.5f })
    {
        LookaheadCompressor<float, 1> compressor (makeSpec());
        compressor.setAttackTime (0.0);
        compressor.setReleaseTime (50.0);
        compressor.setLookahead (fraction);
        // A fraction of 0.5 gives 32 samples of look-ahead inside a latency of 64. The loud sample
        // then leaves at 1064 and the gain must drop from 1032 on; with the full look-ahead it
        // drops from 1000 on.
        const int lookahead = static_cast<int> (compressor.getLookahead());
        const int latency = compressor.getLatencySamples();
        ASSERT_EQ (latency, 64);

        const float quiet = 0.01f;
        std::vector<std::vector<float>> signal (1, std::vector<float> (2000, quiet));
        signal[0][1000] = 100.0f; // +40 dB: the full -15.25 dB
        const auto out = run (compressor, signal, 128);
        // The check starts at the latency because earlier outputs come from the empty delay.
        for (int i = latency; i < 1000 + latency - lookahead; ++i)
            ASSERT_FLOAT_EQ (out[0][static_cast<std::size_t> (i)], quiet) << i;
        for (int i = 1000 + latency - lookahead; i < 1000 + latency; ++i)
            ASSERT_LT (out[0][static_cast<std::size_t> (i)], 0.99f * quiet) << i;
        // The loud sample must get the full reduction, 100 x 10^(-15.25 / 20), about 17.28. A 50
        // ms release running during the look-ahead would already have given back some of it, so
        // the gain has to hold until the sample is out.
        EXPECT_NEAR (out[0][1000 + static_cast<std::size_t> (latency)], 100.0f * std::pow (10.0f, -15.25f / 20.0f), 1e-3f);
    }
}

TEST (LookaheadCompressor, OneDetectorChannelGivesBothSignalChannelsTheSameGain)
{
    LookaheadCompressor<float, 2> compressor (makeSpec());
    compressor.setAttackTime (1.0);
    compressor.setReleaseTime (10.0);
    compressor.setThreshold (-20.0);
    std::mt19937 generator (4);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    std::vector<std::vector<float>> signal (2, std::vector<float> (3000));
    std::vector<std::vector<float>> detector (1, std::vector<float> (3000));
    for (std::size_t i = 0; i < 3000; ++i)
    {
        signal[0][i] = noise (generator);
        signal[1][i] = 0.5f * noise (generator) + 0.1f;
        // The detector alternates every 500 samples between -40 dB, well below the -20 dB
        // threshold, and full-range noise, so both attack and release occur whatever the signal
        // channels contain.
        detector[0][i] = (i / 500) % 2 == 0 ? 0.01f : noise (generator);
    }
    const auto out = run (compressor, signal, 96, &detector);
    int reduced = 0;
    for (std::size_t i = 64; i < 3000; ++i)
    {
        // Dividing by the input from 64 samples earlier recovers the gain applied to each channel.
        const float g0 = out[0][i] / signal[0][i - 64];
        const float g1 = out[1][i] / signal[1][i - 64];
        ASSERT_NEAR (g0, g1, 1e-5f) << i;
        reduced += g0 < 0.9f ? 1 : 0;
    }
    // Guards against a pass in which both gains agree merely because nothing was compressed.
    EXPECT_GT (reduced, 500);
}

// Reset returns the gain to 0 dB in both modes and empties the delays; the boost of upward
// mode is reached again through the release, not restored.
TEST (LookaheadCompressor, ResetReturnsTheGainStateToZeroDecibelsInBothModes)
{
    for (const bool upward : { false, true })
    {
        LookaheadCompressor<float, 2> compressor (makeSpec());
        compressor.setUpward (upward);
        compressor.setReleaseTime (5.0);
        // 5 ms is 240 samples, so 4000 samples are over 16 release time constants. The level of 50
        // is about +34 dB, past the end of the curve, and 0.001 is -60 dB, below its start, so
        // each mode settles on its extreme.
        std::vector<std::vector<float>> signal (2, std::vector<float> (4000, upward ? 0.001f : 50.0f));
        run (compressor, signal, 200);
        EXPECT_NEAR (compressor.getGainState (0), upward ? 15.25f : -15.25f, 1e-3f);
        EXPECT_NEAR (compressor.getExposedGain (1), upward ? 15.25f : -15.25f, 1e-3f);

        compressor.reset();
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ (compressor.getGainState (c), 0.0f);
            EXPECT_EQ (compressor.getExposedGain (c), 0.0f);
        }
        // 200 samples exceed the 64-sample delay, so anything left in it would appear in the
        // output.
        std::vector<std::vector<float>> silence (2, std::vector<float> (200, 0.0f));
        const auto out = run (compressor, silence, 200);
        for (std::size_t i = 0; i < 200; ++i)
            ASSERT_EQ (out[0][i], 0.0f) << "nothing of the old signal is left in the delays";
        if (upward)
        {
            EXPECT_GT (compressor.getGainState (0), 0.0f);
        }
    }
}

// The attack follows target x (1 - c^k); the release with program-dependent shortening follows
// its recursion written out in double.
TEST (LookaheadCompressor, GainSmoothingFollowsAttackAndShapedRelease)
{
    LookaheadCompressor<float, 1> compressor (makeSpec (256, 48000.0));
    compressor.setLookahead (0.0f);
    compressor.setAttackTime (2.0);
    compressor.setReleaseTime (40.0);
    // 2 ms at 48000 Hz is 96 samples and 40 ms is 1920; a coefficient is exp (-1 / samples).
    const double attack = std::exp (-1.0 / 96.0);
    const double release = std::exp (-1.0 / 1920.0);
    EXPECT_DOUBLE_EQ (compressor.getAttackCoefficient(), attack);

    std::vector<std::vector<float>> loud (1, std::vector<float> (2048, 10.0f)); // +20 dB
    const double target = compressor.computeTargetGain (20.0);
    auto out = run (compressor, loud, 256);
    // The exponent is k + 1 because the first output sample has already taken one smoothing step.
    for (int k = 0; k < 2048; k += 97)
        ASSERT_NEAR (20.0 * std::log10 (out[0][static_cast<std::size_t> (k)] / 10.0f), target * (1.0 - std::pow (attack, k + 1)), 2e-3) << k;

    // Start the reference from the state the loud run left behind, since the quiet run continues
    // from there.
    double state = compressor.getGainState (0);
    std::vector<std::vector<float>> quiet (1, std::vector<float> (4096, 0.001f));
    out = run (compressor, quiet, 256);
    const double g = compressor.getMaximumGainChange();
    for (int k = 0; k < 4096; ++k)
    {
        const double t = 0.0; // -60 dB is below the curve
        // With a target of 0 the shaping term vanishes and the plain release coefficient remains.
        const double c = release * (1.0 - 0.005 * std::pow (t / g, 3.0));
        state = c * state + (1.0 - c) * t;
        if (k % 101 == 0)
        {
            ASSERT_NEAR (20.0 * std::log10 (out[0][static_cast<std::size_t> (k)] / 0.001f), state, 2e-3) << k;
        }
    }

    // Mid-curve targets use the shaped coefficient: back up, then release to a -5 dB target.
    compressor.reset();
    // +2 dB lies on the straight part of the curve, so midTarget is about -2 dB. Its shaping term
    // is 0.005 x (2 / 15.25)^3, about 1.1e-5, a very slight shortening.
    std::vector<std::vector<float>> mid (1, std::vector<float> (4096, static_cast<float> (std::pow (10.0, 2.0 / 20.0))));
    run (compressor, loud, 256);
    state = compressor.getGainState (0);
    out = run (compressor, mid, 256);
    const double midTarget = compressor.computeTargetGain (20.0 * std::log10 (static_cast<double> (mid[0][0])));
    for (int k = 0; k < 4096; ++k)
    {
        const double c = release * (1.0 - 0.005 * std::pow (midTarget / g, 3.0));
        state = c * state + (1.0 - c) * midTarget;
        // The recursion must advance on every sample, even though only every 101st is compared.
        if (k % 101 == 0)
        {
            ASSERT_NEAR (20.0 * std::log10 (out[0][static_cast<std::size_t> (k)] / mid[0][0]), state, 2e-3) << k;
        }
    }
}

// In upward mode target / G is negative and the shaping factor exceeds one: a slow release must
// still settle on the boost instead of running away.
TEST (LookaheadCompressor, UpwardModeWithASlowShapedReleaseStaysStable)
{
    LookaheadCompressor<float, 2> compressor (makeSpec());
    compressor.setUpward (true);
    compressor.setReleaseTime (200.0);
    ASSERT_TRUE (compressor.hasProgramDependentRelease());
    // 200 ms is 9600 samples, so the release coefficient is about 0.999896. With target / G = -1
    // the shaping factor is 1.005, and the plain product of about 1.0049 would grow without bound.
    std::vector<std::vector<float>> quiet (2, std::vector<float> (96000, 0.001f)); // ten time constants
    const auto out = run (compressor, quiet, 256);
    EXPECT_NEAR (compressor.getGainState (0), 15.25f, 0.05f);
    for (const float s : out[0])
        ASSERT_TRUE (std::isfinite (s));
}

TEST (LookaheadCompressor, SpecChangeRederivesTheLookaheadAndCoefficients)
{
    auto spec = makeSpec (64, 48000.0);
    LookaheadCompressor<float, 2> compressor (spec);
    compressor.setLookahead (0.5f);
    compressor.setAttackTime (1.0);
    EXPECT_EQ (compressor.getLookahead(), 32u);
    // No call on the compressor follows the prepare, so the getters must pick up the new rate by
    // themselves. The settings are kept as a fraction and a time: 0.5 now means 64 samples, and 1
    // ms means 96.
    spec->prepare (128, 2, false, 96000.0);
    EXPECT_EQ (compressor.getMaximumLookahead(), 128u);
    EXPECT_EQ (compressor.getLookahead(), 64u);
    EXPECT_EQ (compressor.getLatencySamples(), 128);
    EXPECT_DOUBLE_EQ (compressor.getAttackCoefficient(), std::exp (-1.0 / 96.0));
}

TEST (LookaheadCompressor, ProcessingAllocatesNothing)
{
    auto spec = makeSpec (256);
    LookaheadCompressor<float, 2> stereo (spec);
    LookaheadCompressor<float, 1> mono (spec);
    DspBuffer block;
    // The block and both compressors get their memory before the counter starts, so that only
    // parameter changes, process and reset are measured.
    block.setSize (2, 256);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            block.getWritePointer (c)[i] = std::sin (0.01f * static_cast<float> (i * (c + 1))) * 4.0f;

    t2test::AllocationCounter counter;
    for (int i = 0; i < 40; ++i)
    {
        stereo.setThreshold (-i);
        stereo.setRatio (i % 5);
        stereo.setUpward (i % 2 == 0);
        stereo.setLookahead (0.1f * static_cast<float> (i % 11));
        stereo.setAttackTime (0.2 * i);
        stereo.setReleaseTime (i);
        // Lengths jump between 1 and 256 samples, such as 1, 54 and 107 for the first three
        // passes, so neither short nor full blocks may allocate.
        const auto view = block.getSubRange (0, 1 + (i * 53) % 256);
        stereo.process (view, view);
        // The one-channel instance receives both signal channels with only the first as detector.
        mono.process (view, view.getChannelRange (0, 1));
        if (i % 13 == 0)
            stereo.reset();
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace lookahead_compressor_test
