// The normal chain in the processor's slots, fed by the processor's block driver: an impulse
// comes out exactly the reported latency (the chain's own plus its fixed block) late at every
// oversampling factor, with chains of its own and with the product's chain factory reading the
// host parameters.

#include "chain/NormalProcessor.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace normal_chain_through_processor_test
{

namespace
{
using Tessel2::NormalChainParameters;
using Tessel2::NormalProcessor;
using Id = NormalChainParameters::Id;

// What the impulse tests render past the reported latency: a quarter of a second, or in the
// sanitizer builds 2500 samples (the impulse enters at 1000, so 1500 of them follow its way out).
#ifdef T2_SANITIZED
constexpr int tail = 2500;
#else
constexpr int tail = 48000 / 4;
#endif

// A new processor is slow to make under the sanitizers, and each keeps its preparation thread
// building the other factors' chains until it goes: there one processor is prepared again for
// each factor after the first.
#ifdef T2_SANITIZED
constexpr bool newProcessorForEachFactor = false;
#else
constexpr bool newProcessorForEachFactor = true;
#endif

/** Builds the normal engine's chains from a parameter block of its own (the first edition's
    slots stay empty). */
class NormalChainFactory final : public Tessel2::ChainFactory
{
public:
    std::shared_ptr<Tessel2::PreparedChain> build (int engineKind, int factor, const Tessel2::ChainPrepareRequest& request) override
    {
        if (engineKind != 1)
            return nullptr;
        return NormalProcessor::build (params, factor, request);
    }

    NormalChainParameters params;
};

TEST (NormalChainThroughProcessor, AnImpulseComesOutExactlyTheReportedLatencyLateAtEachFactor)
{
    std::unique_ptr<Tessel2::Processor> processor;
    for (const int factor : { 0, 1, 2 })
    {
        if (processor == nullptr || newProcessorForEachFactor)
        {
            processor.reset();
            auto factory = std::make_shared<NormalChainFactory>();
            // Neutral controls: nothing but the chain's delay.
            auto& p = factory->params;
            for (const Id id : { Id::bodyOn, Id::wideOn, Id::toneOn, Id::thickOn, Id::loudOn, Id::glowOn, Id::dcFilter })
                p.setValue (id, 0.0f);
            p.setValue (Id::outGain, 0.0f);
            processor = t2test::makeProcessor (factory);
        }
        t2test::selectEngineAndFactors (*processor, false, 0, factor);
        processor->prepareToPlay (48000.0, 512);
        const auto* chain = dynamic_cast<const NormalProcessor*> (processor->readChainSlot (1, factor));
        ASSERT_NE (chain, nullptr) << factor;
        const int latency = processor->getLatencySamples();
        EXPECT_EQ (latency, chain->getLatencySamples() + chain->getFixedBlockLength()) << factor;

        const int n = latency + tail;
        std::vector<float> left (static_cast<std::size_t> (n), 0.0f), right (static_cast<std::size_t> (n), 0.0f);
        const int at = 1000;
        left[at] = right[at] = 0.1f; // -20 dBFS
        t2test::runThrough (*processor, left.data(), right.data(), n, 480);
        for (const auto* channel : { &left, &right })
        {
            const auto peak = std::max_element (channel->begin(), channel->end(),
                                                [] (float a, float b) { return std::abs (a) < std::abs (b); });
            EXPECT_EQ (std::distance (channel->begin(), peak), at + latency) << "factor " << factor;
            EXPECT_NEAR (*peak, 0.1f, 0.01f) << "factor " << factor;
        }
        processor->releaseResources();
    }
}
TEST (NormalChainThroughProcessor, WithTheProductFactoryAnImpulseComesOutExactlyTheReportedLatencyLate)
{
    std::unique_ptr<Tessel2::Processor> owned;
    for (const int factor : { 0, 1, 2 })
    {
        if (owned == nullptr || newProcessorForEachFactor)
        {
            owned.reset();
            owned = std::make_unique<Tessel2::Processor>(); // the product's own chain factory
            // Neutral controls through the host parameters, as a host would set them.
            for (const char* id : { "body_on", "wide_on", "tone_on", "thick_on", "loud_on", "glow_on", "dc_filter" })
                t2test::parameterById (*owned, id)->setValueNotifyingHost (0.0f);
            auto* outGain = dynamic_cast<juce::RangedAudioParameter*> (t2test::parameterById (*owned, "out_gain"));
            ASSERT_NE (outGain, nullptr);
            outGain->setValueNotifyingHost (outGain->convertTo0to1 (0.0f));
        }
        auto& processor = *owned;

        t2test::selectEngineAndFactors (processor, false, 0, factor);
        processor.prepareToPlay (48000.0, 512);
        const auto* chain = dynamic_cast<const NormalProcessor*> (processor.readChainSlot (1, factor));
        ASSERT_NE (chain, nullptr) << factor;
        const int latency = processor.getLatencySamples();
        EXPECT_EQ (latency, chain->getLatencySamples() + chain->getFixedBlockLength()) << factor;

        const int n = latency + tail;
        std::vector<float> left (static_cast<std::size_t> (n), 0.0f), right (static_cast<std::size_t> (n), 0.0f);
        const int at = 1000;
        left[at] = right[at] = 0.1f; // -20 dBFS
        t2test::runThrough (processor, left.data(), right.data(), n, 333);
        for (const auto* channel : { &left, &right })
        {
            const auto peak = std::max_element (channel->begin(), channel->end(),
                                                [] (float a, float b) { return std::abs (a) < std::abs (b); });
            EXPECT_EQ (std::distance (channel->begin(), peak), at + latency) << "factor " << factor;
            EXPECT_NEAR (*peak, 0.1f, 0.01f) << "factor " << factor;
        }
        processor.releaseResources();
    }
}
} // namespace

} // namespace normal_chain_through_processor_test
