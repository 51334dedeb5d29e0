// The first edition's Loud section stage by stage on a real engine: the drive and the oversampled
// limiter, the clip stage, the alignment delay and the downsampling, the base-rate limiter and the
// true-peak stage, the section's latency by impulse, the down FIFO's fault path, and no
// allocation on the audio path.

#include "tests/legacy/tessel/LoudSectionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace loud_section_test
{

namespace
{
using namespace loudtest;

/** The clip stage's 40 kHz low-pass (second order, Q 0.57735) at the engine's oversampled rate,
    when it runs: its group delay at DC in oversampled samples, from the bilinear design,
    (1 / Q) / (2 tan(pi 40 kHz / fs)); 0 when the clip does not low-pass. */
double clipLowPassDelay (Processors& engine)
{
    // Asks the section itself whether it low-passes, so the tests follow its own choice of path.
    // The rates that run it are those above 200 kHz oversampled.
    if (! engine.loudSection.usesClipLowPass())
        return 0.0;
    const double fs = engine.oversampledSpec->sampleRate;
    // The constant is the filter's Q. At 8 x 44.1 kHz the tangent of pi 40000 / 352800 is about
    // 0.372, which gives 1.732 / 0.744 = 2.33 oversampled samples; at 384 kHz it is 2.55 and at
    // 768 kHz 5.25.
    return (1.0 / 0.5773500204086304) / (2.0 * std::tan (std::numbers::pi * 40000.0 / fs));
}

/** The whole base samples the engine waits more where the alignment (r + F - 2 on the
    low-passing path) cannot take the rounded low-pass delay back. */
int clipLowPassLatency (Processors& engine)
{
    // The alignment is a delay in whole oversampled samples, so it can take back just the rounded
    // group delay: 2.33 becomes 2, 2.55 becomes 3. The fraction left over stays in the signal
    // path.
    const auto p = static_cast<int> (std::lround (clipLowPassDelay (engine)));
    if (p == 0)
        return 0;
    const int f = engine.upsamplingEngine->getFactor();
    const auto l1 = engine.oversampledLimiter.lookAheadSamples;
    // r pads the limiter's delay, l1 + 4, up to a multiple of F so that the downsampler sees whole
    // base samples. With l1 + 4 = 4414 and F = 4 the remainder is 2, so r = 2; the outer modulo
    // turns a full F into 0 when nothing is missing.
    const int r = static_cast<int> ((static_cast<std::uint64_t> (f) - (l1 + 4) % static_cast<std::uint64_t> (f)) % static_cast<std::uint64_t> (f));
    const int available = r + f - 2;
    // Rounds the shortfall up to whole base samples, because the latency the engine reports is a
    // whole number of them. At 4 x 96 kHz, p = 3 against 2 available leaves 1 oversampled sample,
    // and 1 / 4 rounds up to one base sample.
    return p > available ? static_cast<int> (std::ceil (static_cast<double> (p - available) / f)) : 0;
}

DspBuffer makeBlock (int channels, int n)
{
    // Cleared so that a test may write one channel alone and count on silence in the other, as the
    // clip and mono tests do.
    DspBuffer b;
    b.setSize (channels, n);
    b.clear();
    return b;
}

// The fields are, in order, the sink, metering, Loud on and true peak. Metering is on here even
// without a sink, since the limiter's gain readouts depend on it separately.
LoudBlock loudOn (Tessel2::legacy::TelemetrySink* sink = nullptr, bool truePeak = false)
{
    return LoudBlock { sink, true, true, truePeak };
}

// Differs from loudOn in the third field alone, with metering left on, so that a readout missing
// in a test can be put down to Loud being off.
LoudBlock loudOff (Tessel2::legacy::TelemetrySink* sink = nullptr, bool truePeak = false)
{
    return LoudBlock { sink, true, false, truePeak };
}

// ---------------------------------------------------------------------------------------------
// Drive and oversampled limiter

TEST (LegacyLoudDrive, APeakLevelOfZeroWithTheSmootherSettledDrivesByExactlyOne)
{
    Engine e (2, 48000.0, 256);
    // Set before the reset, so that the reset starts the smoother at its target and no ramp is
    // left for the blocks that follow.
    setPlain (*e.parameters.peakLevel, 0.0f);
    e->reset();
    auto main = makeBlock (2, 256);
    for (int b = 0; b < 3; ++b)
    {
        const auto oversampled = e.upsample (main);
        e->loudSection.driveAndLimit (oversampled, loudOn());
        // The section leaves its per-sample drive gain in the first band's scratch buffer, one
        // value for each oversampled sample, which lets the test read the gain without dividing it
        // out of the signal.
        const float* drive = e->threeBandScratch.bands[0].getReadPointer (0);
        // Compared for equality: 0 dB is a gain of exactly 1, and even a slight remaining ramp in
        // any of the three blocks would show.
        for (int j = 0; j < 4 * 256; ++j)
            ASSERT_EQ (drive[j], 1.0f) << j;
    }
}

/** The one-pole at 50 Hz as the first edition runs it, in double: the share of a step covered
    after n ticks at rate fs. */
double onePoleShare (double fs, int n)
{
    // The prewarped coefficient, with pi taken through a float constant to follow the first
    // edition's value before the rest is done in double.
    const double g = std::tan (50.0 * static_cast<double> (3.14159265358979323846f) / fs);
    double s = 0.0, y = 0.0;
    for (int i = 0; i < n; ++i)
    {
        // The feedback takes the output of the tick before, y, instead of solving for the current
        // one. From rest the first tick yields just g, and later ones move by about 2g times what
        // is left, so the curve nearly follows 1 - exp(-2 pi 50 n / fs).
        const double v = (1.0 - y) * g + s;
        s = 2.0 * v - s;
        y = v;
    }
    return y;
}

TEST (LegacyLoudDrive, AJumpOfPeakLevelFollowsThe50HzOnePoleAtTheOversampledRate)
{
    struct Case
    {
        std::uint64_t factorLog2;
        int samples;
        double share;
    };
    // Both cases span the same 10 ms, 1920 ticks at 192 kHz and 3840 at 384 kHz, so both come
    // close to 1 - exp(-pi) = 0.9568. The small differences in the fourth decimal tell at which
    // rate the smoother ticked.
    for (const auto c : { Case { 2, 1920, 0.9570 }, Case { 3, 3840, 0.9569 } })
    {
        SCOPED_TRACE (c.factorLog2);
        Engine e (c.factorLog2, 48000.0, 480);
        // The order matters: the reset settles the smoother at 0 dB, and the new value set after
        // it is then a jump for the smoother to follow. Setting 12 dB before the reset would leave
        // nothing to measure.
        setPlain (*e.parameters.peakLevel, 0.0f);
        e->reset();
        setPlain (*e.parameters.peakLevel, 12.0f);
        auto main = makeBlock (2, 480);
        const auto oversampled = e.upsample (main);
        ASSERT_EQ (oversampled.getNumSamples(), c.samples);
        e->loudSection.driveAndLimit (oversampled, loudOn());
        const double target = static_cast<double> (std::pow (10.0f, 12.0f / 20.0f));
        const double reached = e->threeBandScratch.bands[0].getReadPointer (0)[c.samples - 1];
        // Takes the drive as a share of its way from 1 to the target of about 3.981. The last of n
        // samples has seen n ticks, which is why it is compared with onePoleShare after the full
        // block length.
        const double share = (reached - 1.0) / (target - 1.0);
        EXPECT_NEAR (share, c.share, 1e-4);
        EXPECT_NEAR (share, onePoleShare (48000.0 * (1 << c.factorLog2), c.samples), 1e-6);
    }
    // At the base rate the same run would have covered 0.9575 after 480 samples.
    EXPECT_NEAR (onePoleShare (48000.0, 480), 0.9575, 1e-4);
}

TEST (LegacyLoudDrive, WithLoudOffTheViewIsTheInputDelayedByTheLimitersLatency)
{
    Engine e (2, 44100.0, 128);
    const int n = 4 * 128;
    // The four samples come on top of the look-ahead: 4410 at 176.4 kHz, which is 25 ms, makes
    // 4414 in all.
    const int latency = static_cast<int> (e->oversampledLimiter.lookAheadSamples) + 4;
    ASSERT_EQ (latency, 4414);
    std::mt19937 random (1);
    std::normal_distribution<float> noise (0.0f, 1.5f);
    std::vector<float> in, out;
    // The view is filled directly at the oversampled length, without the upsampler, so that the
    // section's input is known sample by sample. Fourteen blocks of 512 make 7168 samples, enough
    // to see 2754 of them come out after the delay.
    auto view = makeBlock (2, n);
    for (int b = 0; b < 14; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                view.getWritePointer (ch)[i] = noise (random);
        in.insert (in.end(), view.getReadPointer (0), view.getReadPointer (0) + n);
        // The return value tells the caller whether the clip stage is to run next; false means the
        // view already holds the delayed dry signal.
        EXPECT_FALSE (e->loudSection.driveAndLimit (view, loudOff()));
        out.insert (out.end(), view.getReadPointer (0), view.getReadPointer (0) + n);
    }
    EXPECT_EQ (e->loudSection.getClipLatencyOffset(), -1);
    // Equality holds because with Loud off neither drive nor gain touches the samples. The noise
    // often exceeds full scale, so a limiter gain slipping into the path would show at once.
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ (out[i], i >= static_cast<std::size_t> (latency) ? in[i - static_cast<std::size_t> (latency)] : 0.0f) << i;
    // The limiter ran all along (its state is warm).
    EXPECT_LT (e->oversampledLimiter.minGain, 1.0f);
}

TEST (LegacyLoudDrive, DimCountsAsLoudOff)
{
    using tessel2_legacy_tessel::LoudSection;
    // NaN fixes how the switch is read: a value that is not equal to zero counts as on, so NaN
    // does as well. For the second argument 1 turns Loud off while 0 and 2 leave it on, so it must
    // not be read as a plain boolean.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE (LoudSection::isLoudActive (1.0f, 0));
    EXPECT_TRUE (LoudSection::isLoudActive (nan, 0));
    EXPECT_TRUE (LoudSection::isLoudActive (1.0f, 2));
    EXPECT_FALSE (LoudSection::isLoudActive (0.0f, 0));
    EXPECT_FALSE (LoudSection::isLoudActive (1.0f, 1));
    EXPECT_FALSE (LoudSection::isLoudActive (nan, 1));
}

TEST (LegacyLoudDrive, TheLimiterGainReadoutsChangeOnlyWithLoudOnAndMetering)
{
    Engine e (2, 48000.0, 128);
    auto main = makeBlock (2, 128);
    // Refilled before each call. The spikes of 3.0, and 1.5 on channel 1, are above full scale on
    // both channels, so the limiter has a reduction to report.
    auto hot = [&] {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 128; ++i)
                main.getWritePointer (ch)[i] = (i % 7 == 0 ? 3.0f : 0.2f) * (ch == 0 ? 1.0f : 0.5f);
    };
    // Marker values planted in the readouts. Eighty blocks that are either unmetered or have Loud
    // off must leave them as they are, although the limiter is reducing all the while.
    e->loudLimiterGain[0] = 0.25f;
    e->loudLimiterGain[1] = 0.5f;
    for (int b = 0; b < 40; ++b)
    {
        hot();
        auto block = loudOff();
        e->loudSection.driveAndLimit (e.upsample (main), block);
        hot();
        block = loudOn();
        block.metering = false;
        e->loudSection.driveAndLimit (e.upsample (main), block);
    }
    EXPECT_EQ (e->loudLimiterGain[0].load(), 0.25f);
    EXPECT_EQ (e->loudLimiterGain[1].load(), 0.5f);
    // A single block with both conditions met must replace both markers with the limiter's last
    // gains.
    hot();
    e->loudSection.driveAndLimit (e.upsample (main), loudOn());
    EXPECT_EQ (e->loudLimiterGain[0].load(), e->oversampledLimiter.lastGain[0]);
    EXPECT_EQ (e->loudLimiterGain[1].load(), e->oversampledLimiter.lastGain[1]);
    EXPECT_LT (e->loudLimiterGain[0].load(), 1.0f);
}

TEST (LegacyLoudDrive, WithASinkTheGainTraceAndTheReductionAreReported)
{
    Engine e (2, 48000.0, 128);
    RecordingSink sink;
    auto main = makeBlock (2, 128);
    for (int b = 0; b < 60; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 128; ++i)
                main.getWritePointer (ch)[i] = i % 9 == 0 ? 2.5f : 0.1f;
        e->loudSection.driveAndLimit (e.upsample (main), loudOn (&sink));
    }
    // One gain trace and one reduction value on meter 4 are due for each block. The factor of 4
    // tells the sink that the trace is at the oversampled rate.
    EXPECT_EQ (sink.decimatedGains, 60);
    EXPECT_EQ (sink.lastFactor, 4);
    EXPECT_EQ (sink.count (4), 60);
    // The floor of 1e-5 bounds the reported reduction at 100 dB and keeps the logarithm finite if
    // the gain should reach zero; the ceiling of 1 keeps the reduction from going negative.
    const float expectedDb = -20.0f * std::log10 (std::clamp (e->oversampledLimiter.minGain, 1e-5f, 1.0f));
    EXPECT_FLOAT_EQ (sink.last (4).value, expectedDb);
    EXPECT_GT (expectedDb, 0.0f);
    // The section gives its delay in base samples, so it is turned into milliseconds at the base
    // rate of 48 kHz and not at the oversampled 192 kHz. The trace and the meter must carry the
    // same value.
    const float delayMs = static_cast<float> (e->loudSection.getLoudTelemetryDelaySamples() * 1000.0 / 48000.0);
    EXPECT_EQ (sink.last (4).delayMs, delayMs);
    EXPECT_EQ (sink.lastGainDelayMs, delayMs);
    // The trace is the applied gains themselves.
    EXPECT_EQ (sink.lastGain.getReadPointer (0)[511], e->oversampledLimiter.lastGain[0]);

    // Without a gain buffer from the sink the limiter runs alone and the reduction is still told.
    sink.clear();
    // From here the sink hands out no buffer for the trace, which takes the limiter through its
    // path without one. Meter 4 must still be told once.
    sink.capturing = false;
    e->loudSection.driveAndLimit (e.upsample (main), loudOn (&sink));
    EXPECT_EQ (sink.decimatedGains, 0);
    EXPECT_EQ (sink.count (4), 1);
}

