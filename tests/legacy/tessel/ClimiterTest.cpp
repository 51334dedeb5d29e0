// The first edition's look-ahead limiter against a whole-signal model of its algorithm written
// here: the delayed signal's local peaks, each peak's successor (searched past the block's end up
// to the look-ahead), and the straight-line gain from peak to peak. Also the peak range of a view.

#include "legacy/core/SpecWrapper.h"
#include "legacy/core/dsp/SampleRange.h"
#include "legacy/tessel/Climiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace tessel_climiter_test
{

namespace
{
using Limiter = tessel2_legacy_tessel::Climiter<float, 2>;

struct Fixture
{
    Fixture (double rate, int block, float lookAheadMs = 2.0f)
    {
        spec->update (rate, block, 2);
        limiter = std::make_unique<Limiter> (spec, lookAheadMs);
    }
    std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    std::unique_ptr<Limiter> limiter;
};

struct Output
{
    std::vector<float> samples, gains;
};

/** The model: the whole input at once, cut into the given blocks only where the algorithm looks
    at block ends (the last peak of a block searches at most `lookAhead` samples past it). The
    ring holds look-ahead + largest block + 4 samples, one short of what a block of the largest
    size reads: there the first position's predecessor is the newest sample written, and the
    model reads it as the ring does. */
Output model (const std::vector<float>& x, std::uint64_t lookAhead, const std::vector<int>& blocks, int largestBlock,
              float ceiling = 1.0f)
{
    const auto delay = static_cast<std::int64_t> (lookAhead + 4);
    const auto total = static_cast<std::int64_t> (x.size());
    auto y = [&] (std::int64_t t) {
        const std::int64_t i = t - delay;
        return i >= 0 && i < total ? x[static_cast<std::size_t> (i)] : 0.0f;
    };
    auto isPeakAfter = [&] (std::int64_t t, float previous) { return std::abs (y (t)) >= std::abs (y (t + 1)) && std::abs (y (t)) > std::abs (previous); };

    std::vector<float> distance (x.size(), 0.0f), nextPeak (x.size(), 0.0f);
    std::int64_t start = 0;
    for (const int n : blocks)
    {
        const std::int64_t end = start + n;
        std::int64_t pending = -1;
        for (std::int64_t t = start; t < end; ++t)
            if (isPeakAfter (t, t == start && n == largestBlock ? y (end - 1 + delay) : y (t - 1)))
            {
                if (pending >= 0)
                {
                    distance[static_cast<std::size_t> (pending)] = static_cast<float> (t - pending);
                    nextPeak[static_cast<std::size_t> (pending)] = y (t);
                }
                pending = t;
            }
        if (pending >= 0)
        {
            bool found = false;
            for (std::int64_t t = end; t < end + static_cast<std::int64_t> (lookAhead) && ! found; ++t)
                if (std::abs (y (t)) > std::abs (y (t - 1)) && std::abs (y (t)) >= std::abs (y (t + 1)))
                {
                    distance[static_cast<std::size_t> (pending)] = static_cast<float> (t - pending);
                    nextPeak[static_cast<std::size_t> (pending)] = y (t);
                    found = true;
                }
            if (! found)
            {
                distance[static_cast<std::size_t> (pending)] = static_cast<float> (lookAhead);
                nextPeak[static_cast<std::size_t> (pending)] = lookAhead == 0 ? y (end - 1) : y (end + static_cast<std::int64_t> (lookAhead) - 1);
            }
        }
        start = end;
    }

    Output out;
    float base = 1.0f, delta = 0.0f, ramp = 1.0f, step = 0.0f;
    for (std::int64_t t = 0; t < total; ++t)
    {
        const auto i = static_cast<std::size_t> (t);
        const float g = ramp < 1.0f ? base + delta * ramp : base + delta;
        out.samples.push_back (y (t) * g);
        out.gains.push_back (g);
        if (nextPeak[i] != 0.0f)
        {
            delta = ceiling / std::max (1.0f, std::abs (nextPeak[i])) - g;
            ramp = 0.0f;
            const auto d = static_cast<std::int64_t> (distance[i]);
            step = 1.0f / static_cast<float> (d < 2 ? 1 : d);
            base = g;
        }
        else
        {
            ramp = ramp < 1.0f ? ramp + step : 1.0f;
        }
    }
    return out;
}

/** Runs one channel through the limiter in the given blocks (the same signal on both channels,
    so each channel's state is checked), with the gain form. */
Output run (Limiter& limiter, const std::vector<float>& x, const std::vector<int>& blocks)
{
    Output out;
    std::size_t start = 0;
    for (const int n : blocks)
    {
        core::dsp::DspBuffer block, gains;
        block.setSize (2, n);
        gains.setSize (2, n);
        for (int ch = 0; ch < 2; ++ch)
            std::copy_n (x.begin() + static_cast<std::ptrdiff_t> (start), n, block.getWritePointer (ch));
        limiter.process (block, gains);
        for (int i = 0; i < n; ++i)
        {
            EXPECT_EQ (block.getReadPointer (1)[i], block.getReadPointer (0)[i]);
            EXPECT_EQ (gains.getReadPointer (1)[i], gains.getReadPointer (0)[i]);
        }
        out.samples.insert (out.samples.end(), block.getReadPointer (0), block.getReadPointer (0) + n);
        out.gains.insert (out.gains.end(), gains.getReadPointer (0), gains.getReadPointer (0) + n);
        start += static_cast<std::size_t> (n);
    }
    return out;
}

std::vector<int> evenBlocks (std::size_t total, int block)
{
    std::vector<int> blocks;
    for (std::size_t done = 0; done < total; done += static_cast<std::size_t> (block))
        blocks.push_back (static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (block), total - done)));
    return blocks;
}

