/*
 * Checks the delay line against a reference worked out directly from the input. run() feeds one
 * channel in a repeating pattern of block sizes, in place or between two buffers, while delayed()
 * shifts the same input by whole samples. The line has nothing to compute on the samples, so
 * results are compared for exact equality. makeLine() sets the maximum first, then the channels,
 * then the delay, because a delay is clamped to the maximum in force. Further tests cover ring
 * sizes, refused calls and the calls that clear the history.
 */
#include "dsp/dynamics/DelayLine.h"
#include "dsp/dynamics/DspRingBuffer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace delay_line_test
{

using core::dsp::DelayLine;

namespace
{
std::vector<float> noise (std::size_t n, unsigned seed)
{
    // A fixed seed repeats the same samples on each run, so a failing index can be looked at
    // again.
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<float> samples (n);
    for (auto& s : samples)
        s = distribution (generator);
    return samples;
}

/** The delay written out directly: in[i - D], silence before the input started. */
std::vector<float> delayed (const std::vector<float>& in, std::size_t d)
{
    std::vector<float> out (in.size(), 0.0f);
    // With d at or beyond the input length the loop does not run and the result is all silence.
    for (std::size_t i = d; i < in.size(); ++i)
        out[i] = in[i - d];
    return out;
}

/** Runs one channel through the line in blocks of the given sizes, cycling through them. */
std::vector<float> run (DelayLine& line, int channel, const std::vector<float>& in, const std::vector<int>& blocks,
                        bool inPlace)
{
    std::vector<float> out (in.size());
    // In-place runs overwrite their input, so they work on a copy and leave the caller's reference
    // signal intact.
    std::vector<float> scratch (in);
    std::size_t pos = 0;
    for (std::size_t b = 0; pos < in.size(); ++b)
    {
        // The last block is cut to what is left. The pattern must hold a positive size, or pos
        // would stop advancing and the loop would not end.
        const auto n = std::min<std::size_t> (static_cast<std::size_t> (blocks[b % blocks.size()]), in.size() - pos);
        if (inPlace)
            line.process (channel, scratch.data() + pos, scratch.data() + pos, static_cast<int> (n));
        else
            line.process (channel, in.data() + pos, out.data() + pos, static_cast<int> (n));
        pos += n;
    }
    return inPlace ? scratch : out;
}

DelayLine makeLine (int maximum, int channels, float delay)
{
    DelayLine line;
    line.setMaximumDelayInSamples (maximum);
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns the
    // line.
    EXPECT_TRUE (line.prepare (channels));
    // Set before the maximum, a delay of 3 would be cut to the default maximum of 2.
    line.setDelay (delay);
    return line;
}
} // namespace

TEST (NextPowerOfTwo, RoundsUpToAPowerOfTwoUpTo2To30)
{
    struct Case { std::size_t n, power; };
    for (const auto& c : { Case { 0, 1 }, Case { 1, 1 }, Case { 2, 2 }, Case { 3, 4 }, Case { 4, 4 }, Case { 5, 8 },
                           Case { 64, 64 }, Case { 65, 128 }, Case { (1u << 30) - 1, 1u << 30 }, Case { 1u << 30, 1u << 30 } })
        EXPECT_EQ (core::dsp::nextPowerOfTwo (c.n), c.power) << c.n;
    EXPECT_THROW ((void) core::dsp::nextPowerOfTwo ((std::size_t { 1 } << 30) + 1), std::bad_alloc);
}

TEST (DspRingBuffer, LengthIsAPowerOfTwoWithItsMaskAndStartsSilent)
{
    core::dsp::DspRingBuffer ring;
    ring.setSize (2, 100);
    EXPECT_EQ (ring.getLength(), 128u);
    EXPECT_EQ (ring.getMask(), 127u);
    EXPECT_EQ (ring.getNumChannels(), 2);
    // Marks the last slot of the last channel. The next setSize asks for 128, the length the ring
    // already has, so the mark disappears only if sizing clears the ring even when its length
    // stays the same.
    ring.getWritePointer (1)[127] = 3.0f;
    ring.setSize (2, 128);
    EXPECT_EQ (ring.getReadPointer (1)[127], 0.0f);
}

TEST (DelayLine, MaximumDelaySizesTheRing)
{
    struct Case { int n, maximum; std::size_t ring; };
    // 56 still fits a ring of 64 while 57 needs 128, so the ring keeps at least eight samples
    // beyond the maximum delay.
    for (const auto& c : { Case { 0, 2, 64 }, Case { 1, 2, 64 }, Case { 56, 56, 64 }, Case { 57, 57, 128 },
                           Case { 2048, 2048, 4096 } })
    {
        const auto line = makeLine (c.n, 2, 0.0f);
        EXPECT_EQ (line.getMaximumDelay(), c.maximum) << c.n;
        EXPECT_EQ (line.getRingLength(), c.ring) << c.n;
    }
    DelayLine line;
    EXPECT_THROW (line.setMaximumDelayInSamples (-1), std::bad_alloc);
    EXPECT_THROW (line.setMaximumDelayInSamples (1 << 30), std::bad_alloc);
    EXPECT_EQ (line.getMaximumDelay(), 2);
}

TEST (DelayLine, DelayIsClampedToTheMaximum)
{
    struct Case { float requested, delay; std::size_t whole; float fraction; };
    // The requested maximum of 0 becomes 2, which is why 5 and infinity both end at 2. A delay
    // that is not a number becomes 0.
    for (const auto& c : { Case { 5.0f, 2.0f, 2, 0.0f }, Case { -1.0f, 0.0f, 0, 0.0f }, Case { 1.5f, 1.5f, 1, 0.5f },
                           Case { std::nanf (""), 0.0f, 0, 0.0f }, Case { std::numeric_limits<float>::infinity(), 2.0f, 2, 0.0f } })
    {
        auto line = makeLine (0, 1, c.requested);
        EXPECT_EQ (line.getDelay(), c.delay) << c.requested;
        EXPECT_EQ (line.getDelayInteger(), c.whole) << c.requested;
        EXPECT_EQ (line.getDelayFraction(), c.fraction) << c.requested;
    }
}

TEST (DelayLine, ImpulseComesOutAfterTheDelayWhateverTheBlockSizes)
{
    // The patterns include blocks shorter than the delay of 3, equal to it, and longer than the
    // whole input of 12 samples.
    for (const std::vector<int>& blocks : { std::vector<int> { 1 }, { 2 }, { 1, 2 }, { 3 }, { 64 } })
    {
        auto line = makeLine (8, 1, 3.0f);
        std::vector<float> in (12, 0.0f);
        in[0] = 1.0f;
        const auto out = run (line, 0, in, blocks, false);
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ (out[i], i == 3 ? 1.0f : 0.0f) << "blocks of " << blocks[0] << ", sample " << i;
    }
}

TEST (DelayLine, MatchesTheDirectDelayForLongAndShortBlocksInAndOutOfPlace)
{
    const auto in = noise (5000, 7);
    struct Case { int maximum; float delay; std::vector<int> blocks; };
    const Case cases[] = {
        { 8, 0.0f, { 64 } },          // D = 0 passes through
        { 8, 3.0f, { 1000 } },        // blocks far longer than the 64-sample ring
        { 56, 56.0f, { 300, 7, 1 } }, // delay close to the ring length
        { 57, 57.0f, { 128, 129 } },
        { 2048, 1500.0f, { 4096, 17 } },
        { 100, 40.7f, { 33 } },       // the fraction is not applied
    };
    for (const auto& c : cases)
    {
        for (const bool inPlace : { false, true })
        {
            auto line = makeLine (c.maximum, 2, c.delay);
            // The cast drops the fraction, so 40.7 is compared with a delay of 40 samples.
            const auto expected = delayed (in, static_cast<std::size_t> (c.delay));
            // Uses the second of two channels, so a mix-up of channel storage would show.
            EXPECT_EQ (run (line, 1, in, c.blocks, inPlace), expected) << "delay " << c.delay << (inPlace ? " in place" : "");
        }
    }
}

TEST (DelayLine, ChangingTheDelayBetweenBlocksKeepsTheHistory)
{
    const auto in = noise (400, 11);
    auto line = makeLine (16, 1, 10.0f);
    std::vector<float> out (in.size());
    line.process (0, in.data(), out.data(), 200);
    line.setDelay (4.0f);
    line.process (0, in.data() + 200, out.data() + 200, 200);
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        // From sample 200 on the delay is 4: out[200] is in[196], which was written during the
        // first call.
        const std::size_t d = i < 200 ? 10 : 4;
        EXPECT_EQ (out[i], i >= d ? in[i - d] : 0.0f) << i;
    }
}