TEST (LegacyLoudDrive, TheTelemetryDelayIsTheDownPathPlusTheBaseStages)
{
    struct Case
    {
        double rate;
        std::uint64_t factorLog2;
    };
    // The cases take in the antiderivative clip, the same with its low-pass, the plain clip below
    // 150 kHz oversampled, and no oversampling at all.
    for (const auto c : { Case { 44100.0, 2 }, Case { 44100.0, 3 }, Case { 32000.0, 2 }, Case { 48000.0, 0 } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " " << c.factorLog2);
        Engine e (c.factorLog2, c.rate, 256);
        const int f = e.factor();
        const auto l1 = e->oversampledLimiter.lookAheadSamples;
        const int r = static_cast<int> ((static_cast<std::uint64_t> (f) - (l1 + 4) % static_cast<std::uint64_t> (f)) % static_cast<std::uint64_t> (f));
        const int z = e->loudSection.usesAntiderivativeClip() ? 1 : 0;
        // With the clip's low-pass: its group delay, less what the alignment takes back for it.
        const double lowPass = clipLowPassDelay (*e);
        // What the alignment adds, in oversampled samples, plus the low-pass delay that rounding
        // leaves over. At 4 x 44.1 kHz r = 2 and z = 1 give 2 + 3 - 1 = 4, one base sample.
        // Without oversampling there is nothing to align and the term is zero.
        const double a = f < 2 ? 0.0 : r + (f - 1) - z + clipLowPassLatency (*e) * f - std::lround (lowPass) + lowPass;
        // The oversampled limiter's own look-ahead is left out, because its gains are taken where
        // they are applied, after that delay. The base limiter and the true-peak stage come later
        // and count in full.
        const double expected = a / f + e->upsamplingEngine->getDownsamplingLatency() + static_cast<double> (e->baseLimiter.lookAheadSamples + 4)
                                + e->truePeakStage->getLatencySamples();
        EXPECT_DOUBLE_EQ (e->loudSection.getLoudTelemetryDelaySamples(), expected);
        // Not the round trip: only the down path lies between the limiter's gains and the output.
        if (c.factorLog2 != 0)
        {
            EXPECT_LT (e->upsamplingEngine->getDownsamplingLatency(), e->upsamplingEngine->getLatencyInSamples());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Clip stage

TEST (LegacyClipStage, ALineWithinFullScaleComesOutOneSampleLateOnTheAntiderivativePath)
{
    // At 176.4 kHz the antiderivative clip runs without the low-pass in front, whose own delay
    // would blur the one sample looked for here.
    Engine e (2, 44100.0, 64);
    ASSERT_TRUE (e->loudSection.usesAntiderivativeClip());
    auto view = makeBlock (2, 256);
    std::vector<float> in, out;
    for (int b = 0; b < 3; ++b)
    {
        // The ramp climbs by 0.002 a sample from -0.9 and ends near 0.63 after 768 samples, so it
        // stays within full scale. It runs on across the blocks, which also tests the history the
        // clip carries from one block to the next.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                view.getWritePointer (ch)[i] = -0.9f + 0.002f * static_cast<float> (256 * b + i) * (ch == 0 ? 1.0f : 0.5f);
        in.insert (in.end(), view.getReadPointer (0), view.getReadPointer (0) + 256);
        e->loudSection.clip (view, loudOn());
        out.insert (out.end(), view.getReadPointer (0), view.getReadPointer (0) + 256);
    }
    // One less than the -1 of the plain path: this offset is how the alignment learns to give back
    // the sample the antiderivative clip takes.
    EXPECT_EQ (e->loudSection.getClipLatencyOffset(), -2);
    // On a straight line the averaging of the antiderivative method gives back the line itself,
    // one sample late. The first three outputs are left out, since the ramp's jump to -0.9 still
    // lies in the clip's history there.
    for (std::size_t i = 3; i < out.size(); ++i)
        ASSERT_NEAR (out[i], in[i - 1], 1e-5f) << i;
}

TEST (LegacyClipStage, AConstantTwoGivesOneOnBothPaths)
{
    struct Case
    {
        double rate;
        std::uint64_t factorLog2;
        bool antiderivative;
    };
    for (const auto c : { Case { 44100.0, 2, true }, Case { 48000.0, 3, true }, Case { 32000.0, 2, false }, Case { 48000.0, 0, false } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " " << c.factorLog2);
        Engine e (c.factorLog2, c.rate, 64);
        EXPECT_EQ (e->loudSection.usesAntiderivativeClip(), c.antiderivative);
        auto view = makeBlock (2, 64 * e.factor());
        // The first block takes the step from silence to 2.0, and the second alone is checked,
        // when the history holds nothing but the constant.
        for (int b = 0; b < 2; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                std::fill_n (view.getWritePointer (ch), view.getNumSamples(), 2.0f);
            e->loudSection.clip (view, loudOn());
        }
        if (c.factorLog2 == 3)
            continue; // the 40 kHz low-pass in front rings on the step; the clip is checked below
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < view.getNumSamples(); ++i)
                ASSERT_EQ (view.getReadPointer (ch)[i], 1.0f) << i;
    }
}

TEST (LegacyClipStage, ThePathFollowsTheOversampledRate)
{
    struct Case
    {
        double rate;
        std::uint64_t factorLog2;
        bool antiderivative, lowPass;
    };
    // The 192 kHz case without oversampling has a rate well above 150 kHz and still clips plainly,
    // so the rate alone does not decide. 4 x 32 kHz is oversampled but reaches just 128 kHz, and 4
    // x 48 kHz lies between the two thresholds: antiderivative, but no low-pass.
    for (const auto c : { Case { 44100.0, 2, true, false }, Case { 44100.0, 3, true, true }, Case { 192000.0, 0, false, false },
                          Case { 32000.0, 2, false, false }, Case { 48000.0, 2, true, false }, Case { 96000.0, 2, true, true } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " " << c.factorLog2);
        Engine e (c.factorLog2, c.rate, 64);
        EXPECT_EQ (e->loudSection.usesAntiderivativeClip(), c.antiderivative);
        EXPECT_EQ (e->loudSection.usesClipLowPass(), c.lowPass);
        auto view = makeBlock (2, 64 * e.factor());
        for (int i = 0; i < view.getNumSamples(); ++i)
            view.getWritePointer (0)[i] = view.getWritePointer (1)[i] = std::sin (0.01f * static_cast<float> (i));
        // The low-pass keeps its state in this filter section. Its integrator and the clipper's
        // second-order history start at zero and move away from it if their path ran, so they show
        // which branch was really taken, not just what the queries answer.
        const auto& section = e->tapeEqFilters[1];
        e->loudSection.clip (view, loudOn());
        EXPECT_EQ (e->loudSection.getClipLatencyOffset(), c.antiderivative ? -2 : -1);
        EXPECT_EQ (section.ic1 != 0.0, c.lowPass);
        EXPECT_EQ (e->clipper.secondOrder[0] != 0.0, c.antiderivative);
    }
}

TEST (LegacyClipStage, ABlockWithinFullScaleReportsZeroDecibels)
{
    Engine e (2, 44100.0, 64);
    RecordingSink sink;
    auto view = makeBlock (2, 256);
    for (int i = 0; i < 256; ++i)
        view.getWritePointer (0)[i] = 0.9f * std::sin (0.05f * static_cast<float> (i));
    // The limiter goes first so that meter 4 has a call whose delay the clip's meter 5 can be
    // compared with: both are placed at the same point of the output.
    e->loudSection.driveAndLimit (view, loudOn (&sink));
    e->loudSection.clip (view, loudOn (&sink));
    EXPECT_EQ (sink.count (5), 1);
    EXPECT_EQ (sink.last (5).value, 0.0f);
    EXPECT_EQ (sink.clipperGains, 1);
    EXPECT_EQ (sink.lastClipperFactor, 4);
    EXPECT_EQ (sink.last (5).delayMs, sink.last (4).delayMs);

    // One negative sample of twice full scale in a silent block: the meter goes by the magnitude
    // of the peak, and 20 log10 (2) = 6.0206 dB.
    for (int i = 0; i < 256; ++i)
        view.getWritePointer (0)[i] = i == 100 ? -2.0f : 0.0f;
    e->loudSection.clip (view, loudOn (&sink));
    EXPECT_NEAR (sink.last (5).value, 6.0206f, 1e-3f);
}

/** Power of the base-rate signal outside the bins around `hz` (a Hann-windowed DFT of the last
    `n` samples), relative to the power in them. */
double aliasedPower (const std::vector<float>& x, double rate, double hz, int n)
{
    // The signal must hold at least n samples, or this unsigned difference wraps around. Taking
    // the end of it leaves the start-up of the filters out of the analysis.
    const std::size_t start = x.size() - static_cast<std::size_t> (n);
    std::vector<double> w (static_cast<std::size_t> (n));
    for (int i = 0; i < n; ++i)
        w[static_cast<std::size_t> (i)] = x[start + static_cast<std::size_t> (i)] * (0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * i / n));
    // The bin nearest the tone: 10300 Hz over 4096 samples at 44.1 kHz falls at 956.7 and gives
    // 957.
    const int fundamental = static_cast<int> (std::lround (hz * n / rate));
    double outside = 0.0;
    for (int k = 1; k < n / 2; ++k)
    {
        // The Hann window spreads a tone over two bins to each side, and the third covers a tone
        // that falls between bins. Bins above 20 kHz are left out, and the loop's start at 1
        // leaves out DC.
        if (std::abs (k - fundamental) <= 3 || k * rate / n > 20000.0)
            continue;
        // The bin by a rotating phasor, renormalised now and then.
        const std::complex<double> turn = std::polar (1.0, -2.0 * std::numbers::pi * k / n);
        std::complex<double> phasor = 1.0, sum = 0.0;
        for (int i = 0; i < n; ++i)
        {
            sum += w[static_cast<std::size_t> (i)] * phasor;
            phasor *= turn;
            if ((i & 255) == 255)
                phasor /= std::abs (phasor);
        }
        outside += std::norm (sum);
    }
    // The sum is not scaled by the length or the window, so compare two results only when they
    // come from the same n.
    return outside;
}

TEST (LegacyClipStage, TheAntiderivativeClipAliasesLessThanThePlainClamp)
{
#if defined(T2_SANITIZED)
    // A shorter window for the slower sanitized build. The DFT costs n squared, so a quarter of
    // the length is a sixteenth of the work.
    const int analysed = 1024;
#else
    const int analysed = 4096;
#endif
    // The third harmonic of even the lowest tone, 30.9 kHz, is above the 22.05 kHz limit of the
    // base rate. What the analysis finds in the audible band away from the tone is therefore
    // mostly folded back by the clipping.
    for (const double hz : { 10300.0, 13370.0, 14900.0 })
    {
        SCOPED_TRACE (hz);
        std::vector<float> outputs[2];
        for (int path = 0; path < 2; ++path)
        {
            Engine e (2, 44100.0, 512);
            ASSERT_TRUE (e->loudSection.usesAntiderivativeClip());
            auto main = makeBlock (2, 512);
            // Runs 4096 samples more than are analysed, so that the downsampler has filled and
            // settled before the window begins.
            for (int b = 0; b * 512 < analysed + 4096; ++b)
            {
                // The sine 12 dB over full scale at the oversampled rate, band-limited as the up
                // path would deliver it.
                const auto oversampled = e.upsample (main);
                // The upsampled silence serves only to get a view of the right length, and the
                // sine then overwrites it.
                for (int i = 0; i < oversampled.getNumSamples(); ++i)
                {
                    // A block is 4 x 512 = 2048 oversampled samples, so the phase runs on from
                    // block to block. A jump at the edges would spread power over the bins and
                    // hide the aliasing.
                    const double t = (2048.0 * b + i) / (4.0 * 44100.0);
                    oversampled.getWritePointer (0)[i] = oversampled.getWritePointer (1)[i]
                        = static_cast<float> (3.98 * std::sin (2.0 * std::numbers::pi * hz * t));
                }
                if (path == 0)
                {
                    e->loudSection.clip (oversampled, loudOn());
                }
                else
                {
                    for (int i = 0; i < oversampled.getNumSamples(); ++i)
                        oversampled.getWritePointer (0)[i] = oversampled.getWritePointer (1)[i]
                            = std::clamp (oversampled.getReadPointer (0)[i], -1.0f, 1.0f);
                }
                // Both paths share the same downsampler, so the clipping alone makes the
                // difference. A shift in time between them does not matter, as powers are
                // compared.
                e->loudSection.alignAndDownsample (oversampled, main);
                outputs[path].insert (outputs[path].end(), main.getReadPointer (0), main.getReadPointer (0) + 512);
            }
        }
        const double antiderivative = aliasedPower (outputs[0], 44100.0, hz, analysed);
        const double plain = aliasedPower (outputs[1], 44100.0, hz, analysed);
        EXPECT_LT (antiderivative, plain);
    }
}

// ---------------------------------------------------------------------------------------------
// Alignment delay, downsampling and base-rate limiter

TEST (LegacyLoudAlignment, TheAlignmentDelayForEachRateFactorAndClipPath)
{
    // The plain delay is r + F - 1, the antiderivative one a sample less for the clip's own. At 4
    // x 44.1 kHz, l1 + 4 = 4414 gives r = 2, so 2 + 3 = 5 and 4.
    struct Case
    {
        double rate;
        std::uint64_t factorLog2;
        int plain, antiderivative;
    };
    // Plain: with Loud off (or below 150 kHz oversampled); antiderivative: Loud on at 150 kHz and up.
    // At 2x from 44.1 kHz (88.2 kHz) the clip is always plain, so the antiderivative path's 1
    // is never reached there.
    // Above 200 kHz oversampled the clip low-passes first, and the antiderivative path's
    // alignment gives back the low-pass's rounded group delay: 2 samples at 352.8 kHz, 3 at
    // 384 kHz, 5 at 768 kHz. At 4 x 96 kHz, r + F - 2 = 2 cannot give 3: both paths wait one
    // base sample (4) more, 7 and 3.
    for (const auto c : { Case { 44100.0, 2, 5, 4 }, Case { 44100.0, 3, 7, 4 }, Case { 48000.0, 2, 3, 2 }, Case { 48000.0, 3, 11, 7 },
                          Case { 96000.0, 2, 7, 3 }, Case { 96000.0, 3, 11, 5 }, Case { 44100.0, 1, 2, 2 }, Case { 32000.0, 2, 3, 3 },
                          Case { 48000.0, 0, 0, 0 } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " " << c.factorLog2);
        Engine e (c.factorLog2, c.rate, 64);
        auto main = makeBlock (2, 64);
        // Both settings run on one engine with no reset in between, so the delay has to be worked
        // out anew when Loud is switched on.
        for (const bool on : { false, true })
        {
            const auto oversampled = e.upsample (main);
            // The order the section needs: drive and limit, clip only if told so, then align. The
            // alignment depends on the offset the first two leave behind, so it is read after the
            // whole pass.
            if (e->loudSection.driveAndLimit (oversampled, on ? loudOn() : loudOff()))
                e->loudSection.clip (oversampled, loudOn());
            e->loudSection.alignAndDownsample (oversampled, main);
            EXPECT_EQ (e->loudSection.getAlignmentDelay(), on ? c.antiderivative : c.plain) << on;
        }
    }
}

TEST (LegacyLoudAlignment, WithLoudOffTheBaseStageIsTheDownsampledBlockDelayed)
{
    Engine e (2, 48000.0, 100);
    RecordingSink sink;
    // Two milliseconds of look-ahead at 48 kHz are 96 samples, and the limiter's further four make
    // 100. That is also the block length here, so each block comes out as the one before it.
    const int delay = static_cast<int> (2.0 * e->getBaseSpec().samplesPerMs) + 4;
    ASSERT_EQ (delay, 100);
    std::mt19937 random (4);
    std::normal_distribution<float> noise (0.0f, 2.0f);
    std::vector<float> before, after;
    auto main = makeBlock (2, 100);
    for (int b = 0; b < 12; ++b)
    {
        for (int i = 0; i < 100; ++i)
            main.getWritePointer (0)[i] = main.getWritePointer (1)[i] = noise (random);
        before.insert (before.end(), main.getReadPointer (0), main.getReadPointer (0) + 100);
        e->loudSection.limitBase (main, loudOff (&sink));
        after.insert (after.end(), main.getReadPointer (0), main.getReadPointer (0) + 100);
    }
    for (std::size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ (after[i], i >= 100 ? before[i - 100] : 0.0f) << i;
    // No trace and no reduction, although a sink is there and metering is on: with Loud off the
    // limiter's gains are not in the signal, so showing them would mislead.
    EXPECT_EQ (sink.count (6), 0);
    EXPECT_EQ (sink.decimatedGains, 0);
    EXPECT_LT (e->baseLimiter.minGain, 1.0f); // it kept running

    // With Loud on the reduction is reported with the true-peak stage's delay.
    e->loudSection.limitBase (main, loudOn (&sink));
    EXPECT_EQ (sink.count (6), 1);
    // Only the true-peak stage follows the base limiter, so its 144 samples, 3 ms at 48 kHz, are
    // the whole delay. The factor of 1 marks a trace already at the base rate.
    EXPECT_EQ (sink.last (6).delayMs, static_cast<float> (144.0 * 1000.0 / 48000.0));
    EXPECT_EQ (sink.lastFactor, 1);
}

TEST (LegacyLoudAlignment, AMonoViewUsesOnlyChannelZerosResamplerAndFifo)
{
    Engine e (2, 48000.0, 128);
    auto stereo = makeBlock (2, 128);
    // A view of the first channel of the stereo block, not a copy, so that the test can look
    // afterwards whether the second channel was written to.
    const auto mono = stereo.getChannelRange (0, 1);
    // Enough blocks to get past the whole latency, with a few to spare in which the sine's crests
    // come out.
    const int blocks = e->latencySamples / 128 + 4;
    float largest = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < 128; ++i)
            mono.getWritePointer (0)[i] = 0.1f * std::sin (0.1f * static_cast<float> (128 * b + i));
        e.runSection (mono, loudOn());
        for (int i = 0; i < 128; ++i)
            largest = std::max (largest, std::abs (mono.getReadPointer (0)[i]));
    }
    // The signal came through channel 0's down path; channel 1's FIFO was never touched.
    EXPECT_GT (largest, 0.09f);
    auto& up = *e->upsamplingEngine;
    // Indices still at zero mean that nothing has been pushed or pulled since the reset; comparing
    // the fill alone would not tell an unused FIFO from a drained one.
    EXPECT_EQ (up.downFifo[1].getWriteIndex(), 0);
    EXPECT_EQ (up.downFifo[1].getReadIndex(), 0);
    EXPECT_EQ (e->loudSection.getDownFifoFaultCount(), 0u);
    EXPECT_TRUE (std::all_of (stereo.getReadPointer (1), stereo.getReadPointer (1) + 128, [] (float v) { return v == 0.0f; }));
}