TEST (LegacyClimiter, SilenceKeepsUnityGainAndDelaysByTheLookAheadPlusFour)
{
    Fixture f (48000.0, 64);
    ASSERT_EQ (f.limiter->lookAheadSamples, 96u);
    // Silence first (no peak anywhere), then a marker within full scale to show the delay.
    std::vector<float> x (640, 0.0f);
    x[300] = 0.25f;
    const auto out = run (*f.limiter, x, evenBlocks (x.size(), 64));
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        EXPECT_EQ (out.gains[i], 1.0f) << i;
        EXPECT_EQ (out.samples[i], i == 300 + 100 ? 0.25f : 0.0f) << i;
    }
    EXPECT_EQ (f.limiter->minGain, 1.0f);
    EXPECT_EQ (f.limiter->lastGain[0], 1.0f);
}

TEST (LegacyClimiter, ASignalWithinFullScalePassesUnchangedAndDelayed)
{
    Fixture f (44100.0, 128);
    std::mt19937 random (3);
    std::uniform_real_distribution<float> within (-1.0f, 1.0f);
    std::vector<float> x (2000);
    for (auto& v : x)
        v = within (random);
    const auto out = run (*f.limiter, x, evenBlocks (x.size(), 100));
    const std::size_t delay = f.limiter->lookAheadSamples + 4;
    for (std::size_t i = delay; i < x.size(); ++i)
        ASSERT_EQ (out.samples[i], x[i - delay]) << i;
}

TEST (LegacyClimiter, AnIsolatedPeakInSilenceLeavesTheLimiterUnchanged)
{
    Fixture f (48000.0, 64);
    std::vector<float> x (512, 0.0f);
    x[70] = 2.0f;
    const auto out = run (*f.limiter, x, evenBlocks (x.size(), 64));
    EXPECT_EQ (out.samples[170], 2.0f);
    EXPECT_TRUE (std::all_of (out.gains.begin(), out.gains.end(), [] (float g) { return g == 1.0f; }));
}

TEST (LegacyClimiter, ALowPeakThenAnOverPeakTenSamplesLaterMeetsItAt055)
{
    Fixture f (48000.0, 64);
    std::vector<float> x (512, 0.0f);
    x[20] = 0.5f;
    x[30] = 2.0f;
    x[40] = 0.5f;
    const auto out = run (*f.limiter, x, evenBlocks (x.size(), 64));
    const std::size_t d = 100;
    EXPECT_EQ (out.gains[d + 20], 1.0f);
    EXPECT_EQ (out.gains[d + 21], 1.0f); // the sample after the 0.5 stays at 1.0
    EXPECT_NEAR (out.gains[d + 22], 0.95f, 1e-6f);
    EXPECT_NEAR (out.gains[d + 30], 0.55f, 1e-6f);
    EXPECT_NEAR (out.samples[d + 30], 1.1f, 2e-6f);
    // The segment that starts at the 2.0 aims back at 1.0 from 0.55: it stays on the next sample.
    EXPECT_EQ (out.gains[d + 31], out.gains[d + 30]);
    EXPECT_NEAR (out.gains[d + 32], 0.55f + 0.045f, 1e-6f);
    const auto expected = model (x, f.limiter->lookAheadSamples, evenBlocks (x.size(), 64), 64);
    EXPECT_EQ (out.samples, expected.samples);
}