TEST (DelayLine, ARefusedPrepareChangesNothingAndUnpreparedChannelsPassThrough)
{
    DelayLine line;
    line.setMaximumDelayInSamples (8);
    EXPECT_FALSE (line.prepare (0));
    EXPECT_EQ (line.getNumChannels(), 0);
    line.setDelay (3.0f);
    const auto in = noise (50, 3);
    // Filled with 9 so that a call that writes nothing cannot pass for a copy of the input.
    std::vector<float> out (in.size(), 9.0f);
    line.process (0, in.data(), out.data(), 50);
    EXPECT_EQ (out, in);

    ASSERT_TRUE (line.prepare (1));
    EXPECT_FALSE (line.prepare (-2));
    EXPECT_EQ (line.getNumChannels(), 1);
    // Three silent samples come first: the earlier pass-through left nothing in the history, and
    // the delay of 3 set before preparing still holds.
    line.process (0, in.data(), out.data(), 50);
    EXPECT_EQ (out, delayed (in, 3));
    line.process (1, in.data(), out.data(), 50);
    EXPECT_EQ (out, in);
}

TEST (DelayLine, SizingCallsClearTheHistory)
{
    auto line = makeLine (8, 1, 2.0f);
    std::vector<float> ones (8, 1.0f), out (8);
    line.process (0, ones.data(), out.data(), 8);
    // Preparing again with the same channel count must still clear; otherwise the first two
    // outputs would be the ones left from the previous call.
    line.prepare (1);
    line.process (0, ones.data(), out.data(), 8);
    EXPECT_EQ (out[0], 0.0f);
    EXPECT_EQ (out[1], 0.0f);
    EXPECT_EQ (out[2], 1.0f);
    line.setMaximumDelayInSamples (8);
    line.setDelay (2.0f);
    line.process (0, ones.data(), out.data(), 8);
    EXPECT_EQ (out[1], 0.0f);
}

} // namespace delay_line_test
