// The product's chain factory inside the processor: the normal and first-edition chains it
// builds for a request, the latency the processor reports for them, rates no host should send,
// builds that throw, and all six slots filled by one preparation.

#include "chain/NormalProcessor.h"
#include "legacy/LegacyTessel159Processor.h"
#include "tests/processor/ProductChainsSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace product_chain_factory_test
{

namespace
{
using Tessel2::ChainPrepareRequest;
using Tessel2::legacyEngineKind;
using Tessel2::normalEngineKind;
using Tessel2::NormalProcessor;
using Tessel2::legacy::LegacyTessel159Processor;

// Each new processor with the product's chains builds all six of them on its preparation thread,
// which is slow under the sanitizers: there the tests that prepare for several cases prepare one
// processor again for each case after the first.
#ifdef T2_SANITIZED
constexpr bool sanitized = true;
#else
// The loops below test this as a plain condition, so the same loop body is compiled in both kinds
// of build.
constexpr bool sanitized = false;
#endif

// Passes the rate, block and channels on unchecked, so a test can hand the factory values such as
// 0 or 3 channels and see what the factory itself makes of them.
ChainPrepareRequest requestFor (double rate, int block, int channels)
{
    ChainPrepareRequest request;
    request.sampleRate = rate;
    request.blockSize = block;
    request.numChannels = channels;
    request.generation = 1;
    request.valid = true;
    return request;
}

// Goes through the processor's GUI state, not a host parameter. Called before prepareToPlay it
// decides which factor's latency is reported; called on a running processor it leads to a
// crossfade between chains.
void selectNormalFactor (Tessel2::Processor& processor, int factor)
{
    processor.getProductState().gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (factor));
}

// Counts matches that don't overlap, since each search resumes after the whole of the last match.
// `what` must not be empty: the position would then never advance and the loop would not end.
int countOf (const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + what.size()))
        ++n;
    return n;
}

TEST (ProductChainFactory, ClampsTheRequestsChannelsAndBlockForBothEngines)
{
    auto processor = t2test::makeProcessor(); // no chains of its own: the factory is driven here
    Tessel2::ProductChainFactory factory (*processor);
    struct Case
    {
        int channels, block, expectedChannels, expectedBlock;
    };
    // The cases cover both ends of the clamp: 0 channels and block 0 are each raised to 1, mono
    // passes unchanged, and 3 channels are cut to 2 while their block of 100 stays.
    for (const auto c : { Case { 0, 0, 1, 1 }, Case { 1, 256, 1, 256 }, Case { 3, 100, 2, 100 } })
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, block " << c.block);
        const auto normal = factory.build (normalEngineKind, 0, requestFor (48000.0, c.block, c.channels));
        ASSERT_NE (dynamic_cast<NormalProcessor*> (normal.get()), nullptr);
        EXPECT_EQ (normal->fixedBlocks.channelCount, c.expectedChannels);
        // The buffer's size shows that the clamped count reached the allocation: 8 channels for
        // mono, 10 for stereo. A request for 3 channels also gives 10, not 12.
        EXPECT_EQ (normal->fixedBlocks.workBuffer.getNumChannels(), 2 * c.expectedChannels + 6);
        EXPECT_EQ (normal->fixedBlocks.traceBuffer.getNumSamples(), c.expectedBlock);
        // The fixed block doesn't follow the request: at factor 0 it is 16 samples whether the
        // host block is 1, 100 or 256.
        EXPECT_EQ (normal->getFixedBlockLength(), 16);

        const auto legacyChain = factory.build (legacyEngineKind, 1, requestFor (48000.0, c.block, c.channels));
        const auto* legacy = dynamic_cast<LegacyTessel159Processor*> (legacyChain.get());
        ASSERT_NE (legacy, nullptr);
        EXPECT_EQ (legacy->getState().spec->numChannels, c.expectedChannels);
        EXPECT_EQ (legacy->getState().spec->maxBlockSize, c.expectedBlock);
        EXPECT_EQ (legacy->getFixedBlockLength(), 0);
    }
}

TEST (ProductChainFactory, BindsTheNormalChainsToTheProcessorsParameters)
{
    auto processor = t2test::makeProcessor();
    Tessel2::ProductChainFactory factory (*processor);
    (void) factory.build (normalEngineKind, 1, requestFor (44100.0, 64, 2));
    // The chain built above is dropped at once; what the rest of the test looks at is the
    // parameter block held by the factory.
    const auto& parameters = factory.getNormalParameters();
    using Parameters = Tessel2::NormalChainParameters;
    for (int i = 0; i < Parameters::count; ++i)
    {
        const auto id = static_cast<Parameters::Id> (i);
        const auto& name = Parameters::descriptions[static_cast<std::size_t> (i)].id;
        SCOPED_TRACE (std::string (name));
        EXPECT_TRUE (parameters.isBound (id));
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (
            t2test::parameterById (*processor, juce::String (std::string (name))));
        ASSERT_NE (parameter, nullptr);
        parameter->setValueNotifyingHost (0.75f);
        // The expected value comes from reading the parameter back, not from 0.75 itself, because
        // a switch or stepped parameter may snap to another position.
        EXPECT_FLOAT_EQ (parameters.plain (id), parameter->convertFrom0to1 (parameter->getValue()));
    }
    // The true-peak switch is the processor's.
    processor->getProductState().gui.setDynamicStateValue ("normal_true_peak", Miro::Json::Value (1));
    EXPECT_TRUE (parameters.truePeakOn());
}

