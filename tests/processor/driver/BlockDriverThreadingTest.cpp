// The driver on a real audio thread while the chain-preparation thread builds, publishes and
// retires chains: two preparations in a row, then slots replaced while the audio thread reads
// them and a factor change asked for meanwhile; with the tests' chains and with the product's own.
// Run under ThreadSanitizer in CI.

#include "tests/processor/ProcessorTestSupport.h"
#include "tests/processor/ProductChainsSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace block_driver_threading_test
{

namespace
{
using t2test::makeProcessor;
using t2test::TestChainFactory;

/** Two preparations in a row, then a third whose background builds the factory holds at its
    gate while a real audio thread runs the driver in blocks of 128; meanwhile the normal factor
    changes to `newFactor`, then the builds are let go and the audio thread runs 200 more blocks
    on the new chains. `waitForAll` waits until every slot is built; `patience` bounds each wait
    (the product's chains build slowly under the sanitizers). Expects the output finite and the
    new factor in use. */
template <typename Factory>
void replaceSlotsWhileTheAudioThreadRuns (Tessel2::Processor& processor, Factory& factory, bool (*waitForAll) (const Tessel2::Processor&),
                                          int newFactor, std::chrono::seconds patience)
{
    processor.prepareToPlay (48000.0, 256);
    processor.prepareToPlay (44100.0, 128); // while the first generation may still be building
    ASSERT_TRUE (waitForAll (processor));
    EXPECT_EQ (processor.getChainsReadyGeneration(), 2u);

    factory.holdBackground = true;
    processor.prepareToPlay (44100.0, 128);
    processor.editorMeteringActive = true;

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true };
    std::thread audio ([&] {
        std::vector<float> left (128), right (128);
        double phase = 0.0;
        while (! stop.load())
        {
            for (std::size_t i = 0; i < left.size(); ++i, phase += 0.03)
                left[i] = right[i] = static_cast<float> (0.5 * std::sin (phase));
            t2test::runThrough (processor, left.data(), right.data(), 128, 128);
            for (const float y : left)
                if (! std::isfinite (y))
                    finite = false;
            ++blocks;
        }
    });
    const auto finish = [&] {
        stop = true;
        audio.join();
    };

    if (! factory.backgroundBuildWaiting.waitOpen (patience) || ! t2test::waitUntil ([&] { return blocks.load() > 20; }, patience))
    {
        factory.releaseBackground.open();
        finish();
        FAIL() << "the held build or the audio thread did not start";
    }
    // A factor change while the slots are being replaced: the audio thread keeps the chain in
    // use until all are ready, then switches.
    processor.getProductState().gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (newFactor));
    factory.releaseBackground.open();
    const bool allBuilt = waitForAll (processor);
    const int seen = blocks.load();
    const bool ranOn = allBuilt && t2test::waitUntil ([&] { return blocks.load() > seen + 200; }, patience);
    finish();

    EXPECT_TRUE (allBuilt);
    EXPECT_TRUE (ranOn);
    EXPECT_TRUE (finite.load());
    EXPECT_EQ (processor.getNormalCrossfader().current, newFactor);
}

TEST (BlockDriverThreading, SlotsReplacedWhileTheAudioThreadRunsTheDriver)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    replaceSlotsWhileTheAudioThreadRuns (*processor, *factory, &t2test::waitForAllChains, 2, std::chrono::seconds (5));
    // The replaced chains are released by the preparation thread once no reader holds them.
    EXPECT_TRUE (t2test::waitUntil ([&] { return factory->live.load() == 6; }));
    processor->releaseResources();
}
TEST (BlockDriverThreading, ProductChainsRebuiltWhileTheAudioThreadRunsTheDriver)
{
    auto factory = std::make_shared<t2test::HeldProductFactory>();
    auto processor = t2test::makeProductProcessor (factory);
    replaceSlotsWhileTheAudioThreadRuns (*processor, *factory, &t2test::waitForAllProductChains, 0, std::chrono::seconds (120));
    EXPECT_TRUE (t2test::waitUntil ([&] { return factory->alive() == 6; }, std::chrono::seconds (60)));
    processor->releaseResources();
}
} // namespace

} // namespace block_driver_threading_test
