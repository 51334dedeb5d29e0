// The chain slots and the chain-preparation thread: the order in which the missing chains are
// built, readiness, stale preparations, and a processor destroyed while a build is in flight.

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <utility>
#include <vector>

namespace chain_preparation_test
{

namespace
{
using t2test::makeProcessor;
using t2test::TestChainFactory;
using Pairs = std::vector<std::pair<int, int>>;

TEST (ChainPreparationList, PutsTheSelectedFactorFirstAndNeverRepeatsAPair)
{
    struct Case
    {
        Pairs start;
        int engine, factor;
        Pairs expected;
    };
    const std::vector<Case> cases {
        { {}, 1, 0, { { 1, 0 }, { 1, 1 }, { 1, 2 } } },
        { {}, 1, 2, { { 1, 2 }, { 1, 0 }, { 1, 1 } } },
        { { { 0, 1 }, { 0, 0 }, { 0, 2 } }, 1, 1, { { 0, 1 }, { 0, 0 }, { 0, 2 }, { 1, 1 }, { 1, 0 }, { 1, 2 } } },
        { { { 1, 1 }, { 1, 0 }, { 1, 2 } }, 1, 2, { { 1, 1 }, { 1, 0 }, { 1, 2 } } },
    };
    for (const auto& c : cases)
    {
        auto list = c.start;
        Tessel2::Processor::buildPreparationList (list, c.engine, c.factor);
        EXPECT_EQ (list, c.expected);
    }
}

void selectEngine (Tessel2::Processor& processor, bool legacy, int legacyFactor, int normalFactor)
{
    auto& gui = processor.getProductState().gui;
    {
        const std::scoped_lock lock (gui.mutex);
        auto& d = gui.dynamicState.ensureObject();
        d["legacy_oversampling_factor"] = legacyFactor;
        d["normal_saturation_oversampling_factor"] = normalFactor;
    }
    t2test::parameterById (processor, "legacy_mode")->setValueNotifyingHost (legacy ? 1.0f : 0.0f);
}

Pairs pairsOf (const std::vector<t2test::BuiltChain>& built, std::uint64_t generation)
{
    Pairs pairs;
    for (const auto& b : built)
        if (b.generation == generation)
            pairs.emplace_back (b.engine, b.factor);
    return pairs;
}

struct OrderCase
{
    const char* name;
    bool legacy;
    int legacyFactor, normalFactor;
    Pairs expected;
};

class ChainPreparationOrder : public ::testing::TestWithParam<OrderCase>
{
};

TEST_P (ChainPreparationOrder, BuildsTheActiveEngineFirstThenTheOther)
{
    const auto& c = GetParam();
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    selectEngine (*processor, c.legacy, c.legacyFactor, c.normalFactor);

    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));

    const auto built = factory->built();
    EXPECT_EQ (pairsOf (built, 1), c.expected);
    ASSERT_FALSE (built.empty());
    EXPECT_FALSE (built.front().background);
    for (std::size_t i = 1; i < built.size(); ++i)
        EXPECT_TRUE (built[i].background);
    for (int engine : { 0, 1 })
        for (int factor = 0; factor <= 2; ++factor)
            EXPECT_NE (processor->readChainSlot (engine, factor), nullptr);
    EXPECT_EQ (factory->live.load(), 6);
    processor->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (
    Engines, ChainPreparationOrder,
    ::testing::Values (OrderCase { "LegacyActive", true, 1, 2, { { 0, 1 }, { 0, 0 }, { 0, 2 }, { 1, 2 }, { 1, 0 }, { 1, 1 } } },
                       OrderCase { "NormalActive", false, 0, 1, { { 1, 1 }, { 1, 0 }, { 1, 2 }, { 0, 0 }, { 0, 1 }, { 0, 2 } } },
                       OrderCase { "NormalFast", false, 2, 0, { { 1, 0 }, { 1, 1 }, { 1, 2 }, { 0, 2 }, { 0, 0 }, { 0, 1 } } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (ChainPreparation, AFurtherPassWithEveryChainCurrentBuildsNothing)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (44100.0, 512);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    const auto count = factory->built().size();

    // A state load asks for a pass; everything is current, so nothing is built.
    juce::MemoryBlock blob;
    processor->getStateInformation (blob);
    processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    const auto requests = processor->getChainRequestCount();
    t2test::runMessageLoopFor (std::chrono::milliseconds (50));
    EXPECT_EQ (factory->built().size(), count);
    EXPECT_EQ (processor->getChainRequestCount(), requests);
    EXPECT_FALSE (processor->isResetRequested());
    processor->releaseResources();
}

TEST (ChainPreparation, ANewerPreparationReplacesEveryChainAndReleasesTheOldOnes)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (44100.0, 512);
    processor->prepareToPlay (96000.0, 128); // while the first generation may still be building
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    EXPECT_EQ (processor->getPreparationGeneration(), 2u);

    auto second = pairsOf (factory->built(), 2);
    std::sort (second.begin(), second.end());
    EXPECT_EQ (second, (Pairs { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 1, 0 }, { 1, 1 }, { 1, 2 } }));

    // The first generation's chains are retired and then released by the thread's next passes.
    EXPECT_TRUE (t2test::waitUntil ([&] { return factory->live.load() == 6; }));
    processor->releaseResources();
}

TEST (ChainPreparation, AChainReplacedUnderAReaderLivesUntilTheReaderLeaves)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (44100.0, 512);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));

    // The audio thread enters the normal engine's factor-0 slot (restarting the true-peak
    // readouts after a factor change, at the start of its block) and stays there.
    auto* held = dynamic_cast<t2test::TestChain*> (processor->readChainSlot (1, 0));
    ASSERT_NE (held, nullptr);
    t2test::Gate inside, leave;
    held->readerInside = &inside;
    held->holdReader = &leave;
    {
        auto& gui = processor->getProductState().gui;
        const std::scoped_lock lock (gui.mutex);
        gui.dynamicState.ensureObject()["normal_saturation_oversampling_factor"] = 2;
    }
    (void) processor->readOversamplingFactors();
    std::vector<float> left (64), right (64);
    std::thread reader ([&] { t2test::runThrough (*processor, left.data(), right.data(), 64, 64); });
    ASSERT_TRUE (inside.waitOpen());

    // A new preparation rebuilds every slot, the held one included, while the reader is inside.
    processor->prepareToPlay (44100.0, 512);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    auto* replacement = processor->readChainSlot (1, 0);
    EXPECT_NE (replacement, nullptr);
    EXPECT_NE (replacement, held);
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    EXPECT_EQ (factory->live.load(), 7) << "the held chain must stay alive while its reader is inside";

    leave.open();
    reader.join();
    EXPECT_TRUE (t2test::waitUntil ([&] { return factory->live.load() == 6; }));
    processor->releaseResources();
}