TEST (LegacyLoudAlignment, AnInjectedDownFifoOverflowResetsTheEngineAndIsCounted)
{
    Engine e (2, 48000.0, 128);
    auto main = makeBlock (2, 128);
    auto run = [&] {
        for (int i = 0; i < 128; ++i)
            main.getWritePointer (0)[i] = main.getWritePointer (1)[i] = 0.1f;
        e.runSection (main, loudOn());
    };
    // Warms the path up first, so that the fault hits an engine in the middle of its work with
    // samples in its FIFOs.
    for (int b = 0; b < 5; ++b)
        run();
    EXPECT_EQ (e->loudSection.getDownFifoFaultCount(), 0u);
    e->loudSection.injectDownFifoOverflowForTesting();
    run();
    EXPECT_EQ (e->loudSection.getDownFifoFaultCount(), 1u);
    // The engine's FIFOs were emptied; the next blocks run clean again.
    auto& up = *e->upsamplingEngine;
    // The reset happens within the faulty block, so the FIFOs are already empty when the block
    // returns.
    EXPECT_EQ (up.downFifo[0].getFill(), 0);
    EXPECT_EQ (up.downFifo[1].getFill(), 0);
    for (int b = 0; b < 5; ++b)
        run();
    // The count stays at one: the injected overflow holds for a single block and the reset does
    // not itself lead to a further fault.
    EXPECT_EQ (e->loudSection.getDownFifoFaultCount(), 1u);
    e->loudSection.logPendingFaults();
}

