#include "dsp/dynamics/transient/CalmTransientProtection.h"
#include "dsp/filters/design/FilterDesignSpec.h"

#include "tests/dsp/dynamics/transient/TransientTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace calm_transient_protection_test
{

using Tessel2::CalmTransientProtection;
using core::dsp::DspBuffer;
using namespace t2test::transient;

namespace
{
/** A stereo test signal: low noise with clicks, different on the two channels. */
DspBuffer clickyNoise (int length, unsigned seed)
{
    DspBuffer buffer;
    buffer.setSize (2, length);
    std::mt19937 generator (seed);
    std::normal_distribution<float> gauss (0.0f, 0.01f);
    for (int ch = 0; ch < 2; ++ch)
    {
        float* x = buffer.getWritePointer (ch);
        for (int i = 0; i < length; ++i)
            x[i] = gauss (generator);
        for (int i = 3000 + 1500 * ch; i < length; i += 7919)
            x[i] = ch == 0 ? 0.9f : -0.6f;
    }
    return buffer;
}

/** Runs the whole signal through in blocks of the given sizes (cycled) with the Calm amount of
    each block from `amounts` (cycled); returns the amounts of every channel, 0 for blocks out
    of use. */
std::vector<std::vector<float>> runBlocks (CalmTransientProtection& protection, const DspBuffer& signal,
                                           const std::vector<int>& sizes, const std::vector<float>& calm = { 1.0f })
{
    std::vector<std::vector<float>> out (static_cast<std::size_t> (signal.getNumChannels()),
                                         std::vector<float> (static_cast<std::size_t> (signal.getNumSamples()), 0.0f));
    int start = 0;
    for (std::size_t b = 0; start < signal.getNumSamples(); ++b)
    {
        const int n = std::min (sizes[b % sizes.size()], signal.getNumSamples() - start);
        const DspBuffer amounts = protection.processBlock (signal.getSubRange (start, n), calm[b % calm.size()]);
        for (int ch = 0; ch < amounts.getNumChannels(); ++ch)
            for (int i = 0; i < amounts.getNumSamples(); ++i)
                out[static_cast<std::size_t> (ch)][static_cast<std::size_t> (start + i)] = amounts.getReadPointer (ch)[i];
        start += n;
    }
    return out;
}
} // namespace

// The detector low-pass sits at min (max (0.49 x rate, 10), 10000) Hz, and the detectors' band
// limit is tuned to it and left off, in blocks in use and out of use alike.
TEST (CalmTransientProtection, TunesItsFiltersForTheRate)
{
    struct Case
    {
        double rate;
        float cutoff;
    };
    for (const Case& c : { Case { 8000.0, 3920.0f }, Case { 16000.0, 7840.0f }, Case { 20000.0, 9800.0f },
                           Case { 22050.0, 10000.0f }, Case { 48000.0, 10000.0f }, Case { 192000.0, 10000.0f } })
    {
        for (const float calm : { 0.0f, 0.5f })
        {
            SCOPED_TRACE (testing::Message() << c.rate << " Hz, calm " << calm);
            CalmTransientProtection protection (makeSpec (c.rate));
            EXPECT_FLOAT_EQ (protection.detectorCutoff(), c.cutoff);
            DspBuffer block;
            block.setSize (2, 64);
            (void) protection.processBlock (block, calm);
            for (int ch = 0; ch < 2; ++ch)
            {
                EXPECT_EQ (protection.getLowPass (ch).responseType, core::dsp::modern_filter_detail::ResponseType::lowpass);
                EXPECT_FLOAT_EQ (protection.getLowPass (ch).cutoffHz, c.cutoff);
                const core::TransientShaper& shaper = protection.getDetectors()[ch];
                EXPECT_FALSE (shaper.isBandLimiting());
                EXPECT_FLOAT_EQ (shaper.getLowPassCutoff(), c.cutoff);
                EXPECT_FLOAT_EQ (shaper.getHighPassCutoff(), std::min (0.95f * static_cast<float> (0.49 * c.rate), 2000.0f));
            }
        }
    }
}

// Per block in use: each channel is low-passed, run through its detector and clamped to [0, 1];
// the same as running the pieces by hand on the whole signal, whatever the block sizes.
TEST (CalmTransientProtection, AmountsAreTheDetectorsOnTheLowPassedInput)
{
    const auto spec = makeSpec (48000.0);
    CalmTransientProtection protection (spec);
    const DspBuffer signal = clickyNoise (48000, 7);
    const auto amounts = runBlocks (protection, signal, { 16, 64, 7, 100, 1, 33 });

    const auto reference = makeSpec (48000.0);
    Melvora::TransientDetectors detectors (reference);
    for (int ch = 0; ch < 2; ++ch)
    {
        core::dsp::ModernLinearSVFilter<float> lowPass (reference);
        lowPass.setFilter (core::dsp::modern_filter_detail::ResponseType::lowpass, 10000.0f);
        int triggers = 0;
        bool wasLocked = false;
        for (int i = 0; i < signal.getNumSamples(); ++i)
        {
            const float y = detectors[ch].processSample (lowPass.processSample (signal.getReadPointer (ch)[i]));
            const float expected = std::fmin (std::fmax (y, 0.0f), 1.0f);
            ASSERT_EQ (amounts[static_cast<std::size_t> (ch)][static_cast<std::size_t> (i)], expected) << ch << " " << i;
            triggers += detectors[ch].isLockedOut() && ! wasLocked ? 1 : 0;
            wasLocked = detectors[ch].isLockedOut();
        }
        EXPECT_GE (triggers, 4) << ch; // the clicks were found
    }
}

TEST (CalmTransientProtection, AmountsStayWithinTheUnitRange)
{
    CalmTransientProtection protection (makeSpec (44100.0));
    DspBuffer loud;
    loud.setSize (2, 44100);
    std::mt19937 generator (3);
    std::uniform_real_distribution<float> wild (-50.0f, 50.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < loud.getNumSamples(); ++i)
            loud.getWritePointer (ch)[i] = i % 5000 == 0 ? 1.0e4f : (i % 3 == 0 ? wild (generator) : 0.0f);
    const auto amounts = runBlocks (protection, loud, { 64 });
    float peak = 0.0f;
    for (const auto& channel : amounts)
        for (const float a : channel)
        {
            ASSERT_GE (a, 0.0f);
            ASSERT_LE (a, 1.0f);
            peak = std::max (peak, a);
        }
    EXPECT_GT (peak, 0.5f);
}

// An alignment delay of D samples delays the amounts by exactly D.
TEST (CalmTransientProtection, AlignmentDelayShiftsTheAmounts)
{
    const DspBuffer signal = clickyNoise (30000, 11);
    for (const int delay : { 1, 37, 64, 1000 })
    {
        SCOPED_TRACE (delay);
        CalmTransientProtection plain (makeSpec (48000.0));
        CalmTransientProtection delayed (makeSpec (48000.0));
        delayed.setAlignmentDelay (delay);
        EXPECT_EQ (delayed.getAlignmentDelay(), delay);
        const auto reference = runBlocks (plain, signal, { 64, 16 });
        const auto shifted = runBlocks (delayed, signal, { 16, 5, 64 });
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t i = 0; i < reference[ch].size(); ++i)
            {
                const float expected = i < static_cast<std::size_t> (delay) ? 0.0f : reference[ch][i - static_cast<std::size_t> (delay)];
                ASSERT_EQ (shifted[ch][i], expected) << ch << " " << i;
            }
    }
}

