// The fixed-block runner: a normal chain that processes only whole blocks of B samples, fed from
// sub-blocks of any length, comes out exactly B samples late (audio and metering pair alike),
// and runs a block only once B samples have arrived. A sub-block the chain cannot run still comes
// out at the reported latency.

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace fixed_block_chain_runner_test
{

namespace
{
using t2test::makeProcessor;
using t2test::runThrough;
using t2test::TestChainFactory;

TEST (FixedBlockChainRunner, OutputIsTheChainsOutputExactlyOneBlockLate)
{
    // A chain without latency and a gain of 0.5 in 64-sample blocks, fed 100 samples at a time:
    // the first sub-block returns 64 zeros and then the chain's output for input samples 0..35.
    auto factory = std::make_shared<TestChainFactory>();
    factory->latencies[static_cast<std::size_t> (Tessel2::chainSlotIndex (1, 1))] = 0;
    factory->gains[static_cast<std::size_t> (Tessel2::chainSlotIndex (1, 1))] = 0.5f;
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 100);
    ASSERT_EQ (processor->getLatencySamples(), 64);

    std::mt19937 random (7);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    std::vector<float> left (1000), right (1000);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = uniform (random);
        right[i] = uniform (random);
    }
    const auto inLeft = left, inRight = right;
    runThrough (*processor, left.data(), right.data(), 1000, 100);

    for (std::size_t i = 0; i < left.size(); ++i)
    {
        const float expectedLeft = i < 64 ? 0.0f : 0.5f * inLeft[i - 64];
        const float expectedRight = i < 64 ? 0.0f : 0.5f * inRight[i - 64];
        ASSERT_EQ (left[i], expectedLeft) << "sample " << i;
        ASSERT_EQ (right[i], expectedRight) << "sample " << i;
    }
    // The metering pair travels through the same block: after the last sub-block it holds what
    // the chain showed for the samples just returned.
    const auto& metering = processor->getDryBuffer();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (metering.getReadPointer (0)[i], left[static_cast<std::size_t> (900 + i)]) << "sample " << i;
    processor->releaseResources();
}

TEST (FixedBlockChainRunner, RunsABlockOnlyWhenItIsFull)
{
    // 16-sample blocks at factor 0: 7 samples run nothing, 9 more complete one block.
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    t2test::selectEngineAndFactors (*processor, false, 0, 0);
    processor->prepareToPlay (48000.0, 16);
    auto* chain = t2test::testChain (*processor, 1, 0);
    ASSERT_NE (chain, nullptr);
    ASSERT_EQ (chain->fixedBlocks.blockLength, 16);

    std::vector<float> left (16), right (16);
    runThrough (*processor, left.data(), right.data(), 7, 7);
    EXPECT_EQ (chain->blocksRun, 0);
    EXPECT_EQ (chain->fixedBlocks.fillPosition, 7u);
    runThrough (*processor, left.data() + 7, right.data() + 7, 9, 9);
    EXPECT_EQ (chain->blocksRun, 1);
    EXPECT_EQ (chain->fixedBlocks.fillPosition, 0u);
    // Without the gain-reduction feed the traces are not meaningful.
    EXPECT_FALSE (chain->fixedBlocks.traceValid);
    processor->releaseResources();
}

TEST (FixedBlockChainRunner, ASubBlockCostsAsManyBlocksAsItCompletes)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 512);
    auto* chain = t2test::testChain (*processor, 1, 1);
    ASSERT_NE (chain, nullptr);
    std::vector<float> left (2048), right (2048);
    int fill = 0, blocks = 0;
    int start = 0;
    for (const int n : { 1, 63, 130, 500, 512, 3, 61 })
    {
        runThrough (*processor, left.data() + start, right.data() + start, n, n);
        start += n;
        blocks += (fill + n) / 64;
        fill = (fill + n) % 64;
        EXPECT_EQ (chain->blocksRun, blocks) << "after " << start << " samples";
    }
    processor->releaseResources();
}

/** Runs the channels through the processor's block entry in host blocks of `hostBlock` samples,
    as many channels as given; the allocations the processor made meanwhile. */
std::size_t runChannels (juce::AudioProcessor& processor, std::vector<std::vector<float>>& channels, int hostBlock)
{
    juce::MidiBuffer midi;
    const int length = static_cast<int> (channels[0].size());
    std::vector<float*> pointers (channels.size());
    const t2test::AllocationCounter counter;
    for (int start = 0; start < length; start += hostBlock)
    {
        const int n = std::min (hostBlock, length - start);
        for (std::size_t c = 0; c < channels.size(); ++c)
            pointers[c] = channels[c].data() + start;
        juce::AudioBuffer<float> buffer (pointers.data(), static_cast<int> (pointers.size()), n);
        processor.processBlock (buffer, midi);
    }
    return counter.allocations();
}

TEST (FixedBlockChainRunner, ASubBlockTheChainCannotRunStillComesOutAtTheReportedLatency)
{
    // The chain is left out, but its latency stays reported: the host compensates that delay, so
    // the input has to come out that late or the track moves against the others.
    struct Case
    {
        const char* name;
        int hostChannels;     ///< channels of the host's buffers (the processor is prepared for 2)
        int longestSubBlock;  ///< what the chains were prepared for (0: the prepared maximum)
    };
    const Case cases[] = {
        { "mono buffers after a stereo preparation", 1, 0 },
        { "sub-blocks longer than the chain was prepared for", 2, 32 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto factory = std::make_shared<TestChainFactory>();
        factory->longestSubBlock = c.longestSubBlock;
        factory->gains.fill (0.5f); // a chain that ran would show
        auto processor = makeProcessor (factory);
        processor->prepareToPlay (48000.0, 100);
        const int latency = processor->getLatencySamples();
        ASSERT_EQ (latency, 101 + 64);

        std::mt19937 random (11);
        std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
        std::vector<std::vector<float>> channels (static_cast<std::size_t> (c.hostChannels), std::vector<float> (1000));
        for (auto& channel : channels)
            for (auto& x : channel)
                x = uniform (random);
        const auto input = channels;
        EXPECT_EQ (runChannels (*processor, channels, 100), 0u);
        ASSERT_EQ (t2test::testChain (*processor, 1, 1)->blocksRun.load(), 0);

        for (std::size_t ch = 0; ch < channels.size(); ++ch)
            for (std::size_t i = 0; i < 1000; ++i)
            {
                const float expected = i < static_cast<std::size_t> (latency) ? 0.0f : input[ch][i - static_cast<std::size_t> (latency)];
                ASSERT_EQ (channels[ch][i], expected) << "channel " << ch << " sample " << i;
            }
        // The meters are shown what is heard.
        const auto& metering = processor->getDryBuffer();
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ (metering.getReadPointer (0)[i], channels[0][static_cast<std::size_t> (900 + i)]) << "sample " << i;
        processor->releaseResources();
    }
}
} // namespace

} // namespace fixed_block_chain_runner_test