// ---------------------------------------------------------------------------------------------
// True-peak stage

TEST (LegacyTruePeakStage, OffClipsAtFullScaleDelayedByTheLimitersLookAhead)
{
    Engine e (0, 44100.0, 64);
    ASSERT_EQ (e->truePeakStage->getLatencySamples(), 132);
    RecordingSink sink;
    auto main = makeBlock (2, 64);
    std::vector<float> in, out;
    for (int b = 0; b < 6; ++b)
    {
        // The burst lies in block 2, samples 128 to 191, and reaches twice full scale. Delayed by
        // 132 it begins to come out at sample 260, in block 4.
        for (int i = 0; i < 64; ++i)
            main.getWritePointer (0)[i] = main.getWritePointer (1)[i] = b == 2 ? 2.0f * std::sin (0.3f * static_cast<float> (i)) : 0.0f;
        in.insert (in.end(), main.getReadPointer (0), main.getReadPointer (0) + 64);
        e->loudSection.limitTruePeak (main, LoudBlock { &sink, true, true, false });
        out.insert (out.end(), main.getReadPointer (0), main.getReadPointer (0) + 64);
        if (b == 4) // the block that holds the delayed peaks
        {
            // The crest at sample 5 is 2 sin (1.5) = 1.995, or 6.0 dB. Later crests fall slightly
            // nearer to 2, which the tolerance covers.
            EXPECT_NEAR (sink.last (7).value, 20.0 * std::log10 (2.0 * std::abs (std::sin (0.3 * 5))), 0.2);
        }
    }
    // With true peak off the stage is a pure delay and a hard clamp, so equality can be asked for.
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ (out[i], i >= 132 ? std::clamp (in[i - 132], -1.0f, 1.0f) : 0.0f) << i;
    // Meter 8 belongs to the true-peak limiter and stays silent in this mode, while meter 7 and
    // the clip trace are served in each of the six blocks.
    EXPECT_EQ (sink.count (8), 0);
    EXPECT_EQ (sink.clipperGains, 6);

    // A block peaking at exactly 2.0 reports 6.02 dB once it arrives; one within full scale, 0.
    sink.clear();
    // The sample at position 10 comes out at 142, in the third of the four blocks. The largest
    // value over all calls is taken so that the check does not depend on which block that is.
    for (int b = 0; b < 4; ++b)
    {
        main.clear();
        if (b == 0)
            main.getWritePointer (0)[10] = -2.0f;
        e->loudSection.limitTruePeak (main, LoudBlock { &sink, true, true, false });
    }
    float largest = 0.0f;
    for (const auto& call : sink.meterCalls)
        largest = std::max (largest, call.index == 7 ? call.value : 0.0f);
    EXPECT_NEAR (largest, 6.0206f, 1e-3f);
    sink.clear();
    for (int b = 0; b < 4; ++b)
    {
        for (int i = 0; i < 64; ++i)
            main.getWritePointer (0)[i] = 0.99f * std::sin (0.2f * static_cast<float> (i));
        e->loudSection.limitTruePeak (main, LoudBlock { &sink, true, true, false });
        EXPECT_EQ (sink.last (7).value, 0.0f);
    }
}

