// The processor's chain slots: building and publishing chains, reading slots, and the engine
// settings that decide which chains the preparation thread builds.

#include "processor/Processor.h"
#include "processor/chains/ChainPreparationThread.h"
#include "processor/driver/ChainSlotReader.h"
#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace Tessel2
{
// Runs one build from check to publication with the chain mutex held throughout, so builds never
// overlap and no other writer can touch the slot. An outdated request, a slot already filled for
// this generation, a null chain or an exception each end it early with the slot unchanged.
void Processor::buildChain (int engineKind, int factor, const ChainPrepareRequest& request)
{
    const std::scoped_lock lock (chainMutex);
    if (preparationGeneration.load() != request.generation)
        return;

    // The pair maps to one of six slots: engine 1 at factor 2 gives 3 + 2 = 5, and a factor of 7
    // is held to 2, as the clamp before the build does.
    const auto index = static_cast<std::size_t> (chainSlotIndex (engineKind, factor));
    auto& slot = chainSlots[index];
    auto& stamp = generationStamps[index];
    // The reader lives only for this `if`, so it has left the slot before the publication below
    // looks for readers and releases retired chains.
    if (const ChainSlotReader reader (slot, stamp, request.generation); reader.get() != nullptr)
        return;

    std::shared_ptr<PreparedChain> chain;
    try
    {
        if (chainFactory != nullptr)
            chain = chainFactory->build (engineKind, std::clamp (factor, 0, 2), request);
        // Needs the finished chain, because the delay's length comes from the chain's own longest
        // latency and block length. It can throw, so it belongs in the same `try`, before anything
        // is published.
        if (chain != nullptr)
            chain->prepareAlignmentDelay();
    }
    catch (...)
    {
        core::logUncaughtException ("building a processing chain (the slot keeps what it had)");
        return;
    }
    if (chain == nullptr)
        return;

    // A preparation that started during the build makes this chain stale: it is never published
    // and goes when `chain` does.
    if (preparationGeneration.load() != request.generation)
        return;

    try
    {
        // The constructor's reservation is what may throw, and it comes before the first step. On
        // failure the new chain is destroyed and the slot keeps its old chain and stamp.
        ChainSlotPublication (slot, stamp, std::move (chain), request.generation).run();
    }
    catch (const std::bad_alloc&)
    {
        core::logUncaughtException ("publishing a processing chain (the slot keeps what it had)");
    }
}

// Puts the selected factor first so that its chain is built before the others. Entries are
// appended, so one list can take both engines: for engine 1 with factor 1 selected it gains (1,1),
// (1,0), (1,2).
void Processor::buildPreparationList (std::vector<std::pair<int, int>>& list, int engineKind, int selectedFactor)
{
    const auto add = [&list, engineKind] (int factor) {
        const std::pair<int, int> pair { engineKind, factor };
        if (std::find (list.begin(), list.end(), pair) == list.end())
            list.push_back (pair);
    };
    add (selectedFactor);
    for (int factor = 0; factor <= 2; ++factor)
        add (factor);
}

PreparedChain* Processor::readChainSlot (int engineKind, int factor) const noexcept
{
    const auto index = static_cast<std::size_t> (chainSlotIndex (engineKind, factor));
    const ChainSlotReader reader (chainSlots[index], generationStamps[index], preparationGeneration.load());
    return reader.get();
}

// Adds the fixed block to the chain's own latency: 100 samples with a block of 64 gives 164. The
// result is 0 when the slot holds no chain of the current generation. The reader stays in scope
// while the chain is asked.
std::int32_t Processor::readChainLatency (int engineKind, int factor) const noexcept
{
    const auto index = static_cast<std::size_t> (chainSlotIndex (engineKind, factor));
    const ChainSlotReader reader (chainSlots[index], generationStamps[index], preparationGeneration.load());
    auto* chain = reader.get();
    return chain != nullptr ? chain->getLatencySamples() + chain->getFixedBlockLength() : 0;
}

void Processor::requestStrictTruePeakReset() noexcept
{
    // A flag, not a count: several requests before the audio thread's next block lead to one
    // restart.
    strictTruePeakResetRequested.store (true, std::memory_order_release);
}

void Processor::applyStrictTruePeakResetRequest() noexcept
{
    // Reading and clearing are one atomic operation, so a request raised just afterwards stays set
    // for the next call.
    if (strictTruePeakResetRequested.exchange (false, std::memory_order_acq_rel))
        resetStrictTruePeakReadouts();
}

void Processor::resetStrictTruePeakReadouts() noexcept
{
    // Loaded once so that all three slots are checked against the same generation; a slot with
    // another stamp is skipped.
    const auto generation = preparationGeneration.load();
    for (int factor = 0; factor <= 2; ++factor)
    {
        const auto index = static_cast<std::size_t> (chainSlotIndex (normalEngineKind, factor));
        const ChainSlotReader reader (chainSlots[index], generationStamps[index], generation);
        if (auto* chain = reader.get())
            chain->resetStrictTruePeakReadouts();
    }
}

bool Processor::readOversamplingFactors()
{
    std::int32_t legacy = 0, normal = 1;
    {
        // Both factors under one lock, so that they come from one version of the dynamic state.
        const std::scoped_lock lock (state.gui.mutex);
        legacy = readDynamicStateInt (state.gui.dynamicState, "legacy_oversampling_factor", 2, 0);
        normal = readDynamicStateInt (state.gui.dynamicState, "normal_saturation_oversampling_factor", 2, 1);
    }
    // `exchange` stores the new value and returns the old one, so a setting going from 1 to 2
    // reports a change once and the next call reports none. Separate statements make sure both
    // settings are stored even when the first has changed.
    const bool legacyChanged = legacyFactorSetting.exchange (legacy) != legacy;
    const bool normalChanged = normalFactorSetting.exchange (normal) != normal;
    // The chains are the audio thread's: it restarts their readouts at its next block.
    if (normalChanged)
        requestStrictTruePeakReset();
    return legacyChanged || normalChanged;
}

bool Processor::readTruePeakFlags()
{
    bool legacy = false, normal = false;
    {
        const std::scoped_lock lock (state.gui.mutex);
        legacy = readDynamicStateInt (state.gui.dynamicState, "legacy_true_peak", 1, 0) != 0;
        normal = readDynamicStateInt (state.gui.dynamicState, "normal_true_peak", 1, 0) != 0;
    }
    auto& flags = truePeakFlags;
    const bool legacyChanged = flags.legacy.exchange (legacy) != legacy;
    const bool normalChanged = flags.normal.exchange (normal) != normal;
    // The chains are the audio thread's: it restarts their readouts at its next block.
    if (normalChanged)
        requestStrictTruePeakReset();
    return legacyChanged || normalChanged;
}

void Processor::onDynamicStateChanged()
{
    // Both reads finish before either result is tested; joined in one `||`, a changed factor would
    // skip storing the true-peak flags. Only a factor change asks for chains, while either change
    // is reported to the host.
    const bool factorChanged = readOversamplingFactors();
    const bool flagChanged = readTruePeakFlags();
    if (factorChanged)
        raiseChainRequest();
    if (factorChanged || flagChanged)
        updateHostDisplay (juce::AudioProcessor::ChangeDetails {}.withProgramChanged (true).withNonParameterStateChanged (true));
}

void Processor::resetLegacyChains() noexcept
{
    for (int factor = 0; factor <= 2; ++factor)
    {
        // Not tied to the current preparation generation, unlike the readout restart, so a chain
        // left from an earlier preparation has its history cleared too.
        const ChainSlotReader reader (chainSlots[static_cast<std::size_t> (chainSlotIndex (legacyEngineKind, factor))],
                                      ChainSlotReader::anyGeneration);
        if (auto* chain = reader.get())
            chain->reset();
    }
}

void Processor::resetNormalChains() noexcept
{
    if (saturationAnalyser != nullptr)
        saturationAnalyser->resetAnalysis();
    for (int factor = 0; factor <= 2; ++factor)
    {
        const ChainSlotReader reader (chainSlots[static_cast<std::size_t> (chainSlotIndex (normalEngineKind, factor))],
                                      ChainSlotReader::anyGeneration);
        if (auto* chain = reader.get())
            chain->reset();
    }
}

void Processor::raiseChainRequest() noexcept
{
    // Only counts the request and builds nothing here. Without a preparation thread the request is
    // dropped.
    if (chainPreparationThread != nullptr)
        chainPreparationThread->chainRequestCounter.fetch_add (1);
}

std::uint64_t Processor::getChainRequestCount() const noexcept
{
    return chainPreparationThread != nullptr ? chainPreparationThread->chainRequestCounter.load() : 0;
}

bool Processor::isChainPreparationThreadRunning() const noexcept
{
    return chainPreparationThread != nullptr && chainPreparationThread->isRunning();
}
} // namespace Tessel2