TEST (ProductChainFactory, TheReportedLatencyIsTheChainsPlusItsFixedBlock)
{
    std::unique_ptr<Tessel2::Processor> processor;
    for (const int factor : { 0, 1, 2 })
    {
        SCOPED_TRACE (factor);
        if (processor == nullptr || ! sanitized)
        {
            // The old processor goes before the next is made, so two of them, each with its
            // preparation thread, never exist side by side.
            processor.reset();
            processor = t2test::makeProductProcessor (std::make_shared<t2test::HeldProductFactory>());
        }
        selectNormalFactor (*processor, factor);
        processor->prepareToPlay (48000.0, 256);
        const auto* chain = processor->readChainSlot (normalEngineKind, factor);
        ASSERT_NE (chain, nullptr);
        // The fixed block is 16 samples at factor 0 and 64 at factors 1 and 2, so the reported
        // latency must grow by that much over the chain's own.
        const int block = factor == 0 ? 16 : 64;
        EXPECT_EQ (chain->getFixedBlockLength(), block);
        EXPECT_GT (chain->getLatencySamples(), 0);
        EXPECT_EQ (processor->getLatencySamples(), chain->getLatencySamples() + block);
        processor->releaseResources();
    }
}

TEST (ProductChainFactory, RatesNoHostShouldSendStillBuildAndPublish)
{
    std::unique_ptr<Tessel2::Processor> processor;
    for (const double rate : { 44100.5, 0.0, -48000.0 })
    {
        SCOPED_TRACE (rate);
        if (processor == nullptr || ! sanitized)
        {
            processor.reset();
            processor = t2test::makeProductProcessor (std::make_shared<t2test::HeldProductFactory>());
        }
        EXPECT_NO_THROW (processor->prepareToPlay (rate, 256));
        // No factor is selected in this test, so it relies on a new processor starting at normal
        // factor 1, whose fixed block is 64.
        const auto* chain = processor->readChainSlot (normalEngineKind, 1);
        ASSERT_NE (chain, nullptr);
        EXPECT_EQ (processor->getLatencySamples(), chain->getLatencySamples() + 64);
        // Strictly above 64 means the chain's own share is still positive, even for the zero and
        // negative rates.
        EXPECT_GT (processor->getLatencySamples(), 64);
        processor->releaseResources();
    }
}

TEST (ProductChainFactory, AThrowingBuildPublishesNothingKeepsTheSlotAndIsLoggedOnce)
{
    auto factory = std::make_shared<t2test::HeldProductFactory>();
    auto processor = t2test::makeProductProcessor (factory);
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (t2test::waitForAllProductChains (*processor));
    const auto* before = processor->readChainSlot (normalEngineKind, 1);
    ASSERT_NE (before, nullptr);
    // A weak pointer, so that the test doesn't keep the chain alive itself and can later tell when
    // the slot lets go of it.
    const std::weak_ptr<Tessel2::PreparedChain> kept = factory->find (before);
    ASSERT_FALSE (kept.expired());
    const int builtBefore = factory->attempts.load();

    // The preparing thread's build fails at the spectral EQ's set-up; the preparation thread is
    // held before it starts on its own.
    factory->holdBackground = true;
    // Just one failure is armed, and the preparation thread is already set to be held, so the
    // build that uses it up is the one made inside prepareToPlay.
    factory->product->injectBuildFailures (1, NormalProcessor::BuildLinks::failAtCalm);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW (processor->prepareToPlay (44100.0, 128));
    // Once the preparation thread is known to be waiting, the captured log and the attempt count
    // can't change under the checks that follow.
    ASSERT_TRUE (factory->backgroundBuildWaiting.waitOpen());
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ (countOf (log, "building a processing chain (the slot keeps what it had)"), 1) << log;
    EXPECT_EQ (factory->attempts.load(), builtBefore + 1);

    EXPECT_EQ (processor->getLatencySamples(), 0);
    EXPECT_EQ (processor->readChainSlot (normalEngineKind, 1), nullptr); // nothing for this generation
    EXPECT_FALSE (kept.expired());                                       // the slot keeps its chain
    EXPECT_NE (processor->getChainsReadyGeneration(), processor->getPreparationGeneration());

    // Every build of the preparation thread fails too (at the loudness meters, or a first-edition
    // build): it carries on, and the next request fills the slots.
    factory->product->injectBuildFailures (6, NormalProcessor::BuildLinks::failAfterLoudness);
    // The order matters: the six failures are armed first, then the hold is cleared so that later
    // builds don't stop, and only then is the waiting build let go.
    factory->holdBackground = false;
    factory->releaseBackground.open();
    // Seven attempts are the one failed in prepareToPlay plus six on the preparation thread. If 6
    // had been made before, this waits for the 13th.
    ASSERT_TRUE (t2test::waitUntil ([&] { return factory->attempts.load() >= builtBefore + 7; }, std::chrono::seconds (240)));
    EXPECT_TRUE (processor->isChainPreparationThreadRunning());
    // The factor change serves as the next request; by now the armed failures are used up, so the
    // builds it causes succeed.
    selectNormalFactor (*processor, 2);
    ASSERT_TRUE (t2test::waitForAllProductChains (*processor));
    EXPECT_NE (processor->readChainSlot (normalEngineKind, 1), nullptr);
    // Polled, because the old chain may be let go a little after its replacement can be read.
    EXPECT_TRUE (t2test::waitUntil ([&] { return kept.expired(); }));
    processor->releaseResources();
}