TEST (LegacyTruePeakStage, SwitchingTruePeakClearsTheSecondAndThirdMeters)
{
    Engine e (0, 44100.0, 64);
    RecordingSink sink;
    auto main = makeBlock (2, 64);
    auto feed = [&] (bool truePeak) {
        for (int i = 0; i < 64; ++i)
            main.getWritePointer (0)[i] = main.getWritePointer (1)[i] = 0.5f * std::sin (0.4f * static_cast<float> (i));
        const LoudBlock block { &sink, true, true, truePeak };
        // Limiting comes first and the readouts after it on the same block, the order in which the
        // section is run: the readouts publish what the limiting pass measured.
        e->loudSection.limitTruePeak (main, block);
        e->loudSection.publishTruePeakReadouts (main, block);
    };
    auto stateIsZero = [&] (int meter) {
        const auto state = e->truePeakStage->getMeter (meter).getState();
        return std::all_of (state.begin(), state.end(), [] (float v) { return v == 0.0f; });
    };
    for (int b = 0; b < 4; ++b)
        feed (true);
    // Meters count from zero, so 1 and 2 are the second and third. They must hold state first, or
    // the check after the switch would prove nothing.
    EXPECT_FALSE (stateIsZero (1));
    EXPECT_FALSE (stateIsZero (2));
    EXPECT_TRUE (sink.lastReadouts.active);
    // A sine of amplitude 0.5 peaks at about -6 dB. The true peak takes in points between the
    // samples, so it cannot read below the sample peak.
    EXPECT_GT (sink.lastReadouts.inputTruePeakDb, -7.0f);
    EXPECT_GE (sink.lastReadouts.inputTruePeakDb, sink.lastReadouts.inputPeakDb);
    EXPECT_GT (sink.lastReadouts.outputTruePeakDb, -100.0f);
    // One block with true peak off is enough to clear both meters, and the readouts fall back to
    // -100 dB, the value for nothing measured.
    feed (false);
    EXPECT_TRUE (stateIsZero (1));
    EXPECT_TRUE (stateIsZero (2));
    EXPECT_FALSE (sink.lastReadouts.active);
    EXPECT_EQ (sink.lastReadouts.inputPeakDb, -100.0f);
}

