/*
 * Runs a loop that frees retired chains at each wake and starts a preparation pass when the
 * request counter differs from the last value handled. A pass works on its own copy of the
 * request, lists engine and factor pairs, and builds them in turn. The generation in the request
 * decides whether the pass may go on and which slots count as ready.
 */
#include "processor/chains/ChainPreparationThread.h"

#include "processor/driver/ChainSlotReader.h"
#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Tessel2
{
namespace
{
constexpr int wakeIntervalMs = 5;
}

Processor::ChainPreparationThread::ChainPreparationThread (Processor& owner)
    : soda::Thread ("Tessel2 chain preparation"),
      processor (owner)
{
}

Processor::ChainPreparationThread::~ChainPreparationThread()
{
    // Joins here because run() uses this class's members, which are destroyed before the base
    // class.
    stopAndJoin();
}

void Processor::ChainPreparationThread::stopAndJoin()
{
    // Set before stop() so that the loop already sees the flag when it wakes.
    stopFlag = true;
    stop();
}

void Processor::ChainPreparationThread::run()
{
    if (stopFlag)
        return;

    std::uint64_t handled = 0;
    while (! stopFlag && ! threadShouldExit())
    {
        wait (wakeIntervalMs);
        releaseRetiredChains();
        if (stopFlag || threadShouldExit())
            break;

        while (chainRequestCounter.load() != handled)
        {
            // Read before the request is copied. If the counter goes from 3 to 4 during a pass,
            // handled becomes 3 and the loop runs again, so the newer request is not lost.
            const auto noted = chainRequestCounter.load();
            ChainPrepareRequest request;
            {
                // Held only for the copy, so whoever writes a request need not wait for a whole
                // pass.
                const std::scoped_lock lock (processor.prepareRequestMutex);
                request = processor.prepareRequest;
            }
            // A pass that fails (memory exhaustion) leaves its slots for the next request.
            if (request.valid)
                core::invokeCatching ("a chain preparation pass", [&] { preparePass (request); });
            handled = noted;
            if (stopFlag)
                break;
        }
    }
}

void Processor::ChainPreparationThread::releaseRetiredChains()
{
    const std::scoped_lock lock (processor.chainMutex);
    for (auto& slot : processor.chainSlots)
        Tessel2::releaseRetiredChains (slot);
}

void Processor::ChainPreparationThread::preparePass (const ChainPrepareRequest& request)
{
    const bool legacyActive = processor.chooseLegacyEngine();
    const int legacyFactor = std::clamp (processor.legacyFactorSetting.load(), 0, 2);
    const int normalFactor = std::clamp (processor.normalFactorSetting.load(), 0, 2);

    std::vector<std::pair<int, int>> list;
    list.reserve (numChainSlots);
    if (legacyActive)
    {
        // List order is build order, so the engine in use comes first.
        buildPreparationList (list, legacyEngineKind, legacyFactor);
        buildPreparationList (list, normalEngineKind, normalFactor);
    }
    else
    {
        buildPreparationList (list, normalEngineKind, normalFactor);
        buildPreparationList (list, legacyEngineKind, legacyFactor);
    }

    for (const auto& [engine, factor] : list)
    {
        if (request.generation != processor.preparationGeneration.load())
            return;
        processor.buildChain (engine, factor, request);
        // The generation may have moved during the build, so it is checked again before readiness
        // is announced.
        if (request.generation != processor.preparationGeneration.load())
            return;
        if (allSlotsReady (request.generation))
            processor.chainsReadyGeneration = request.generation;
    }
}

bool Processor::ChainPreparationThread::allSlotsReady (std::uint64_t generation) const noexcept
{
    for (int i = 0; i < numChainSlots; ++i)
    {
        const auto index = static_cast<std::size_t> (i);
        const ChainSlotReader reader (processor.chainSlots[index], processor.generationStamps[index], generation);
        if (reader.get() == nullptr)
            return false;
    }
    return true;
}
} // namespace Tessel2
