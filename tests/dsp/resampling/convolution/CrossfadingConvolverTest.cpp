/*
 * Exercises the convolver that splits a response into a zero-latency head and an optional tail,
 * and fades between responses. A response set with true plays at once, while one set with false
 * waits as pending until a process call takes it. When the fade ends, the old engine is kept as
 * retired, and a new pending response is not taken until that one has been released. Most fade
 * tests feed a constant 1.0 through one-tap responses, so each output sample directly shows the
 * gain in force.
 */
#include "dsp/resampling/convolution/CrossfadingConvolver.h"

#include "tests/dsp/resampling/convolution/ConvolutionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace crossfading_convolver_test
{

using namespace t2test::convolution;

namespace
{
// Processes the signal in place, with a shorter last chunk if needed. Each sub-range refers to the
// buffer's own samples, so the results can be read from the whole buffer afterwards.
Signal runInChunks (CrossfadingConvolver& convolver, const Signal& input, int chunk)
{
    auto buffer = makeBuffer ({ input });
    for (int offset = 0; offset < buffer.getNumSamples(); offset += chunk)
    {
        const auto part = buffer.getSubRange (offset, std::min (chunk, buffer.getNumSamples() - offset));
        convolver.process (part, part);
    }
    return channelOf (buffer, 0);
}

core::dsp::DspBuffer scaledImpulse (float gain)
{
    return makeBuffer ({ Signal (1, gain) });
}
} // namespace

TEST (CrossfadingConvolver, HeadAndTailEnginesFollowTheLargestBlock)
{
    struct Case
    {
        // A partition holds headFft - headBlock samples. For a block of 64 that is 256 - 64 = 192,
        // and three are needed to cover 512; for a block of 256 it is 256, so 300 samples need
        // two.
        int maxBlock, irLength, headBlock, headFft, headPartitions;
        bool hasTail;
    };
    const Case cases[] = {
        { 64, 512, 64, 256, 3, false },   // 192-sample partitions cover the 512-sample head
        { 64, 513, 64, 256, 3, true },    // one sample for the tail
        { 4096, 512, 256, 512, 2, false },
        { 4096, 300, 256, 512, 2, false },
        { 1584, 48000, 256, 512, 2, true },
        { 20, 40, 32, 128, 1, false },    // the head block never drops below 32
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.maxBlock) + " / " + std::to_string (c.irLength));
        // The last argument is the head size: up to 512 response samples stay in the head, and the
        // rest goes to the tail.
        CrossfadingConvolver convolver (48000.0, c.maxBlock, 1, 512);
        convolver.setImpulseResponse (makeBuffer ({ Signal (static_cast<std::size_t> (c.irLength), 0.1f) }), true);
        const auto* current = convolver.getCurrent();
        ASSERT_NE (current, nullptr);
        EXPECT_EQ (current->getIrLength(), static_cast<unsigned> (c.irLength));
        EXPECT_EQ (current->getHead().getBlockSize(), c.headBlock);
        EXPECT_EQ (current->getHead().getFftSize(), c.headFft);
        EXPECT_EQ (current->getHead().getNumPartitions(), c.headPartitions);
        ASSERT_EQ (current->getTail() != nullptr, c.hasTail);
        if (c.hasTail)
        {
            EXPECT_EQ (current->getTail()->getBlockSize(), 512);
            EXPECT_EQ (current->getTail()->getFftSize(), 1024);
        }
    }
}

// Zero latency with the whole response: head and tail add up to the direct convolution for
// responses within the head, one sample over it and far longer, with chunks of one sample, seven,
// the largest block and 4096 (which the convolver splits).
TEST (CrossfadingConvolver, MatchesDirectConvolutionWithoutLatency)
{
    for (const int maxBlock : { 64, 512, 4096 })
        for (const int irLength : { 1, 100, 512, 513, 3000 })
        {
            const auto h = decayingResponse (irLength, static_cast<unsigned> (irLength + maxBlock));
            // The input runs 5000 samples past the response length, so the full response is in use
            // for a long stretch.
            const auto x = randomSignal (irLength + 5000, 13u);
            const auto reference = directConvolution (x, h);
            // Chunks smaller than the engine's blocks, and not dividing them evenly, check that
            // partly filled blocks give correct output without delay.
            for (const int chunk : { 1, 7, maxBlock, 4096 })
            {
                SCOPED_TRACE ("maxBlock " + std::to_string (maxBlock) + ", response " + std::to_string (irLength)
                              + ", chunk " + std::to_string (chunk));
                CrossfadingConvolver convolver (48000.0, maxBlock, 1, 512);
                convolver.setImpulseResponse (makeBuffer ({ h }), true);
                EXPECT_LT (relativeError (runInChunks (convolver, x, std::min (chunk, 4096)), reference), 1e-5);
            }
        }
}