TEST (LegacyClimiter, OfTwoEqualNeighboursAtACrestTheFirstIsThePeak)
{
    Fixture f (48000.0, 64);
    std::vector<float> x (64, 0.0f);
    x[10] = 0.5f;
    x[11] = 0.8f;
    x[12] = 0.8f;
    x[13] = 0.3f;
    x[20] = -0.6f;
    core::dsp::DspBuffer block;
    block.setSize (2, 64);
    // The block after the one holding the samples analyses them (they arrive 100 samples late).
    block.clear();
    std::copy (x.begin(), x.end(), block.getWritePointer (0));
    f.limiter->process (block);
    block.clear();
    f.limiter->process (block);
    const float* records = f.limiter->analyzer.analysis.getReadPointer (0);
    // Delayed by 100, x[i] sits at 100 + i: record 100 + i - 64 of the second block.
    const int first = 100 + 11 - 64, second = 100 + 12 - 64, later = 100 + 20 - 64;
    EXPECT_EQ (records[3 * first + 1], static_cast<float> (later - first));
    EXPECT_EQ (records[3 * first + 2], -0.6f);
    EXPECT_EQ (records[3 * second + 1], 0.0f);
    EXPECT_EQ (records[3 * second + 2], 0.0f);
}

TEST (LegacyClimiter, ADistanceBelowTwoSetsTheStepToOne)
{
    // 500 Hz and 2 ms: a look-ahead of one sample, so a block's last peak with no peak right
    // after it gets the distance 1 and the value of that one candidate.
    Fixture f (500.0, 8);
    ASSERT_EQ (f.limiter->lookAheadSamples, 1u);
    // Delayed by 5, so x[i] sits at 5 + i. In the block of delayed 8..15: a peak of 0.5 at 9,
    // then one of 3.0 at the block's last position, reached at 1 + (1/3 - 1) x 5/6. Its only
    // candidate, 0.2 at 16, is not a peak: distance 1, aim ceiling / max(1, 0.2) = 1.
    std::vector<float> x (40, 0.0f);
    x[4] = 0.5f;
    x[10] = 3.0f;
    x[11] = 0.2f;
    const auto blocks = evenBlocks (x.size(), 8);
    const auto out = run (*f.limiter, x, blocks);
    const auto expected = model (x, 1, blocks, 8);
    EXPECT_EQ (out.samples, expected.samples);
    EXPECT_EQ (out.gains, expected.gains);
    const float g = out.gains[15];
    EXPECT_NEAR (g, 1.0f + (1.0f / 3.0f - 1.0f) * 5.0f / 6.0f, 1e-6f);
    EXPECT_EQ (out.gains[16], g);         // stays at the segment's base on the next sample
    EXPECT_FLOAT_EQ (out.gains[17], 1.0f); // and is there on the one after
    EXPECT_EQ (out.gains[18], out.gains[17]);
}

TEST (LegacyClimiter, MatchesTheModelOnDenseMaterialInUnevenBlocks)
{
    struct Case
    {
        double rate;
        int maxBlock;
        float lookAheadMs;
    };
    for (const auto c : { Case { 44100.0, 64, 2.0f }, Case { 192000.0, 256, 25.0f }, Case { 48000.0, 32, 0.01f } })
    {
        SCOPED_TRACE (c.rate);
        Fixture f (c.rate, c.maxBlock, c.lookAheadMs);
        std::mt19937 random (11);
        std::normal_distribution<float> noise (0.0f, 0.7f);
        std::uniform_int_distribution<int> length (1, c.maxBlock);
        std::vector<float> x (6000);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = noise (random) * (i % 700 < 300 ? 2.5f : 0.4f);
        std::vector<int> blocks;
        for (std::size_t done = 0; done < x.size();)
        {
            const auto n = std::min<std::size_t> (static_cast<std::size_t> (length (random)), x.size() - done);
            blocks.push_back (static_cast<int> (n));
            done += n;
        }
        const auto out = run (*f.limiter, x, blocks);
        const auto expected = model (x, f.limiter->lookAheadSamples, blocks, c.maxBlock);
        ASSERT_EQ (out.samples.size(), expected.samples.size());
        for (std::size_t i = 0; i < x.size(); ++i)
        {
            ASSERT_EQ (out.gains[i], expected.gains[i]) << i;
            ASSERT_EQ (out.samples[i], expected.samples[i]) << i;
        }
    }
}

