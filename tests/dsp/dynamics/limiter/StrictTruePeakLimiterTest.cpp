#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace strict_true_peak_limiter_test
{

namespace
{
using Limiter = Brontal::StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2>;
using Channels = std::vector<std::vector<float>>;

// A hop whose search converged may leave values up to this factor above the ceiling.
constexpr float convergence = 1.000002f;

/** A limiter with its spec and meter, configured like the mastering chain's. */
struct Fixture
{
    Fixture (int blockSize, int channels, double rate, float lookAheadMs = 3.0f)
        : spec (std::make_shared<core::SpecWrapper> (blockSize, channels, rate)),
          meter (spec),
          limiter (spec, &meter)
    {
        limiter.setLookAheadMs (lookAheadMs);
    }

    std::shared_ptr<core::SpecWrapper> spec;
    Tessel2::correctTruePeakMeter meter;
    Limiter limiter;
};

struct Output
{
    Channels audio, gain;
};

/** Runs whole channels through the limiter in blocks of the given sizes (cycled). */
Output run (Limiter& limiter, const Channels& input, const std::vector<int>& blocks, bool withGain = true)
{
    const int channels = static_cast<int> (input.size());
    const int n = static_cast<int> (input[0].size());
    const int largest = *std::max_element (blocks.begin(), blocks.end());
    core::dsp::DspBuffer block, gain;
    block.setSize (channels, largest);
    gain.setSize (channels, largest);
    Output out { input, Channels (input.size(), std::vector<float> (input[0].size(), -1.0f)) };
    for (int start = 0, b = 0; start < n; ++b)
    {
        const int m = std::min (blocks[static_cast<std::size_t> (b) % blocks.size()], n - start);
        const auto view = block.getSubRange (0, m);
        const auto gainView = gain.getSubRange (0, m);
        for (int c = 0; c < channels; ++c)
            std::copy_n (input[static_cast<std::size_t> (c)].begin() + start, m, view.getWritePointer (c));
        limiter.process (view, withGain ? &gainView : nullptr);
        for (int c = 0; c < channels; ++c)
        {
            std::copy_n (view.getReadPointer (c), m, out.audio[static_cast<std::size_t> (c)].begin() + start);
            std::copy_n (gainView.getReadPointer (c), m, out.gain[static_cast<std::size_t> (c)].begin() + start);
        }
        start += m;
    }
    return out;
}

std::vector<float> sine (int n, double frequency, double rate, double amplitude, double phase = 0.0)
{
    std::vector<float> x (static_cast<std::size_t> (n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t> (i)] = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * frequency * i / rate + phase));
    return x;
}

std::vector<float> noise (int n, unsigned seed, float amplitude)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-amplitude, amplitude);
    std::vector<float> x (static_cast<std::size_t> (n));
    for (auto& s : x)
        s = distribution (generator);
    return x;
}

float largestMagnitude (const std::vector<float>& x)
{
    float peak = 0.0f;
    for (const float s : x)
        peak = std::max (peak, std::fabs (s));
    return peak;
}
} // namespace

TEST (StrictTruePeakLimiter, DerivesItsTimingsAndSizesFromTheSpecAndTheLookAhead)
{
    struct Case { int block, channels; double rate; float lookAheadMs; int lookAhead, hop, attackLength, attackWindow; std::size_t ring; int numChannels; };
    const Case cases[] = {
        { 512, 2, 44100.0, 3.0f, 132, 32, 22, 53, 1024, 2 },
        { 512, 2, 48000.0, 3.0f, 144, 32, 24, 65, 1024, 2 },
        { 512, 2, 48000.0, 2.0f, 96, 32, 24, 17, 1024, 2 },
        { 64, 1, 96000.0, 3.0f, 288, 32, 48, 209, 512, 1 },
        { 16, 4, 44100.0, 0.5f, 22, 23, 22, 0, 128, 2 },      // short look-ahead: hop = L + 1, no attack pass
        { 0, 0, -1.0, 3.0f, 132, 32, 22, 53, 256, 1 },        // unusable spec values fall back
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        Fixture f (c.block, c.channels, c.rate, c.lookAheadMs);
        EXPECT_EQ (f.limiter.getLookAheadSamples(), c.lookAhead);
        EXPECT_EQ (f.limiter.getLatencySamples(), c.lookAhead);
        EXPECT_EQ (f.limiter.getHop(), c.hop);
        EXPECT_EQ (f.limiter.getAttackLength(), c.attackLength);
        EXPECT_EQ (f.limiter.getAttackWindow(), c.attackWindow);
        EXPECT_EQ (f.limiter.getRingSize(), c.ring);
        EXPECT_EQ (f.limiter.getNumChannels(), c.numChannels);
    }
    Fixture f (512, 2, 44100.0);
    EXPECT_FLOAT_EQ (f.limiter.getCeiling(), 0.99655211f);
    f.limiter.setCeilingDb (-1.0f);
    f.limiter.setCeilingMarginDb (0.5f);
    EXPECT_NEAR (f.limiter.getCeiling(), std::pow (10.0, -1.5 / 20.0), 1e-7);
    f.limiter.setCeilingDb (std::numeric_limits<float>::infinity());
    f.limiter.setReleaseMs (std::numeric_limits<float>::quiet_NaN());
    EXPECT_NEAR (f.limiter.getCeiling(), std::pow (10.0, -1.5 / 20.0), 1e-7);
    EXPECT_EQ (f.limiter.getReleaseMs(), 100.0f);
}