TEST (LegacyTruePeakStage, OnWithoutASinkLimitsButMeasuresNothing)
{
    Engine e (0, 48000.0, 128);
    auto main = makeBlock (2, 128);
    float largest = 0.0f;
    for (int b = 0; b < 20; ++b)
    {
        for (int i = 0; i < 128; ++i)
            main.getWritePointer (0)[i] = main.getWritePointer (1)[i] = 3.0f * std::sin (0.37f * static_cast<float> (128 * b + i));
        e->loudSection.limitTruePeak (main, LoudBlock { nullptr, true, true, true });
        e->loudSection.publishTruePeakReadouts (main, LoudBlock { nullptr, true, true, true });
        // The first five blocks are left out, as they hold the look-ahead's silence and the
        // limiter's first reaction to the sine of three times full scale.
        if (b > 4)
            for (int i = 0; i < 128; ++i)
                largest = std::max (largest, std::abs (main.getReadPointer (0)[i]));
    }
    // The two bounds together show a limiter that works close below full scale, neither letting
    // peaks through nor turning the signal down too far.
    EXPECT_LT (largest, 1.0f);
    EXPECT_GT (largest, 0.9f);
    const auto& r = e->truePeakStage->getEngineValues().readouts;
    // Without a sink there is nobody to read the measurements, so the metering is skipped and the
    // values stay at their floor. The active flag still follows the switch.
    EXPECT_EQ (r.inputPeakDb, -100.0f);
    EXPECT_EQ (r.inputTruePeakDb, -100.0f);
    EXPECT_EQ (r.outputPeakDb, -100.0f);
    EXPECT_TRUE (r.active);
    const auto state = e->truePeakStage->getMeter (1).getState();
    EXPECT_TRUE (std::all_of (state.begin(), state.end(), [] (float v) { return v == 0.0f; }));
}

