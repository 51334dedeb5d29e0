// The first edition's real engine inside the processor (the product's chain factory, the editor's
// metering switched on): its level record reaches the editor's buffer after every block, and the
// audio thread allocates nothing over host blocks that automate every "ts1_" parameter, with
// the telemetry attached and a factor switch between them.

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
struct Fixture
{
    std::unique_ptr<Tessel2::Processor> p = std::make_unique<Tessel2::Processor>();

    explicit Fixture (int factor, bool truePeak)
    {
        p->getProductState().gui.setDynamicStateValue ("legacy_true_peak", Miro::Json::Value (truePeak ? 1 : 0));
        t2test::selectEngineAndFactors (*p, true, factor, 0);
        p->prepareToPlay (48000.0, 512);
        EXPECT_TRUE (t2test::waitForAllChains (*p));
        p->editorMeteringActive = true;
    }
    ~Fixture() { p->releaseResources(); }

    std::vector<float> left = signal(), right = signal();

    static std::vector<float> signal()
    {
        std::vector<float> s (48000);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = 0.3f * std::sin (0.031f * static_cast<float> (i)) + 0.1f * std::sin (0.47f * static_cast<float> (i));
        return s;
    }
};

TEST (LegacyEngineInProcessor, TheLevelRecordCarriesTheEnginesLoudnessAndNoTruePeakWhileItIsOff)
{
    Fixture f (0, false);
    auto left = f.left, right = f.right;
    t2test::runThrough (*f.p, left.data(), right.data(), static_cast<int> (left.size()), 480);
    const auto* record = f.p->getLegacyTruePeakRecords().read();
    ASSERT_NE (record, nullptr);
    ASSERT_TRUE (record->valid);
    EXPECT_FALSE (record->strictTruePeakEnabled);
    EXPECT_EQ (record->inputSamplePeakDb, -100.0f);
    EXPECT_EQ (record->inputTruePeakDb, -100.0f);
    EXPECT_EQ (record->finalOutputSamplePeakDb, -100.0f);
    EXPECT_EQ (record->finalOutputTruePeakDb, -100.0f);
    auto* chain = f.p->readChainSlot (Tessel2::legacyEngineKind, 0);
    ASSERT_NE (chain, nullptr);
    const auto loudness = chain->getLegacyOutputLoudness();
    EXPECT_EQ (record->outputSourceLufs, loudness.integratedLufs);
    EXPECT_EQ (record->outputTargetLufs, loudness.shortTermLufs);
}

TEST (LegacyEngineInProcessor, AllocatesNothingWhileEveryFirstEditionParameterMoves)
{
#ifdef T2_SANITIZED
    constexpr int blocks = 400;
#else
    constexpr int blocks = 10000;
#endif
    Fixture f (0, true);
    std::vector<juce::AudioProcessorParameter*> automated;
    for (auto* parameter : f.p->getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter);
            withId != nullptr && withId->paramID.startsWith ("ts1_") && withId->paramID != "ts1_monitorMode")
            automated.push_back (parameter);
    ASSERT_GT (automated.size(), 20u);

    std::size_t allocations = 0, deallocations = 0;
    juce::MidiBuffer midi;
    auto run = [&] (int count) {
        t2test::AllocationCounter counter;
        for (int b = 0; b < count; ++b)
        {
            // Every parameter moves on every block, as a host's automation sets them.
            for (std::size_t i = 0; i < automated.size(); ++i)
                automated[i]->setValue (static_cast<float> ((b * 7 + static_cast<int> (i) * 13) % 101) / 100.0f);
            const auto offset = static_cast<std::size_t> ((b * 64) % 47936);
            float* channels[] = { f.left.data() + offset, f.right.data() + offset };
            juce::AudioBuffer<float> buffer (channels, 2, 64);
            f.p->processBlock (buffer, midi);
        }
        allocations += counter.allocations();
        deallocations += counter.deallocations();
    };
    run (blocks / 2);
    t2test::selectEngineAndFactors (*f.p, true, 2, 0); // the factor switch crossfades between chains
    run (blocks / 2);
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (deallocations, 0u);
    EXPECT_TRUE (f.p->isTelemetryActive());
}
} // namespace
