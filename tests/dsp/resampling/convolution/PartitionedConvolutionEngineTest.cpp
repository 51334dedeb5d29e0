/*
 * Checks PartitionedConvolutionEngine against a brute-force convolution and against the sizes it
 * should derive from a block request. prepare() fixes the response range, block size and channel
 * count; process() then takes chunks of varying length, here in place, and gives the result either
 * at once or, in delayed mode, exactly one block later. The remaining tests cover silence from an
 * empty response, reset(), refused arguments and freedom from allocation.
 */
#include "dsp/resampling/convolution/PartitionedConvolutionEngine.h"

#include "tests/dsp/resampling/convolution/ConvolutionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace partitioned_convolution_engine_test
{

using namespace t2test::convolution;

namespace
{
// Runs `input` through the engine in chunks of `chunk` samples, in place.
Signal runInChunks (PartitionedConvolutionEngine& engine, const Signal& input, int chunk, bool delayed)
{
    auto buffer = makeBuffer ({ input });
    for (int offset = 0; offset < buffer.getNumSamples(); offset += chunk)
    {
        // The same range serves as input and output, so the engine must read each sample before
        // overwriting it.
        const auto part = buffer.getSubRange (offset, std::min (chunk, buffer.getNumSamples() - offset));
        engine.process (part, part, delayed);
    }
    return channelOf (buffer, 0);
}

// Shifts the reference later, with zeros in front, and keeps its length, so the end drops off: {
// 1, 2, 3 } by 1 gives { 0, 1, 2 }. Expects a count that is not negative.
std::vector<double> delayedBy (const std::vector<double>& y, int samples)
{
    std::vector<double> shifted (y.size(), 0.0);
    for (std::size_t t = static_cast<std::size_t> (samples); t < y.size(); ++t)
        shifted[t] = y[t - static_cast<std::size_t> (samples)];
    return shifted;
}
} // namespace

TEST (PartitionedConvolutionEngine, SizesFollowTheBlockRequest)
{
    struct Case
    {
        // The first two go into prepare(); the other three are the sizes expected from it.
        int requested, irLength, block, fft, partitions;
    };
    // The block is the request rounded up to a power of two, at least 32: 1 gives 32 and 100 gives
    // 128. A partition holds fft - block samples, and the count is rounded up: 512 / 96 needs 6
    // partitions, 385 / 384 needs 2.
    const Case cases[] = {
        { 1, 512, 32, 128, 6 },     // 96-sample partitions
        { 64, 512, 64, 256, 3 },    // 192-sample partitions
        { 100, 385, 128, 512, 2 },  // 384-sample partitions, one sample over
        { 256, 512, 256, 512, 2 },  // N = 2B from 256 on
        { 512, 1, 512, 1024, 1 },
        { 512, 0, 512, 1024, 1 },   // an empty response still has one (silent) partition
        { 4096, 10000, 4096, 8192, 3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.requested) + " / " + std::to_string (c.irLength));
        // The buffer keeps at least one sample; the empty case is expressed only by the length
        // handed to prepare().
        const auto ir = makeBuffer ({ Signal (static_cast<std::size_t> (std::max (c.irLength, 1)), 0.5f) });
        PartitionedConvolutionEngine engine;
        engine.prepare (ir, 0, c.irLength, c.requested, 1);
        EXPECT_EQ (engine.getBlockSize(), c.block);
        EXPECT_EQ (engine.getFftSize(), c.fft);
        EXPECT_EQ (engine.getNumPartitions(), c.partitions);
    }
}