TEST (ProductChainFactory, AFirstEditionChainAbove768kHzIsLoggedOnceAndNothingIsPublished)
{
    // The first edition's loudness meters refuse such a rate, so its build throws.
    auto factory = std::make_shared<t2test::HeldProductFactory>();
    auto processor = t2test::makeProductProcessor (factory);
    // The first-edition engine is made the active one, so that its factor 1 chain is what
    // prepareToPlay builds on the calling thread.
    t2test::selectEngineAndFactors (*processor, true, 1, 1);
    factory->holdBackground = true;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW (processor->prepareToPlay (800000.0, 256));
    ASSERT_TRUE (factory->backgroundBuildWaiting.waitOpen());
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ (countOf (log, "building a processing chain (the slot keeps what it had)"), 1) << log;
    // One attempt in all: the other five slots are left to the preparation thread, which is still
    // held.
    EXPECT_EQ (factory->attempts.load(), 1);
    EXPECT_EQ (processor->getLatencySamples(), 0);
    for (int factor = 0; factor <= 2; ++factor)
        EXPECT_EQ (processor->readChainSlot (legacyEngineKind, factor), nullptr) << factor;
    // The preparation thread's builds fail quickly too (the normal ones made to).
    factory->product->injectBuildFailures (6, NormalProcessor::BuildLinks::failAfterLoudness);
    factory->holdBackground = false;
    // Opened before releaseResources, so that the preparation thread isn't left waiting at the
    // gate while the processor shuts down.
    factory->releaseBackground.open();
    processor->releaseResources();
}

TEST (ProductChainFactory, OnePreparationFillsAllSixSlotsAndAFactorChangeSwitchesChains)
{
    auto factory = std::make_shared<t2test::HeldProductFactory>();
    auto processor = t2test::makeProductProcessor (factory);
    processor->prepareToPlay (44100.0, 128);
    ASSERT_TRUE (t2test::waitForAllProductChains (*processor));
    EXPECT_EQ (processor->getChainsReadyGeneration(), processor->getPreparationGeneration());
    for (const int engine : { legacyEngineKind, normalEngineKind })
        for (int factor = 0; factor <= 2; ++factor)
            EXPECT_NE (processor->readChainSlot (engine, factor), nullptr) << engine << " " << factor;
    // Exactly six alive means one chain for each slot, with no spare or replaced chain still held
    // somewhere.
    EXPECT_EQ (factory->alive(), 6);

    std::vector<float> left (128), right (128);
    const auto run = [&] (int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            // The buffers are processed in place, so the input is written afresh for each block.
            // The sine's phase runs on across the blocks of one call and starts again at 0 with
            // the next call.
            for (std::size_t i = 0; i < left.size(); ++i)
                left[i] = right[i] = 0.25f * static_cast<float> (std::sin (0.02 * static_cast<double> (i + 128 * b)));
            t2test::runThrough (*processor, left.data(), right.data(), 128, 128);
        }
    };
    run (8);
    EXPECT_EQ (processor->getNormalCrossfader().current, 1);
    selectNormalFactor (*processor, 0);
    // The switch happens only while blocks are being run, so the loop keeps feeding them. The
    // limit of 2000 blocks is 256000 samples, about 5.8 seconds of audio at 44100 Hz; if it is
    // reached, the two checks below fail instead of the test hanging.
    for (int i = 0; i < 2000 && (processor->getNormalCrossfader().current != 0 || processor->getNormalCrossfader().isTransitioning()); ++i)
        run (1);
    EXPECT_EQ (processor->getNormalCrossfader().current, 0);
    EXPECT_FALSE (processor->getNormalCrossfader().isTransitioning());
    // `left` now holds the output of the last block run, the one after which the crossfader was
    // found at rest.
    for (const float y : left)
        EXPECT_TRUE (std::isfinite (y));
    processor->releaseResources();
}
} // namespace

} // namespace product_chain_factory_test