TEST (LegacyTruePeakStage, ReadoutsArePublishedOnlyWithASinkAndAreInactiveWhenOff)
{
    Engine e (0, 48000.0, 128);
    RecordingSink sink;
    auto main = makeBlock (2, 128);
    for (int i = 0; i < 128; ++i)
        main.getWritePointer (0)[i] = 2.0f * std::sin (0.3f * static_cast<float> (i));
    for (const bool truePeak : { true, false })
    {
        sink.clear();
        // The same engine runs a block without the sink and then one with it, so each count below
        // comes from the second block alone.
        e->loudSection.limitTruePeak (main, LoudBlock { nullptr, true, true, truePeak });
        e->loudSection.publishTruePeakReadouts (main, LoudBlock { nullptr, true, true, truePeak });
        EXPECT_EQ (sink.readoutCalls, 0);
        e->loudSection.limitTruePeak (main, LoudBlock { &sink, true, true, truePeak });
        e->loudSection.publishTruePeakReadouts (main, LoudBlock { &sink, true, true, truePeak });
        EXPECT_EQ (sink.readoutCalls, 1);
        EXPECT_EQ (sink.lastReadouts.active, truePeak);
        // Exactly one of the two meters is told per block: 8 for the limiter's reduction with true
        // peak on, 7 for the clip with it off.
        EXPECT_EQ (sink.count (8), truePeak ? 1 : 0);
        EXPECT_EQ (sink.count (7), truePeak ? 0 : 1);
    }
}

// ---------------------------------------------------------------------------------------------
// The section as a whole

/** The engine's latency with its round trip measured by impulse (the stages' share as the engine
    derives it). */
int latencyWithMeasuredRoundTrip (Processors& engine)
{
    const int f = engine.upsamplingEngine->getFactor();
    const auto l1 = static_cast<int> (engine.oversampledLimiter.lookAheadSamples);
    const auto l2 = static_cast<int> (engine.baseLimiter.lookAheadSamples);
    // Four of the five samples are the base limiter's, as in its look-ahead plus 4. The fifth is
    // the alignment's F - 1 oversampled samples and the one from the stages in front, which
    // together make a base sample; without oversampling there is no alignment and it falls away.
    const int c = measuredRoundTrip (engine) + 5 - (engine.upsamplingEngine->getFactorLog2() == 0 ? 1 : 0);
    // The first term is (l1 + 4) / F rounded up, the counterpart of the padding r: with l1 = 4410
    // and F = 4, 4417 / 4 gives 1104, and 4414 + 2 is 4416 = 4 x 1104.
    return (l1 + f + 3) / f + c + l2 + engine.truePeakStage->getLatencySamples() + clipLowPassLatency (engine);
}