// The whole arithmetic against a brute-force convolution: block sizes on both sides of the
// N = 4B / 2B switch, responses shorter than, exactly and just over one partition and several
// partitions long, chunks of 1, 7, one block and 4096 samples, both modes.
TEST (PartitionedConvolutionEngine, MatchesDirectConvolution)
{
    for (const int requested : { 32, 64, 128, 256, 512 })
    {
        // Prepared only to learn the block and partition size of this request, from which the
        // response lengths below are built.
        PartitionedConvolutionEngine probe;
        probe.prepare (makeBuffer ({ Signal (1, 1.0f) }), 0, 1, requested, 1);
        const int b = probe.getBlockSize();
        const int p = probe.getPartitionSize();
        // For a request of 32 the partition is 96 samples, so the lengths are 1, 95, 96, 97 and
        // 387, taking 1, 1, 1, 2 and 5 partitions.
        for (const int irLength : { 1, p - 1, p, p + 1, 4 * p + 3 })
        {
            const auto h = decayingResponse (irLength, static_cast<unsigned> (irLength + requested));
            const auto ir = makeBuffer ({ h });
            // Longer than the response by at least 1000 samples, so its whole length takes part in
            // the output. At a request of 32 the longest input is 387 + 288 + 1000 = 1675 samples,
            // which a chunk of 4096 passes in a single call.
            const auto x = randomSignal (irLength + 3 * p + 1000, 7u);
            const auto reference = directConvolution (x, h);
            for (const int chunk : { 1, 7, b, 4096 })
                for (const bool delayed : { false, true })
                {
                    SCOPED_TRACE ("block " + std::to_string (b) + ", response " + std::to_string (irLength) + ", chunk "
                                  + std::to_string (chunk) + (delayed ? ", delayed" : ", immediate"));
                    // A new engine for each combination, so no history carries over from the last
                    // one.
                    PartitionedConvolutionEngine engine;
                    engine.prepare (ir, 0, irLength, requested, 1);
                    const auto y = runInChunks (engine, x, chunk, delayed);
                    // Delayed mode is held to the same values, just b samples later.
                    EXPECT_LT (relativeError (y, delayed ? delayedBy (reference, b) : reference), 1e-5);
                }
        }
    }
}

TEST (PartitionedConvolutionEngine, UnitResponseGivesInputNowOrExactlyOneBlockLater)
{
    const auto x = randomSignal (3000, 3u);
    for (const bool delayed : { false, true })
    {
        PartitionedConvolutionEngine engine;
        engine.prepare (makeBuffer ({ Signal (1, 1.0f) }), 0, 1, 128, 1);
        // 50 does not divide 128, so block borders fall inside chunks: the first one comes 28
        // samples into the third chunk.
        const auto y = runInChunks (engine, x, 50, delayed);
        const int latency = delayed ? 128 : 0;
        // Before the first block is complete, delayed mode must give exact zeros.
        for (int t = 0; t < latency; ++t)
            ASSERT_EQ (y[static_cast<std::size_t> (t)], 0.0f) << t;
        for (std::size_t t = static_cast<std::size_t> (latency); t < x.size(); ++t)
            ASSERT_NEAR (y[t], x[t - static_cast<std::size_t> (latency)], 1e-6) << t;
    }
}

TEST (PartitionedConvolutionEngine, ResponseRangeAndChannelMapping)
{
    // A two-channel engine: a mono response applies to both channels; with two response channels
    // each engine channel takes its own. The range [irStart, irStart + irLength) is what counts.
    const auto h0 = decayingResponse (700, 1u);
    const auto h1 = decayingResponse (700, 2u);
    const auto x0 = randomSignal (2500, 3u);
    const auto x1 = randomSignal (2500, 4u);
    // The range covers samples 150 to 549 of 700, so response samples lie on both sides of it;
    // using any of them would spoil the comparison with the slice.
    const int start = 150;
    const int length = 400;
    auto slice = [&] (const Signal& h) { return Signal (h.begin() + start, h.begin() + start + length); };

    for (const bool stereoResponse : { false, true })
    {
        SCOPED_TRACE (stereoResponse ? "stereo response" : "mono response");
        const auto ir = stereoResponse ? makeBuffer ({ h0, h1 }) : makeBuffer ({ h0 });
        PartitionedConvolutionEngine engine;
        engine.prepare (ir, start, length, 64, 2);
        auto buffer = makeBuffer ({ x0, x1 });
        // Both channels go through in one call of 2500 samples, many blocks of 64 at once.
        engine.process (buffer, buffer, false);
        EXPECT_LT (relativeError (channelOf (buffer, 0), directConvolution (x0, slice (h0))), 1e-5);
        EXPECT_LT (relativeError (channelOf (buffer, 1), directConvolution (x1, slice (stereoResponse ? h1 : h0))), 1e-5);
    }
}