// Out of use the position still advances by the block length; every switch between in use and out
// of use resets the protection first (position 0, rings and detectors cleared).
TEST (CalmTransientProtection, SwitchingResetsAndIdleBlocksKeepTheAlignment)
{
    CalmTransientProtection protection (makeSpec (48000.0));
    protection.setAlignmentDelay (37);
    DspBuffer block;
    block.setSize (2, 64);
    block.getWritePointer (0)[10] = 1.0f;
    block.getWritePointer (1)[20] = 1.0f;

    for (int b = 0; b < 3; ++b)
        ASSERT_EQ (protection.processBlock (block, 0.7f).getNumSamples(), 64);
    EXPECT_TRUE (protection.isActive());
    EXPECT_EQ (protection.getDelayPosition(), (3 * 64) % 37);
    EXPECT_TRUE (protection.getDetectors().left.isLockedOut());

    DspBuffer idle;
    idle.setSize (2, 16);
    for (int b = 0; b < 5; ++b)
        EXPECT_TRUE (protection.processBlock (idle, 0.0f).isEmpty());
    EXPECT_FALSE (protection.isActive());
    EXPECT_FALSE (protection.getDetectors().left.isLockedOut()); // reset on the switch
    EXPECT_EQ (protection.getDelayPosition(), (5 * 16) % 37);

    // Back in use: reset again, so the first 37 amounts come out of cleared rings.
    DspBuffer silence;
    silence.setSize (2, 64);
    const DspBuffer amounts = protection.processBlock (silence, 1.0f);
    EXPECT_TRUE (protection.isActive());
    EXPECT_EQ (protection.getDelayPosition(), 64 % 37);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (amounts.getReadPointer (ch)[i], 0.0f);
}

