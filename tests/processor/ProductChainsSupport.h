#pragma once

// The product's own chain factory behind a test gate: a processor built with it makes its real
// chains, while a test can hold the preparation thread's builds, inject failures and see which
// chains are still alive.

#include "processor/chains/ProductChainFactory.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace t2test
{
class HeldProductFactory final : public Tessel2::ChainFactory
{
public:
    std::shared_ptr<Tessel2::PreparedChain> build (int engine, int factor, const Tessel2::ChainPrepareRequest& request) override
    {
        const bool background = std::this_thread::get_id() != creatingThread;
        if (background && holdBackground.load())
        {
            backgroundBuildWaiting.open();
            (void) releaseBackground.waitOpen (std::chrono::seconds (120));
        }
        ++attempts;
        auto chain = product->build (engine, factor, request);
        const std::scoped_lock lock (mutex);
        chains.push_back (chain);
        return chain;
    }

    /** How many of the chains this factory built are still alive. */
    int alive() const
    {
        const std::scoped_lock lock (mutex);
        int n = 0;
        for (const auto& c : chains)
            n += c.expired() ? 0 : 1;
        return n;
    }

    /** The owning pointer of a chain this factory built, found by its address (null: freed). */
    std::shared_ptr<Tessel2::PreparedChain> find (const Tessel2::PreparedChain* chain) const
    {
        const std::scoped_lock lock (mutex);
        for (const auto& c : chains)
            if (auto locked = c.lock(); locked.get() == chain)
                return locked;
        return nullptr;
    }

    /** Set right after the processor exists, before its first preparation. */
    std::unique_ptr<Tessel2::ProductChainFactory> product;
    std::atomic<int> attempts { 0 };
    std::atomic<bool> holdBackground { false };
    std::thread::id creatingThread = std::this_thread::get_id();
    Gate backgroundBuildWaiting;
    Gate releaseBackground;

private:
    mutable std::mutex mutex;
    std::vector<std::weak_ptr<Tessel2::PreparedChain>> chains;
};

/** A processor with the product's chains behind `factory`'s gate. */
inline std::unique_ptr<Tessel2::Processor> makeProductProcessor (std::shared_ptr<HeldProductFactory> factory)
{
    auto processor = std::make_unique<Tessel2::Processor> (factory);
    factory->product = std::make_unique<Tessel2::ProductChainFactory> (*processor);
    return processor;
}

/** Waits for every slot with a timeout fit for the product's chains (slow under sanitizers). */
inline bool waitForAllProductChains (const Tessel2::Processor& processor)
{
    return waitUntil ([&] {
        return processor.getPreparationGeneration() != 0
            && processor.getChainsReadyGeneration() == processor.getPreparationGeneration();
    }, std::chrono::seconds (240));
}
} // namespace t2test