// An impulse that needs no limiting comes out unchanged exactly at the reported latency, and
// nothing else comes out: the first L samples of a run are silent.
TEST (StrictTruePeakLimiter, DelaysAnImpulseByExactlyTheReportedLatency)
{
    struct Case { double rate; float lookAheadMs; int lookAhead; int at; std::vector<int> blocks; };
    const Case cases[] = {
        { 44100.0, 3.0f, 132, 0, { 512 } },
        { 44100.0, 3.0f, 132, 700, { 16 } },
        { 48000.0, 3.0f, 144, 33, { 7, 64, 1 } },
        { 44100.0, 2.0f, 88, 0, { 8 } },
        { 96000.0, 3.0f, 288, 1000, { 100 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        Fixture f (512, 2, c.rate, c.lookAheadMs);
        ASSERT_EQ (f.limiter.getLatencySamples(), c.lookAhead);
        Channels in (2, std::vector<float> (2048, 0.0f));
        in[0][static_cast<std::size_t> (c.at)] = 0.5f;
        in[1][static_cast<std::size_t> (c.at)] = -0.25f;
        const auto out = run (f.limiter, in, c.blocks);
        for (int i = 0; i < 2048; ++i)
        {
            const bool isImpulse = i == c.at + c.lookAhead;
            ASSERT_EQ (out.audio[0][static_cast<std::size_t> (i)], isImpulse ? 0.5f : 0.0f) << i;
            ASSERT_EQ (out.audio[1][static_cast<std::size_t> (i)], isImpulse ? -0.25f : 0.0f) << i;
        }
    }
}

// Longer blocks than the spec's maximum are limited and delayed like any other: the result of
// every block partition, including blocks far longer than prepared, is the same bit for bit.
TEST (StrictTruePeakLimiter, LimitsAndDelaysBlocksLongerThanPreparedLikeShortOnes)
{
    Channels in { noise (6000, 1, 2.5f), noise (6000, 2, 1.5f) };
    Fixture reference (64, 2, 48000.0);
    const auto expected = run (reference.limiter, in, { 64 });
    ASSERT_LE (largestMagnitude (expected.audio[0]), reference.limiter.getCeiling() * convergence);

    for (const auto& blocks : { std::vector<int> { 1000 }, std::vector<int> { 65 }, std::vector<int> { 1, 7, 300, 64 } })
    {
        Fixture f (64, 2, 48000.0);
        const auto out = run (f.limiter, in, blocks);
        for (std::size_t c = 0; c < 2; ++c)
        {
            EXPECT_EQ (out.audio[c], expected.audio[c]) << "channel " << c << ", first block " << blocks[0];
            EXPECT_EQ (out.gain[c], expected.gain[c]) << "channel " << c << ", first block " << blocks[0];
        }
    }

    // The readouts of a long block cover all its pieces, even when the last piece (4 samples
    // here) releases no hop.
    Fixture f (64, 2, 48000.0);
    (void) run (f.limiter, { noise (640, 5, 3.0f), noise (640, 6, 3.0f) }, { 64 });
    (void) run (f.limiter, { noise (644, 7, 3.0f), noise (644, 8, 3.0f) }, { 644 });
    EXPECT_LT (f.limiter.getGainReductionDb(), -3.0f);
    EXPECT_GT (f.limiter.getSamplePeakDb(), -6.0f);
}

TEST (StrictTruePeakLimiter, LeavesEmptyBlocksAndChannelsBeyondItsOwnAlone)
{
    Fixture f (64, 4, 48000.0);
    core::dsp::DspBuffer block;
    block.setSize (4, 64);
    for (int c = 0; c < 4; ++c)
        std::fill_n (block.getWritePointer (c), 64, 3.0f);
    f.limiter.process (block.getSubRange (0, 0));
    EXPECT_EQ (block.getReadPointer (0)[0], 3.0f);
    f.limiter.process (block);
    EXPECT_EQ (block.getReadPointer (0)[0], 0.0f); // delayed
    EXPECT_EQ (block.getReadPointer (2)[0], 3.0f); // beyond the limiter's two channels
    EXPECT_EQ (block.getReadPointer (3)[63], 3.0f);
}

TEST (StrictTruePeakLimiter, ReportsIdleAndSilentReadoutsAsDocumented)
{
    Fixture f (16, 2, 44100.0);
    core::dsp::DspBuffer block;
    block.setSize (2, 16);
    // L = 132, hop = 32: the first hop is analysed once 133 samples are in (block 9), then every
    // other 16-sample block.
    std::vector<bool> analysed;
    for (int b = 0; b < 20; ++b)
    {
        block.clear();
        f.limiter.process (block);
        analysed.push_back (f.limiter.getSamplePeakDb() != -100.0f);
        if (analysed.back())
        {
            EXPECT_FLOAT_EQ (f.limiter.getSamplePeakDb(), -600.0f);
            EXPECT_FLOAT_EQ (f.limiter.getTruePeakDb(), -600.0f);
        }
        else
        {
            EXPECT_EQ (f.limiter.getTruePeakDb(), -100.0f);
            EXPECT_EQ (f.limiter.getReleaseMsUsed(), 100.0f);
            EXPECT_EQ (f.limiter.getReleaseScale(), 1.0f);
        }
        EXPECT_EQ (f.limiter.getGainReductionDb(), 0.0f);
        EXPECT_EQ (f.limiter.getSafetyReductionDb(), 0.0f);
    }
    const std::vector<bool> expected { false, false, false, false, false, false, false, false, true, false,
                                       true, false, true, false, true, false, true, false, true, false };
    EXPECT_EQ (analysed, expected);
}

// The gain output becomes real from the analysis position at which it was first requested, and
// falls back to 1 again when one block skipped it.
TEST (StrictTruePeakLimiter, GainOutputIsOneBeforeItWasFirstRequested)
{
    Fixture f (64, 1, 48000.0);
    const int lookAhead = f.limiter.getLookAheadSamples();
    core::dsp::DspBuffer block, gain;
    block.setSize (1, 64);
    gain.setSize (1, 64);
    std::vector<float> gains;
    for (int b = 0; b < 30; ++b)
    {
        std::fill_n (block.getWritePointer (0), 64, 4.0f); // far above the ceiling: gain < 1
        const bool requested = b >= 10 && b != 20;
        f.limiter.process (block, requested ? &gain : nullptr);
        if (requested)
            gains.insert (gains.end(), gain.getReadPointer (0), gain.getReadPointer (0) + 64);
        else if (b >= 10)
            gains.insert (gains.end(), 64, -1.0f);
    }
    // Requested first at block 10: the analysis position was then the first hop not yet
    // analysed (a multiple of the hop that, with the look-ahead, lies beyond the block end).
    const int firstRequest = 10 * 64;
    const int validFrom = ((firstRequest - lookAhead + 31) / 32) * 32;
    for (int i = 0; i < 64 * 10; ++i)
    {
        const int position = firstRequest + i - lookAhead;
        const float g = gains[static_cast<std::size_t> (i)];
        if (position < validFrom)
            ASSERT_EQ (g, 1.0f) << i;
        else
            ASSERT_LT (g, 0.3f) << i;
    }
    // Block 20 ran without a gain buffer; block 21 asks again and restarts the validity.
    const int again = 21 * 64;
    const int againValidFrom = ((again - lookAhead + 31) / 32) * 32;
    for (int i = 0; i < 64; ++i)
    {
        const int position = again + i - lookAhead;
        const float g = gains[static_cast<std::size_t> (11 * 64 + i)];
        if (position < againValidFrom)
            ASSERT_EQ (g, 1.0f) << i;
        else
            ASSERT_LT (g, 0.3f) << i;
    }
}

// After an isolated burst the reduction decays with the release time constant: r[n + 1] = r[n] x
// exp (-1 / (release x fs / 1000)), so it falls by 1/e over release x fs / 1000 samples.
TEST (StrictTruePeakLimiter, RecoversWithTheReleaseTimeConstant)
{
    struct Case { double rate; float releaseMs; };
    for (const auto& c : { Case { 48000.0, 100.0f }, Case { 44100.0, 50.0f }, Case { 48000.0, 20.0f } })
    {
        SCOPED_TRACE (c.releaseMs);
        Fixture f (256, 1, c.rate);
        f.limiter.setReleaseMs (c.releaseMs);
        const int n = static_cast<int> (c.rate * 0.6);
        Channels in { std::vector<float> (static_cast<std::size_t> (n), 0.0f) };
        const auto burst = sine (480, 1000.0, c.rate, 3.0);
        std::copy (burst.begin(), burst.end(), in[0].begin() + 1000);
        const auto out = run (f.limiter, in, { 256 });
        const int lookAhead = f.limiter.getLookAheadSamples();
        const int from = 1000 + 480 + lookAhead + 200; // well after the last required reduction
        const int span = static_cast<int> (c.releaseMs * c.rate / 1000.0);
        const double r0 = 1.0 - out.gain[0][static_cast<std::size_t> (from)];
        const double r1 = 1.0 - out.gain[0][static_cast<std::size_t> (from + span)];
        ASSERT_GT (r0, 0.3);
        EXPECT_NEAR (std::log (r0 / r1), 1.0, 2e-3);
        EXPECT_EQ (f.limiter.getReleaseMsUsed(), c.releaseMs);
    }
}

// Linked, one curve serves both channels; unlinked, a peak in one channel leaves the other
// channel's gain at 1, and that channel comes out as its input, delayed.
TEST (StrictTruePeakLimiter, LinksOrSeparatesTheChannelsGains)
{
    const int n = 8000;
    Channels in { noise (n, 5, 3.0f), sine (n, 440.0, 48000.0, 0.3) };
    for (const bool linked : { true, false })
    {
        SCOPED_TRACE (linked);
        Fixture f (512, 2, 48000.0);
        f.limiter.setStereoLinked (linked);
        const auto out = run (f.limiter, in, { 512 });
        const int lookAhead = f.limiter.getLookAheadSamples();
        if (linked)
        {
            // The same curve, read back as output / input per channel (rounding apart).
            for (int i = 0; i < n; ++i)
                ASSERT_NEAR (out.gain[0][static_cast<std::size_t> (i)], out.gain[1][static_cast<std::size_t> (i)], 1e-6f) << i;
            EXPECT_LT (*std::min_element (out.gain[1].begin(), out.gain[1].end()), 0.5f);
        }
        else
        {
            EXPECT_TRUE (std::all_of (out.gain[1].begin(), out.gain[1].end(), [] (float g) { return g == 1.0f; }));
            for (int i = lookAhead; i < n; ++i)
                ASSERT_EQ (out.audio[1][static_cast<std::size_t> (i)], in[1][static_cast<std::size_t> (i - lookAhead)]) << i;
        }
        EXPECT_LE (largestMagnitude (out.audio[0]), f.limiter.getCeiling() * convergence);
    }

    // One channel is always linked, whatever the setting.
    Fixture mono (512, 1, 48000.0);
    mono.limiter.setStereoLinked (false);
    EXPECT_EQ (mono.limiter.getNumChannels(), 1);
    const auto out = run (mono.limiter, { in[0] }, { 512 });
    EXPECT_LE (largestMagnitude (out.audio[0]), mono.limiter.getCeiling() * convergence);
}

// A ceiling lowered under audio the limiter has already released cannot be met at once: the
// released samples' interpolation reaches into the next hop. The search then doubles the release
// up to 200 ms and gives up; the safety stage still clips the hop's samples to the new ceiling.
TEST (StrictTruePeakLimiter, DoublesTheReleaseUpTo200MsWhenTheSearchCannotConverge)
{
    struct Case { float releaseMs, used, scale; bool linked; };
    const Case cases[] = {
        { 100.0f, 200.0f, 2.0f, true },
        { 50.0f, 200.0f, 4.0f, false },
        { 300.0f, 300.0f, 1.0f, true },
        { 0.0f, 0.0f, 1.0f, true }, // cannot be lengthened: gives up at once instead of looping
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.releaseMs);
        Fixture f (512, 2, 48000.0);
        f.limiter.setReleaseMs (c.releaseMs);
        f.limiter.setStereoLinked (c.linked);
        const Channels loud { sine (4096, 997.0, 48000.0, 0.9), sine (4096, 997.0, 48000.0, 0.9, 1.0) };
        (void) run (f.limiter, loud, { 512 });
        EXPECT_EQ (f.limiter.getReleaseMsUsed(), c.releaseMs);
        EXPECT_EQ (f.limiter.getSafetyReductionDb(), 0.0f);

        f.limiter.setCeilingDb (-12.0f);
        const auto out = run (f.limiter, { sine (512, 997.0, 48000.0, 0.9), sine (512, 997.0, 48000.0, 0.9, 1.0) }, { 512 });
        EXPECT_EQ (f.limiter.getReleaseMsUsed(), c.used);
        EXPECT_EQ (f.limiter.getReleaseScale(), c.scale);
        EXPECT_LT (f.limiter.getSafetyReductionDb(), -3.0f);
        EXPECT_GT (f.limiter.getTruePeakDb(), -12.03f); // the released history keeps it above
        // Samples of hops analysed after the change never exceed the new ceiling.
        const int released = 4096 - f.limiter.getLookAheadSamples();
        const int firstNew = (released + 31) / 32 * 32 - released;
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (int i = firstNew; i < 512; ++i)
                ASSERT_LE (std::fabs (out.audio[ch][static_cast<std::size_t> (i)]), f.limiter.getCeiling() * convergence) << i;
    }
}

// Without the safety stage a hop the search could not bring under the ceiling is released as the
// curve left it: no sample correction, no safety reduction, and the peak it keeps is reported.
TEST (StrictTruePeakLimiter, WithoutTheSafetyStageReleasesTheCurveLimitedHop)
{
    Channels outputs[2];
    float safetyReduction[2];
    for (const bool safety : { false, true })
    {
        Fixture f (512, 1, 48000.0);
        f.limiter.setSafetyStage (safety);
        (void) run (f.limiter, { sine (4096, 997.0, 48000.0, 0.9) }, { 512 });
        f.limiter.setCeilingDb (-12.0f);
        outputs[safety] = run (f.limiter, { sine (512, 997.0, 48000.0, 0.9) }, { 512 }).audio;
        safetyReduction[safety] = f.limiter.getSafetyReductionDb();
    }
    EXPECT_EQ (safetyReduction[0], 0.0f);
    EXPECT_LT (safetyReduction[1], -3.0f);
    EXPECT_NE (outputs[0], outputs[1]);
}

TEST (StrictTruePeakLimiter, ResetRestartsTheRunAndSpecChangesRePrepare)
{
    Fixture f (128, 2, 44100.0);
    Channels in { noise (2000, 3, 3.0f), noise (2000, 4, 3.0f) };
    const auto first = run (f.limiter, in, { 128 });
    f.limiter.reset();
    const auto second = run (f.limiter, in, { 128 });
    EXPECT_EQ (first.audio, second.audio);
    EXPECT_EQ (first.gain, second.gain);

    f.meter.getState()[0] = 1.0f; // the meter's own part, cleared by a spec change
    f.spec->prepare (256, 2, false, 96000.0);
    EXPECT_EQ (f.limiter.getLookAheadSamples(), 288);
    EXPECT_EQ (f.limiter.getBlockSize(), 256);
    EXPECT_EQ (f.meter.getState()[0], 0.0f);
    EXPECT_EQ (f.limiter.getReleaseMsUsed(), 0.0f);
}

// Processing, the gain output, long blocks and every setting an owner changes on the audio
// thread run without touching the heap, look-ahead changes back to a size prepared before too.
TEST (StrictTruePeakLimiter, ProcessesAndChangesSettingsWithoutAllocating)
{
    Fixture f (256, 2, 48000.0);
    f.limiter.setLookAheadMs (2.0f);
    f.limiter.setLookAheadMs (3.0f);
    core::dsp::DspBuffer block, gain;
    block.setSize (2, 1024);
    gain.setSize (2, 1024);
    const auto loud = noise (1024, 9, 4.0f);

    t2test::AllocationCounter counter;
    for (int b = 0; b < 40; ++b)
    {
        const int n = b % 5 == 0 ? 1024 : 16 + 37 * (b % 7);
        for (int c = 0; c < 2; ++c)
            std::copy_n (loud.begin(), n, block.getWritePointer (c));
        f.limiter.setStereoLinked (b % 3 != 0);
        f.limiter.setReleaseMs (b % 2 == 0 ? 100.0f : 50.0f);
        f.limiter.setCeilingDb (b % 4 == 0 ? -1.0f : 0.0f);
        f.limiter.setSafetyStage (b % 6 != 0);
        if (b == 20)
            f.limiter.setLookAheadMs (2.0f);
        if (b == 30)
            f.limiter.setLookAheadMs (3.0f);
        const auto view = block.getSubRange (0, n);
        const auto gainView = gain.getSubRange (0, n);
        f.limiter.process (view, b % 4 == 1 ? nullptr : &gainView);
    }
    f.limiter.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace strict_true_peak_limiter_test