TEST (CrossfadingConvolver, TheLastResponseSampleArrivesAfterExactlyItsOffset)
{
    // 513 samples: the head holds 0..511, the tail only sample 512.
    Signal h (513, 0.0f);
    h[0] = 1.0f;
    h[512] = 0.5f;
    CrossfadingConvolver convolver (48000.0, 64, 1, 512);
    convolver.setImpulseResponse (makeBuffer ({ h }), true);
    Signal impulse (1500, 0.0f);
    // Placed at sample 10, the impulse should give 1.0 at 10 and 0.5 at 10 + 512 = 522. A tail
    // that is one sample early or late fails at both neighbours.
    impulse[10] = 1.0f;
    // Chunks of 37 line up with neither the 64-sample nor the 512-sample blocks, so block
    // boundaries fall inside calls.
    const auto y = runInChunks (convolver, impulse, 37);
    for (std::size_t t = 0; t < y.size(); ++t)
    {
        const float expected = t == 10 ? 1.0f : (t == 522 ? 0.5f : 0.0f);
        ASSERT_NEAR (y[t], expected, 1e-6) << t;
    }
}

// 50 ms at 48 kHz is 2400 samples; gain[j] = min(j + 1, 2400) / 2400 whatever the call sizes.
TEST (CrossfadingConvolver, CrossfadeFollowsTheLinearRampAcrossCalls)
{
    const int fadeLength = 2400;
    for (const int chunk : { 1, 100, 1000, 2400, 3000 })
    {
        SCOPED_TRACE ("chunk " + std::to_string (chunk));
        CrossfadingConvolver convolver (48000.0, 512, 1, 512);
        ASSERT_EQ (convolver.getFadeLength(), fadeLength);
        convolver.setImpulseResponse (scaledImpulse (1.0f), true);
        // Queued, not applied: the fade starts with the first processed sample. Since the gains
        // are 1 and 2, the output is 1 + ramp, for example 1.5 at t = 1199 and 2.0 from t = 2399
        // on.
        convolver.setImpulseResponse (scaledImpulse (2.0f), false);
        const auto y = runInChunks (convolver, Signal (6000, 1.0f), chunk);
        for (int t = 0; t < 6000; ++t)
        {
            const float ramp = static_cast<float> (std::min (t + 1, fadeLength)) / static_cast<float> (fadeLength);
            ASSERT_NEAR (y[static_cast<std::size_t> (t)], 1.0f + ramp, 2e-6) << t;
        }
        EXPECT_FALSE (convolver.isCrossfading());
        // The old engine is handed over for release elsewhere, because process itself must not
        // free memory.
        EXPECT_TRUE (convolver.hasRetired());
    }
}

TEST (CrossfadingConvolver, OnlyTheNewestQueuedResponseIsTaken)
{
    CrossfadingConvolver convolver (48000.0, 256, 1, 512);
    convolver.setImpulseResponse (scaledImpulse (1.0f), true);
    convolver.setImpulseResponse (scaledImpulse (3.0f), false);
    // Replaces the pending 3x response before any processing has taken it.
    convolver.setImpulseResponse (scaledImpulse (2.0f), false);
    const auto y = runInChunks (convolver, Signal (5000, 1.0f), 256);
    for (float v : y)
        ASSERT_LE (v, 2.0f + 1e-5f); // the 3x response would have shown above 2
    EXPECT_NEAR (y.back(), 2.0f, 1e-5);
}

TEST (CrossfadingConvolver, PendingWaitsUntilTheLoaderFreedTheRetiredConvolver)
{
    CrossfadingConvolver convolver (1000.0, 16, 1, 512); // a 50-sample crossfade
    convolver.setImpulseResponse (scaledImpulse (1.0f), true);
    convolver.setImpulseResponse (scaledImpulse (2.0f), false);
    (void) runInChunks (convolver, Signal (10, 1.0f), 10); // the crossfade to 2 starts
    convolver.setImpulseResponse (scaledImpulse (3.0f), false); // queued meanwhile
    (void) runInChunks (convolver, Signal (60, 1.0f), 16);      // the crossfade ends: 1 retires
    ASSERT_TRUE (convolver.hasRetired());
    ASSERT_TRUE (convolver.hasPending());

    // A hundred samples would be enough for two complete fades, yet the output stays at 2 because
    // the retired engine has not been released.
    const auto waiting = runInChunks (convolver, Signal (100, 1.0f), 16);
    EXPECT_TRUE (convolver.hasPending());
    EXPECT_FALSE (convolver.isCrossfading());
    EXPECT_NEAR (waiting.back(), 2.0f, 1e-5);

    // Releasing the retired engine clears the way, and the very next call, here a single sample,
    // takes the pending response.
    convolver.releaseRetired(); // the loader's step
    (void) runInChunks (convolver, Signal (1, 1.0f), 1);
    EXPECT_FALSE (convolver.hasPending());
    EXPECT_TRUE (convolver.isCrossfading());
}