TEST (ChainPreparation, AFactorChangeInTheDynamicStateAsksForAPass)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (44100.0, 512);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    const auto requests = processor->getChainRequestCount();

    processor->getProductState().gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (2));
    EXPECT_EQ (processor->getNormalFactorSetting(), 2);
    EXPECT_EQ (processor->getChainRequestCount(), requests + 1);

    // A value that does not change anything asks for nothing.
    processor->getProductState().gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (2));
    EXPECT_EQ (processor->getChainRequestCount(), requests + 1);
    processor->releaseResources();
}

TEST (ChainPreparation, AStrictTruePeakRestartAskedOffTheAudioThreadWaitsForItsNextBlock)
{
    // A settings change on the message thread must not reach into chains the audio thread is
    // running: it leaves a request, and the audio thread restarts the readouts of every normal
    // chain once, at the start of its next block.
    struct Case
    {
        const char* name;
        const char* key;
        int value;
    };
    const Case cases[] = {
        { "a factor change", "normal_saturation_oversampling_factor", 2 },
        { "the true-peak option", "normal_true_peak", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto factory = std::make_shared<TestChainFactory>();
        auto processor = makeProcessor (factory);
        processor->prepareToPlay (44100.0, 512);
        ASSERT_TRUE (t2test::waitForAllChains (*processor));
        std::vector<float> left (512), right (512);
        std::thread first ([&] { t2test::runThrough (*processor, left.data(), right.data(), 512, 512); });
        first.join(); // whatever preparation asked for is done

        const auto resets = [&] {
            std::array<int, 3> counts {};
            for (int factor = 0; factor <= 2; ++factor)
            {
                const auto* chain = t2test::testChain (*processor, 1, factor);
                counts[static_cast<std::size_t> (factor)] = chain != nullptr ? chain->truePeakResets.load() : -1;
            }
            return counts;
        };
        const auto before = resets();
        processor->getProductState().gui.setDynamicStateValue (c.key, Miro::Json::Value (c.value));
        EXPECT_EQ (resets(), before) << "the message thread touched a live chain";

        std::thread::id audioThread;
        std::thread audio ([&] {
            audioThread = std::this_thread::get_id();
            t2test::runThrough (*processor, left.data(), right.data(), 512, 512);
            t2test::runThrough (*processor, left.data(), right.data(), 512, 512);
        });
        audio.join();
        for (int factor = 0; factor <= 2; ++factor)
        {
            auto* chain = t2test::testChain (*processor, 1, factor);
            ASSERT_NE (chain, nullptr);
            EXPECT_EQ (chain->truePeakResets.load(), before[static_cast<std::size_t> (factor)] + 1) << "factor " << factor;
            EXPECT_EQ (chain->truePeakResetThread.load(), audioThread) << "factor " << factor;
        }
        processor->releaseResources();
    }
}

TEST (ChainPreparation, DestroyingTheProcessorWaitsForTheBuildInFlightAndFreesEveryChain)
{
    auto factory = std::make_shared<TestChainFactory>();
    factory->holdBackground = true;
    auto processor = makeProcessor (factory);
    processor->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (factory->backgroundBuildWaiting.waitOpen());

    // The destructor joins the preparation thread, which is inside a build; let the build go
    // on only once the destructor has started waiting for it.
    std::thread opener ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        factory->releaseBackground.open();
    });
    processor.reset();
    opener.join();

    EXPECT_EQ (factory->live.load(), 0);
    // The pass that was running finished its remaining builds before the thread saw its stop flag.
    EXPECT_EQ (pairsOf (factory->built(), 1).size(), 6u);
}

TEST (ChainPreparation, ProcessorsAreCreatedAndDestroyedRepeatedly)
{
    auto factory = std::make_shared<TestChainFactory>();
    juce::MidiBuffer midi;
    // The sanitizer builds take the first four rounds: still both rates, all three block sizes, a
    // processor released before it goes, one that is not and one never prepared.
#ifdef T2_SANITIZED
    constexpr int rounds = 4;
#else
    constexpr int rounds = 8;
#endif
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE (round);
        auto processor = makeProcessor (factory);
        if (round % 4 == 3)
            continue; // never prepared
        processor->prepareToPlay (round % 2 == 0 ? 44100.0 : 48000.0, 64 << (round % 3));
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        processor->processBlock (buffer, midi);
        if (round % 2 == 0)
            processor->releaseResources();
        // Destroyed now, some with the preparation thread still building.
    }
    EXPECT_EQ (factory->live.load(), 0);
}
} // namespace

} // namespace chain_preparation_test
