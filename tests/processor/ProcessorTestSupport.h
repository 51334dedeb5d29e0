#pragma once

// Small chains and a chain factory of the tests' own: they record what was built, for which
// generation and in which order, count the chains alive, and can hold a background build at a
// gate so that a test can act while a preparation is in flight.

#include "processor/Processor.h"
#include "processor/chains/PreparedChain.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace t2test
{
struct BuiltChain
{
    int engine = 0;
    int factor = 0;
    std::uint64_t generation = 0;
    bool background = false;
};

class TestChainFactory;

class TestChain final : public Tessel2::PreparedChain
{
public:
    TestChain (std::atomic<int>& liveCount, int latencySamples, int blockLength)
        : live (liveCount), latency (latencySamples), block (blockLength)
    {
        ++live;
    }
    ~TestChain() override { --live; }

    std::int32_t getLatencySamples() const noexcept override { return latency; }
    std::int32_t getFixedBlockLength() const noexcept override { return block; }
    void reset() noexcept override { ++resets; }
    void resetStrictTruePeakReadouts() noexcept override
    {
        ++truePeakResets;
        // Lets a test keep a reader inside the chain's slot.
        if (readerInside != nullptr)
            readerInside->open();
        if (holdReader != nullptr)
            (void) holdReader->waitOpen (std::chrono::seconds (30));
    }

    Gate* readerInside = nullptr;
    Gate* holdReader = nullptr;

    std::atomic<int> resets { 0 };
    std::atomic<int> truePeakResets { 0 };

private:
    std::atomic<int>& live;
    int latency;
    int block;
};

/** Latency: the normal engine's chains 100 + factor samples in 16-sample blocks at factor 0 and
    64-sample blocks otherwise; the first edition's 40 + factor samples without fixed blocks. */
class TestChainFactory final : public Tessel2::ChainFactory
{
public:
    std::shared_ptr<Tessel2::PreparedChain> build (int engine, int factor, const Tessel2::ChainPrepareRequest& request) override
    {
        const bool background = std::this_thread::get_id() != creatingThread;
        {
            const std::scoped_lock lock (mutex);
            builds.push_back ({ engine, factor, request.generation, background });
        }
        if (background && holdBackground)
        {
            backgroundBuildWaiting.open();
            (void) releaseBackground.waitOpen (std::chrono::seconds (30));
        }
        if (engine == Tessel2::normalEngineKind)
            return std::make_shared<TestChain> (live, 100 + factor, factor == 0 ? 16 : 64);
        return std::make_shared<TestChain> (live, 40 + factor, 0);
    }

    std::vector<BuiltChain> built() const
    {
        const std::scoped_lock lock (mutex);
        return builds;
    }

    std::atomic<int> live { 0 };
    std::thread::id creatingThread = std::this_thread::get_id();
    bool holdBackground = false;
    Gate backgroundBuildWaiting;
    Gate releaseBackground;

private:
    mutable std::mutex mutex;
    std::vector<BuiltChain> builds;
};

/** A processor made the way the host's entry makes it, with the tests' chains. */
inline std::unique_ptr<Tessel2::Processor> makeProcessor (std::shared_ptr<Tessel2::ChainFactory> factory = nullptr)
{
    return std::make_unique<Tessel2::Processor> (std::move (factory));
}

/** Waits until the chain-preparation thread has built every slot for the current preparation. */
inline bool waitForAllChains (const Tessel2::Processor& processor)
{
    return waitUntil ([&] {
        return processor.getPreparationGeneration() != 0
            && processor.getChainsReadyGeneration() == processor.getPreparationGeneration();
    }, std::chrono::seconds (20));
}

inline juce::AudioProcessorParameter* parameterById (juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* p : processor.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p); withId != nullptr && withId->paramID == id)
            return p;
    return nullptr;
}
} // namespace t2test