TEST (CrossfadingConvolver, ResetEndsACrossfadeAtOnceAndKeepsPending)
{
    CrossfadingConvolver convolver (48000.0, 256, 1, 512);
    convolver.setImpulseResponse (scaledImpulse (1.0f), true);
    convolver.setImpulseResponse (scaledImpulse (2.0f), false);
    (void) runInChunks (convolver, Signal (300, 1.0f), 100);
    ASSERT_TRUE (convolver.isCrossfading());

    // Only 300 of the 2400 fade samples have played. Reset jumps to the end of the fade, so the
    // new response sounds at full gain from the next sample and the old one is retired.
    convolver.reset();
    EXPECT_FALSE (convolver.isCrossfading());
    EXPECT_TRUE (convolver.hasRetired());
    const auto y = runInChunks (convolver, Signal (300, 1.0f), 100);
    for (float v : y)
        ASSERT_NEAR (v, 2.0f, 1e-5);

    convolver.setImpulseResponse (scaledImpulse (4.0f), false); // frees the retired one first
    EXPECT_FALSE (convolver.hasRetired());
    EXPECT_TRUE (convolver.hasPending());
    (void) runInChunks (convolver, Signal (10, 1.0f), 10);
    EXPECT_FALSE (convolver.hasPending());
    EXPECT_TRUE (convolver.isCrossfading());
}

TEST (CrossfadingConvolver, LoadingErrorsLeaveEverythingAsItWas)
{
    CrossfadingConvolver unprepared;
    try
    {
        unprepared.setImpulseResponse (scaledImpulse (1.0f), true);
        ADD_FAILURE() << "loaded into an unprepared convolver";
    }
    catch (const std::logic_error& e)
    {
        // The message matters here, because std::invalid_argument is also a std::logic_error and
        // would land in the same handler.
        EXPECT_EQ (std::string (e.what()), "Prepare convolution before loading");
    }

    CrossfadingConvolver convolver (48000.0, 128, 1, 512);
    convolver.setImpulseResponse (scaledImpulse (2.0f), true);
    core::dsp::DspBuffer noChannels;
    core::dsp::DspBuffer noSamples;
    // One channel without samples, as opposed to no channels at all; both are refused with the
    // same message.
    noSamples.setSize (1, 0);
    for (const auto* bad : { &noChannels, &noSamples })
    {
        try
        {
            convolver.setImpulseResponse (*bad, false);
            ADD_FAILURE() << "accepted an empty response";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ (std::string (e.what()), "Invalid convolution IR channels or length");
        }
    }
    // An oversized head passes construction and is refused when a response is loaded.
    CrossfadingConvolver hugeHead (48000.0, 128, 1, (1 << 25) + 1);
    EXPECT_THROW (hugeHead.setImpulseResponse (scaledImpulse (1.0f), true), std::invalid_argument);

    EXPECT_FALSE (convolver.hasPending());
    // After the refused loads, the first response must still play at its gain of 2.
    const auto y = runInChunks (convolver, Signal (100, 1.0f), 100);
    EXPECT_NEAR (y[50], 2.0f, 1e-5);
}

TEST (CrossfadingConvolver, ProcessingSwapInAndCrossfadeAllocateNothing)
{
    CrossfadingConvolver convolver (48000.0, 64, 2, 512);
    // At 4000 samples the response extends past the 512-sample head, so the tail engine's work is
    // included in the allocation check.
    const auto ir = makeBuffer ({ decayingResponse (4000, 1u), decayingResponse (4000, 2u) });
    convolver.setImpulseResponse (ir, true);
    convolver.setImpulseResponse (makeBuffer ({ decayingResponse (3000, 3u) }), false);
    auto buffer = makeBuffer ({ randomSignal (64, 4u), randomSignal (64, 5u) });

    // Counting starts after all buffers and engines have been built. The 100 blocks of 64 give
    // 6400 samples, well beyond the 2400-sample fade.
    t2test::AllocationCounter counter;
    for (int block = 0; block < 100; ++block) // swap-in, the whole crossfade and its end
        convolver.process (buffer, buffer);
    convolver.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    // Freeing is counted as well: the replaced engine must still exist as retired and not be
    // destroyed during processing or reset.
    EXPECT_EQ (counter.deallocations(), 0u);
    EXPECT_TRUE (convolver.hasRetired());
}

} // namespace crossfading_convolver_test
