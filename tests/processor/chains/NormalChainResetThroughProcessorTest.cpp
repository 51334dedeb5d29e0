// The normal chain's reset through the processor's audio-thread paths: the runner's continuity
// step (a chain that sat out a call), the driver's reset request and the engine change. Each
// really resets the chain (a Fast chain's Body hold counter starts again) and none allocates.

#include "chain/NormalProcessor.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace normal_chain_reset_through_processor_test
{

namespace
{
using Tessel2::NormalChainParameters;
using Tessel2::NormalProcessor;
using Id = NormalChainParameters::Id;

/** The legacy test chains count themselves here (they may be deleted after the factory). */
std::atomic<int> legacyChainsAlive { 0 };

/** The normal engine's chains from a parameter block of its own; the legacy slots hold small
    test chains, so that the engine can change. */
class ResetChainFactory final : public Tessel2::ChainFactory
{
public:
    std::shared_ptr<Tessel2::PreparedChain> build (int engineKind, int factor, const Tessel2::ChainPrepareRequest& request) override
    {
        if (engineKind == Tessel2::normalEngineKind)
            return NormalProcessor::build (params, factor, request);
        return std::make_shared<t2test::TestChain> (legacyChainsAlive, 10 + factor, 0, 1.0f, request.numChannels, request.blockSize);
    }

    NormalChainParameters params;
};

struct Harness
{
    Harness()
    {
        factory = std::make_shared<ResetChainFactory>();
        auto& p = factory->params;
        p.setValue (Id::body, 50.0f);
        p.setValue (Id::multiL, -12.0f);
        p.setValue (Id::calm, 1.0f);
        p.setValue (Id::glow, 30.0f);
        processor = t2test::makeProcessor (factory);
        t2test::selectEngineAndFactors (*processor, false, 0, 0);
        processor->prepareToPlay (48000.0, 480);
        left.resize (48000);
        right.resize (48000);
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = 0.3f * std::sin (0.031f * static_cast<float> (i));
            right[i] = 0.3f * std::sin (0.017f * static_cast<float> (i));
        }
    }

    ~Harness() { processor->releaseResources(); }

    void run (int samples) { t2test::runThrough (*processor, left.data(), right.data(), samples, 480); }

    /** Runs `samples` counting the allocations made meanwhile. */
    std::size_t runCounted (int samples, std::size_t* frees)
    {
        t2test::AllocationCounter counter;
        run (samples);
        *frees = counter.deallocations();
        return counter.allocations();
    }

    /** Runs blocks until the normal crossfader rests on `factor` (false: not within a minute). The
        switch waits for the preparation thread's pass the factor change asks for, which under
        the sanitizers can take longer than the short runs there. */
    bool runUntilAtRest (int factor)
    {
        const auto& crossfader = processor->getNormalCrossfader();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        while (crossfader.current != factor || crossfader.isTransitioning())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            run (480);
        }
        return true;
    }

    const NormalProcessor* fastChain() const { return dynamic_cast<const NormalProcessor*> (processor->readChainSlot (1, 0)); }

    std::shared_ptr<ResetChainFactory> factory;
    std::unique_ptr<Tessel2::Processor> processor;
    std::vector<float> left, right;
};

/** How long the chains run between the resets: a second, or in the sanitizer builds 100 ms,
    still past a factor crossfade (a 10 ms pre-roll and a 25 ms fade) and the Body hold (25 ms). */
#ifdef T2_SANITIZED
constexpr int settle = 4800;
#else
constexpr int settle = 48000;
#endif

/** After a reset the Fast chain's Body hold counter runs down from 1200 by 16 a block: after
    480 samples it is still well above 0; a chain not reset for a second reads 0. */
void expectFreshlyReset (const NormalProcessor& chain, const char* path)
{
    EXPECT_GT (chain.bodyHoldCounter, 0) << path;
    EXPECT_LT (chain.bodyHoldCounter, 1200) << path;
}
} // namespace

TEST (NormalChainResetThroughProcessor, EachAudioThreadResetPathResetsTheChainWithoutAllocating)
{
    Harness h;
    ASSERT_TRUE (t2test::waitForAllChains (*h.processor));
    h.run (settle);
    const auto* chain = h.fastChain();
    ASSERT_NE (chain, nullptr);
    EXPECT_EQ (chain->bodyHoldCounter, 0);
    std::size_t frees = 0;

    // The continuity step: the Fast chain sits out while the Normal chain plays, then returns.
    t2test::selectEngineAndFactors (*h.processor, false, 0, 1);
#ifdef T2_SANITIZED
    ASSERT_TRUE (h.runUntilAtRest (1));
#endif
    h.run (settle);
    t2test::selectEngineAndFactors (*h.processor, false, 0, 0);
    EXPECT_EQ (h.runCounted (480, &frees), 0u);
    EXPECT_EQ (frees, 0u);
    expectFreshlyReset (*chain, "continuity step");
    h.run (settle);
    EXPECT_EQ (chain->bodyHoldCounter, 0);

    // The driver's reset request (going offline raises one).
    h.processor->setNonRealtime (true);
    ASSERT_TRUE (h.processor->isResetRequested());
    EXPECT_EQ (h.runCounted (480, &frees), 0u);
    EXPECT_EQ (frees, 0u);
    EXPECT_FALSE (h.processor->isResetRequested());
    expectFreshlyReset (*chain, "reset request");
    h.run (settle);
    EXPECT_EQ (chain->bodyHoldCounter, 0);

    // The engine change: to the legacy engine and back.
    t2test::selectEngineAndFactors (*h.processor, true, 0, 0);
    EXPECT_EQ (h.runCounted (4800, &frees), 0u);
    EXPECT_EQ (frees, 0u);
    t2test::selectEngineAndFactors (*h.processor, false, 0, 0);
    EXPECT_EQ (h.runCounted (480, &frees), 0u);
    EXPECT_EQ (frees, 0u);
    expectFreshlyReset (*chain, "engine change");
}

} // namespace normal_chain_reset_through_processor_test
