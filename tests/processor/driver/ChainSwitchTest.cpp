// Factor switches through the whole driver: a sine runs through chains of different latency and
// gain while the oversampling factor changes, and the output never steps from one sample to the
// next by more than the sine's own largest step plus 1/1200 of full scale (one 25 ms ramp step
// at 48 kHz), also when a new factor is asked for in the middle of a crossfade.

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace chain_switch_test
{

namespace
{
using t2test::makeProcessor;
using t2test::TestChainFactory;
using Tessel2::StageTransition;

constexpr double rate = 48000.0;
constexpr int hostBlock = 64;

std::size_t slot (int factor)
{
    return static_cast<std::size_t> (Tessel2::chainSlotIndex (Tessel2::normalEngineKind, factor));
}

struct SwitchRun
{
    std::vector<float> input, output;
    int crossfadeBlocks = 0;
    int fadeBlocks = 0;
};

/** Runs `seconds` of a 440 Hz sine at half scale in 64-sample host blocks; `onBlock` (block index)
    may change the factor before the block runs. */
SwitchRun runSine (Tessel2::Processor& processor, double seconds, const std::function<void (int)>& onBlock)
{
    SwitchRun run;
    const auto length = static_cast<std::size_t> (seconds * rate);
    run.input.resize (length);
    for (std::size_t i = 0; i < length; ++i)
        run.input[i] = static_cast<float> (0.5 * std::sin (2.0 * M_PI * 440.0 * static_cast<double> (i) / rate));
    run.output = run.input;
    std::vector<float> right = run.input;
    for (std::size_t start = 0, block = 0; start + hostBlock <= length; start += hostBlock, ++block)
    {
        onBlock (static_cast<int> (block));
        t2test::runThrough (processor, run.output.data() + start, right.data() + start, hostBlock, hostBlock);
        const auto state = processor.getNormalCrossfader().state;
        run.crossfadeBlocks += state == StageTransition::crossfading ? 1 : 0;
        run.fadeBlocks += state == StageTransition::fadingOut || state == StageTransition::fadingIn ? 1 : 0;
    }
    return run;
}

float largestStep (const std::vector<float>& x)
{
    float step = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i)
        step = std::max (step, std::abs (x[i] - x[i - 1]));
    return step;
}

std::unique_ptr<Tessel2::Processor> preparedProcessor (const std::shared_ptr<TestChainFactory>& factory)
{
    auto processor = makeProcessor (factory);
    t2test::selectEngineAndFactors (*processor, false, 0, 1);
    processor->prepareToPlay (rate, hostBlock);
    EXPECT_TRUE (t2test::waitForAllChains (*processor));
    return processor;
}

TEST (ChainSwitch, ASineThroughChainsOfDifferentLatencyNeverClicks)
{
    auto factory = std::make_shared<TestChainFactory>();
    factory->latencies[slot (1)] = 101;
    factory->latencies[slot (2)] = 30;
    factory->gains[slot (2)] = 0.7f;
    auto processor = preparedProcessor (factory);
    auto* first = t2test::testChain (*processor, 1, 1);
    ASSERT_NE (first, nullptr);
    int resetsBefore = 0;

    const auto run = runSine (*processor, 0.5, [&] (int block) {
        if (block == 20)
            t2test::selectEngineAndFactors (*processor, false, 0, 2);
        if (block == 200)
        {
            // Back to the first chain, which sat idle since the switch: it starts clean.
            resetsBefore = first->resets;
            t2test::selectEngineAndFactors (*processor, false, 0, 1);
        }
    });
    EXPECT_EQ (processor->getNormalCrossfader().current, 1);
    EXPECT_EQ (first->resets - resetsBefore, 1);
    // Both switches faded out and in (2 x 2400 samples), no crossfade between unaligned chains.
    EXPECT_EQ (run.crossfadeBlocks, 0);
    EXPECT_GE (run.fadeBlocks, 2 * 2400 / hostBlock - 2);
    EXPECT_LE (largestStep (run.output), largestStep (run.input) + 1.0f / 1200.0f);
    EXPECT_EQ (processor->latencyReporter.latency.load(), 101 + 64);
    processor->releaseResources();
}

TEST (ChainSwitch, ARequestDuringTheCrossfadeLetsItFinishBeforeSwitchingOn)
{
    // Factors 1 and 2 have the same latency (crossfade); factor 0 has another (fades).
    for (const int redirect : { 0, 1 })
    {
        SCOPED_TRACE (redirect);
        auto factory = std::make_shared<TestChainFactory>();
        factory->latencies[slot (0)] = 20;
        factory->latencies[slot (1)] = 101;
        factory->latencies[slot (2)] = 101;
        factory->gains[slot (0)] = 0.8f;
        factory->gains[slot (2)] = 0.5f;
        auto processor = preparedProcessor (factory);

        int crossfadeSeen = 0;
        bool redirected = false;
        const auto run = runSine (*processor, 0.5, [&] (int block) {
            if (block == 10)
                t2test::selectEngineAndFactors (*processor, false, 0, 2);
            if (processor->getNormalCrossfader().state == StageTransition::crossfading && ++crossfadeSeen == 8 && ! redirected)
            {
                redirected = true;
                t2test::selectEngineAndFactors (*processor, false, 0, redirect);
            }
        });
        ASSERT_TRUE (redirected);
        // The crossfade ran its full 1200 samples, then the record went on to the new request.
        EXPECT_GE (run.crossfadeBlocks * hostBlock, 1200 - hostBlock);
        EXPECT_EQ (processor->getNormalCrossfader().current, redirect);
        EXPECT_FALSE (processor->getNormalCrossfader().isTransitioning());
        EXPECT_LE (largestStep (run.output), largestStep (run.input) + 1.0f / 1200.0f);
        processor->releaseResources();
    }
}
} // namespace

} // namespace chain_switch_test