TEST (LegacyLoudSection, AnImpulseComesOutAtTheEngineLatency)
{
    // The stages in front of the Loud section add no delay at neutral settings but one
    // oversampled sample, so the section alone brings the impulse to within 1/F of a sample of
    // the latency, which at F >= 4 is the latency's own sample.
#if defined(T2_SANITIZED)
    const std::vector<double> rates { 44100.0, 192000.0 };
#else
    const std::vector<double> rates { 32000.0, 44100.0, 48000.0, 96000.0, 192000.0 };
#endif
    for (const double rate : rates)
        for (const std::uint64_t factorLog2 : { 0u, 2u, 3u })
        {
            Engine e (factorLog2, rate, 512);
            const int expected = latencyWithMeasuredRoundTrip (*e);
            EXPECT_EQ (expected, e->latencySamples);
            for (const bool on : { true, false })
                for (const bool truePeak : { false, true })
                {
                    SCOPED_TRACE (testing::Message() << rate << " Hz, factorLog2 " << factorLog2 << (on ? ", Loud on" : ", Loud off")
                                                     << (truePeak ? ", true peak" : ""));
                    // The engine is shared by the four settings, so the reset clears what the last
                    // run left in the delays and filters.
                    e->reset();
                    auto main = makeBlock (2, 512);
                    std::vector<float> out;
                    // Runs at least 1024 samples past the expected position, so that an impulse
                    // arriving late would be found and reported as such, not missed.
                    for (int start = 0; start < expected + 1024; start += 512)
                    {
                        main.clear();
                        // Small enough that no limiter or clip acts on it, which makes the section
                        // linear here and lets one impulse measure the delay of each setting.
                        if (start == 0)
                            main.getWritePointer (0)[0] = main.getWritePointer (1)[0] = 0.1f;
                        e.runSection (main, LoudBlock { nullptr, false, on, truePeak });
                        out.insert (out.end(), main.getReadPointer (0), main.getReadPointer (0) + 512);
                    }
                    const auto peak = std::max_element (out.begin(), out.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
                    // Above 200 kHz oversampled the clip stage low-passes at 40 kHz first; the
                    // alignment takes its group delay back, so the impulse is on time there too.
                    const bool lowPass = on && e->loudSection.usesClipLowPass();
                    EXPECT_EQ (static_cast<int> (peak - out.begin()), expected);
                    // The low-pass flattens the impulse, so its height says nothing there and only
                    // its position is checked. Elsewhere the oversampled paths get a wider
                    // tolerance for the part of a sample by which they are early.
                    if (! lowPass)
                    {
                        EXPECT_NEAR (*peak, 0.1f, factorLog2 == 0 ? 1e-6f : 0.03f);
                    }
                }
        }
}

/** Where a single sample put into the oversampled view right after the oversampled limiter (at
    oversampled position `position` of block `block`) comes out of the section, against the time
    it went in, in base samples: the delay the limiter's gain trace must be placed at. The peak is
    found by parabolic interpolation. */
double delayAfterTheOversampledLimiter (Engine& e, int position, bool afterBaseLimiter = false)
{
    const int n = e->getBaseSpec().maxBlockSize;
    const int f = e.factor();
    auto main = makeBlock (2, n);
    const LoudBlock block { nullptr, false, true, false };
    auto& loud = e->loudSection;
    std::vector<float> out;
    // Four blocks past the delay cover the impulse's late start in block 1 and let it leave the
    // engine completely. The callers measure several times on one engine without a reset, so
    // nothing may stay behind.
    const int total = static_cast<int> (loud.getLoudTelemetryDelaySamples()) + 4 * n;
    for (int b = 0; b * n < total; ++b)
    {
        main.clear();
        const auto oversampled = e.upsample (main);
        loud.driveAndLimit (oversampled, block);
        // Written after the limiter has run on the view, so the limiter's own look-ahead is not
        // part of what is measured.
        if (b == 1 && ! afterBaseLimiter)
            oversampled.getWritePointer (0)[position] = 0.1f;
        loud.clip (oversampled, block);
        loud.alignAndDownsample (oversampled, main);
        loud.limitBase (main, block);
        if (b == 1 && afterBaseLimiter)
            main.getWritePointer (0)[position] = 0.1f;
        loud.limitTruePeak (main, block);
        out.insert (out.end(), main.getReadPointer (0), main.getReadPointer (0) + n);
    }
    const auto peak = std::max_element (out.begin(), out.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
    const auto k = static_cast<std::size_t> (peak - out.begin());
    const double a = out[k - 1], b = out[k], c = out[k + 1];
    // The top of the parabola through the peak and its two neighbours, which needs the peak away
    // from both ends of the output. It leans to the larger neighbour: with 0.2, 1.0 and 0.6 it
    // lies 0.5 x (-0.4) / (-1.2) = 0.17 of a sample after the middle one.
    const double at = static_cast<double> (k) + 0.5 * (a - c) / (a - 2.0 * b + c);
    // The time of entry in base samples, a fraction for the oversampled view: position 37 at F = 4
    // with blocks of 256 is 256 + 9.25 = 265.25.
    const double in = afterBaseLimiter ? n + position : n + static_cast<double> (position) / f;
    return at - in;
}

TEST (LegacyLoudSection, TheLimitersTracesArePlacedWhereTheirGainsReachTheOutput)
{
    struct Case
    {
        double rate;
        std::uint64_t factorLog2;
    };
    for (const auto c : { Case { 44100.0, 2 }, Case { 44100.0, 3 }, Case { 32000.0, 2 }, Case { 32000.0, 3 } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, factorLog2 " << c.factorLog2);
        Engine e (c.factorLog2, c.rate, 256);
        const int f = e.factor();
        const double handedOver = e->loudSection.getLoudTelemetryDelaySamples();
        // The handed-over delay counts the clip stage's 40 kHz low-pass (above 200 kHz
        // oversampled), so it needs no correction here.
        for (const int position : { 37, 38, 39, 40 })
        {
            const double measured = delayAfterTheOversampledLimiter (e, position);
            EXPECT_NEAR (handedOver, measured, 0.5) << position;
        }
        // The alternative the section does not take would miss by far: the round trip over F in
        // place of the down path.
        const double measured = delayAfterTheOversampledLimiter (e, 40);
        const double roundTrip = handedOver - e->upsamplingEngine->getDownsamplingLatency()
                                 + static_cast<double> (e->upsamplingEngine->getLatencyInSamples()) / f;
        EXPECT_GT (std::abs (roundTrip - measured), 1000.0);

        // The base limiter's trace is placed the true-peak stage's look-ahead late.
        const double base = delayAfterTheOversampledLimiter (e, 40, true);
        // Much tighter than above, since past the base limiter the signal goes through a
        // whole-sample delay with no resampler or clip filter to shift it.
        EXPECT_NEAR (base, e->truePeakStage->getLatencySamples(), 0.05);
    }
}

TEST (LegacyLoudSection, DoesNotAllocateWithLoudAndTruePeakToggled)
{
    Engine e (2, 48000.0, 256);
    RecordingSink sink;
    auto main = makeBlock (2, 256);
    std::mt19937 random (7);
    std::normal_distribution<float> noise (0.0f, 2.0f);
    std::uniform_int_distribution<int> length (1, 256);
#if defined(T2_SANITIZED)
    const int blocks = 1000;
#else
    const int blocks = 10000;
#endif
    // Counting starts once the engine, the sink and the block exist, so that only the audio path
    // is counted.
    t2test::AllocationCounter counter;
    for (int b = 0; b < blocks; ++b)
    {
        // Block lengths from 1 to 256 at random strain the FIFOs and the resampler with uneven
        // fills, while the memory behind the view stays the same.
        const auto view = main.getSubRange (0, length (random));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < view.getNumSamples(); ++i)
                view.getWritePointer (ch)[i] = noise (random);
        // Sink, metering, Loud and true peak switch with different periods, 3, 2, 14 and 22
        // blocks. The pattern repeats after 462 blocks, so even the shorter run goes through it
        // twice.
        const LoudBlock block { b % 3 == 0 ? nullptr : &sink, b % 2 == 0, (b / 7) % 2 == 0, (b / 11) % 2 == 0 };
        e.runSection (view, block);
        // Emptied before the recording reaches its capacity, with 16 entries to spare for a
        // block's calls, so that the test's own sink does not allocate and spoil the count.
        if (sink.meterCalls.size() > RecordingSink::capacity - 16)
            sink.meterCalls.clear();
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (e->loudSection.getDownFifoFaultCount(), 0u);
}
} // namespace

} // namespace loud_section_test