TEST (CalmTransientProtection, AmountsFollowTheBlocksChannels)
{
    CalmTransientProtection protection (makeSpec (48000.0));
    for (const int channels : { 1, 2, 3 })
    {
        DspBuffer block;
        block.setSize (channels, 48);
        const DspBuffer amounts = protection.processBlock (block, 1.0f);
        EXPECT_EQ (amounts.getNumChannels(), std::min (channels, 2));
        EXPECT_EQ (amounts.getNumSamples(), 48);
    }
}

// The click behaviour end to end: a click triggers once, a second one 100 ms later does not.
TEST (CalmTransientProtection, ClickProtectsOnceWithinTheLockout)
{
    constexpr double rate = 48000.0;
    CalmTransientProtection protection (makeSpec (rate));
    DspBuffer signal;
    signal.setSize (2, 24000);
    signal.getWritePointer (0)[4800] = 1.0f;
    signal.getWritePointer (0)[9600] = 1.0f;
    const auto amounts = runBlocks (protection, signal, { 64 });
    const auto& left = amounts[0];
    const float peak = *std::max_element (left.begin() + 4800, left.begin() + 9600);
    EXPECT_GT (peak, 0.9f);
    for (std::size_t i = 9600; i < left.size(); ++i)
        ASSERT_LT (left[i], 1e-6f) << i;
    for (const float a : amounts[1])
        ASSERT_EQ (a, 0.0f);
}

TEST (CalmTransientProtection, SpecChangeResizesForTheLargestBlock)
{
    const auto spec = makeSpec (48000.0, 64);
    CalmTransientProtection protection (spec);
    spec->prepare (1024, 2, false, 96000.0);
    DspBuffer block;
    block.setSize (2, 1024);
    block.getWritePointer (1)[500] = 1.0f;
    const DspBuffer amounts = protection.processBlock (block, 1.0f);
    EXPECT_EQ (amounts.getNumSamples(), 1024);
    EXPECT_EQ (protection.getDetectors().right.getLockoutLength(), 11040);
    EXPECT_TRUE (protection.getDetectors().right.isLockedOut());
}

// A block longer than the spec promised is a usage error: the protection analyses what its
// buffers hold and says so through the length of the view it returns.
TEST (CalmTransientProtection, OversizedBlockIsAnalysedAsFarAsTheBuffersReach)
{
    CalmTransientProtection protection (makeSpec (48000.0, 256));
    DspBuffer block;
    block.setSize (2, 300);
    block.getWritePointer (0)[100] = 1.0f;
    const DspBuffer amounts = protection.processBlock (block, 1.0f);
    EXPECT_EQ (amounts.getNumChannels(), 2);
    EXPECT_EQ (amounts.getNumSamples(), 256);
    EXPECT_TRUE (protection.getDetectors().left.isLockedOut());
}

TEST (CalmTransientProtection, ProcessingAllocatesNothing)
{
    CalmTransientProtection protection (makeSpec (48000.0));
    protection.setAlignmentDelay (100);
    const DspBuffer signal = clickyNoise (512, 5);

    t2test::AllocationCounter counter;
    for (int b = 0; b < 300; ++b)
    {
        const int n = 16 + (b * 13) % 497;
        (void) protection.processBlock (signal.getSubRange (0, n), b % 40 < 30 ? 1.0f : 0.0f);
    }
    protection.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace calm_transient_protection_test