TEST (PartitionedConvolutionEngine, EmptyResponseIsSilentAndResetForgetsHistory)
{
    PartitionedConvolutionEngine silent;
    // The buffer holds ones but the length is 0, so silence shows that the length decides and not
    // the buffer's content.
    silent.prepare (makeBuffer ({ Signal (4, 1.0f) }), 0, 0, 64, 1);
    const auto quiet = runInChunks (silent, randomSignal (1000, 5u), 33, false);
    for (const float y : quiet)
        ASSERT_EQ (y, 0.0f);

    const auto h = decayingResponse (900, 6u);
    for (const bool delayed : { false, true })
    {
        PartitionedConvolutionEngine engine;
        // 900 samples in partitions of 192 take 5 partitions, so there is history in several of
        // them to forget.
        engine.prepare (makeBuffer ({ h }), 0, 900, 64, 1);
        (void) runInChunks (engine, randomSignal (1234, 7u), 100, delayed); // leaves history and a part block
        // 1234 samples are 19 blocks of 64 and 18 more, so the reset comes in the middle of a
        // block.
        engine.reset();
        const auto x = randomSignal (2000, 8u);
        PartitionedConvolutionEngine fresh;
        fresh.prepare (makeBuffer ({ h }), 0, 900, 64, 1);
        // Reset keeps the ring position, so compare with a fresh engine only by the output.
        const auto afterReset = runInChunks (engine, x, 100, delayed);
        const auto expected = runInChunks (fresh, x, 100, delayed);
        for (std::size_t t = 0; t < x.size(); ++t)
            ASSERT_NEAR (afterReset[t], expected[t], 1e-5) << t;
    }
}

TEST (PartitionedConvolutionEngine, RejectsImpossibleSizes)
{
    const auto ir = makeBuffer ({ Signal (10, 1.0f) });
    struct Case
    {
        int start, length, block, channels;
        std::string message;
    };
    // Each row breaks one rule: a block request one above 2^25, no channels, a range ending at 11
    // in a response of 10, and a negative start whose end would still fit.
    const Case cases[] = {
        { 0, 10, (1 << 25) + 1, 1, "Convolution size out of range" },
        { 0, 10, 64, 0, "Invalid convolution channel count" },
        { 5, 6, 64, 1, "Convolution IR range outside the response" },
        { -1, 2, 64, 1, "Convolution IR range outside the response" },
    };
    for (const auto& c : cases)
    {
        PartitionedConvolutionEngine engine;
        try
        {
            engine.prepare (ir, c.start, c.length, c.block, c.channels);
            // Reached only if prepare() returns. An exception of another type passes the handler
            // below and fails the test as well.
            ADD_FAILURE() << "no exception for " << c.message;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ (std::string (e.what()), c.message);
        }
    }
}

TEST (PartitionedConvolutionEngine, ProcessingAndResetAllocateNothing)
{
    PartitionedConvolutionEngine immediate;
    PartitionedConvolutionEngine delayed;
    const auto ir = makeBuffer ({ decayingResponse (3000, 9u), decayingResponse (3000, 10u) });
    // The two requests lie on either side of the switch between N = 4B and N = 2B, so both layouts
    // are covered, one in each mode.
    immediate.prepare (ir, 0, 3000, 64, 2);
    delayed.prepare (ir, 0, 3000, 512, 2);
    auto buffer = makeBuffer ({ randomSignal (5000, 11u), randomSignal (5000, 12u) });

    t2test::AllocationCounter counter;
    // The chunks add up to 772 samples, enough to complete a block of 512 in the delayed engine
    // too. The sample values do not matter here, so both engines overwrite the same range.
    for (const int chunk : { 1, 7, 64, 700 })
    {
        const auto part = buffer.getSubRange (0, chunk);
        immediate.process (part, part, false);
        delayed.process (part, part, true);
    }
    immediate.reset();
    delayed.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace partitioned_convolution_engine_test