TEST (LegacyClimiter, TheGainViewHoldsExactlyTheAppliedGains)
{
    Fixture f (48000.0, 128);
    std::mt19937 random (5);
    std::normal_distribution<float> noise (0.0f, 1.5f);
    std::vector<float> x (3000);
    for (auto& v : x)
        v = noise (random);
    const auto blocks = evenBlocks (x.size(), 128);
    const auto out = run (*f.limiter, x, blocks);
    const std::size_t delay = f.limiter->lookAheadSamples + 4;
    float smallest = 1.0f;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const float delayed = i >= delay ? x[i - delay] : 0.0f;
        ASSERT_EQ (out.samples[i], delayed * out.gains[i]) << i;
        if (i >= x.size() - 3000 % 128)
            smallest = std::min (smallest, out.gains[i]);
    }
    // minGain is the smallest gain of the last block.
    EXPECT_EQ (f.limiter->minGain, smallest);
    EXPECT_LT (f.limiter->minGain, 1.0f);
}

TEST (LegacyClimiter, ChannelsAreNotLinked)
{
    Fixture f (48000.0, 64);
    core::dsp::DspBuffer block;
    block.setSize (2, 64);
    for (int b = 0; b < 8; ++b)
    {
        block.clear();
        for (int i = 0; i < 64; i += 8)
            block.getWritePointer (0)[i] = 2.0f + 0.5f * static_cast<float> (i % 3);
        block.getWritePointer (1)[10] = 0.5f;
        f.limiter->process (block);
        // Channel 1 comes out as it went in, 100 samples late, whatever channel 0 does.
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (block.getReadPointer (1)[i], b >= 1 && i == 46 ? 0.5f : 0.0f) << b << " " << i;
    }
    EXPECT_LT (f.limiter->lastGain[0], 1.0f);
    EXPECT_EQ (f.limiter->lastGain[1], 1.0f);
}

TEST (LegacyClimiter, AMonoViewUsesOnlyChannelZero)
{
    Fixture f (48000.0, 64);
    core::dsp::DspBuffer stereo;
    stereo.setSize (2, 64);
    stereo.clear();
    const auto mono = stereo.getChannelRange (0, 1);
    for (int b = 0; b < 4; ++b)
    {
        for (int i = 0; i < 64; i += 5)
            mono.getWritePointer (0)[i] = 3.0f;
        f.limiter->process (mono);
    }
    EXPECT_TRUE (std::all_of (f.limiter->ring.getReadPointer (1), f.limiter->ring.getReadPointer (1) + f.limiter->ring.getNumSamples(),
                              [] (float v) { return v == 0.0f; }));
    EXPECT_EQ (f.limiter->lastGain[1], 1.0f);
}

#if defined(NDEBUG)
TEST (LegacyClimiter, ABlockLongerThanThePreparedMaximumIsProcessedInPieces)
{
    Fixture whole (48000.0, 64), pieces (48000.0, 64);
    std::mt19937 random (9);
    std::normal_distribution<float> noise (0.0f, 1.5f);
    std::vector<float> x (200);
    for (auto& v : x)
        v = noise (random);
    const auto a = run (*whole.limiter, x, { 200 });
    const auto b = run (*pieces.limiter, x, { 64, 64, 64, 8 });
    EXPECT_EQ (a.samples, b.samples);
    EXPECT_EQ (a.gains, b.gains);
}
#endif

TEST (LegacySampleRange, FindsTheExtremesOverEveryChannel)
{
    core::dsp::DspBuffer view;
    view.setSize (2, 4);
    const float left[] = { -0.5f, -0.25f, -0.75f, -0.1f };
    const float right[] = { -0.3f, -0.9f, -0.2f, -0.4f };
    std::copy (std::begin (left), std::end (left), view.getWritePointer (0));
    std::copy (std::begin (right), std::end (right), view.getWritePointer (1));
    const auto [low, high] = tessel2_legacy_core::dsp::findSampleRange (view);
    EXPECT_EQ (low, -0.9f);
    EXPECT_EQ (high, -0.1f); // all negative: a negative maximum, the peak is |minimum|
    EXPECT_EQ (std::max (std::abs (low), std::abs (high)), 0.9f);

    const auto empty = tessel2_legacy_core::dsp::findSampleRange (view.getSubRange (0, 0));
    EXPECT_EQ (empty.first, 0.0f);
    EXPECT_EQ (empty.second, 0.0f);
    EXPECT_EQ (tessel2_legacy_core::dsp::findSampleRange (core::dsp::DspBuffer()).second, 0.0f);
}
} // namespace

} // namespace tessel_climiter_test
