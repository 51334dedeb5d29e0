// The processor's chain slots: building and publishing chains, reading slots, and the engine
// settings that decide which chains the preparation thread builds.

#include "processor/Processor.h"
#include "processor/chains/ChainPreparationThread.h"
#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <exception>

namespace Tessel2
{
namespace
{
/** A reader inside a slot for the guard's lifetime. */
class SlotReader
{
public:
    explicit SlotReader (ChainSlot& slotToRead) noexcept : slot (slotToRead) { slot.users.fetch_add (1); }
    ~SlotReader() { slot.users.fetch_sub (1); }

    SlotReader (const SlotReader&) = delete;
    SlotReader& operator= (const SlotReader&) = delete;

private:
    ChainSlot& slot;
};
} // namespace

void Processor::buildChain (int engineKind, int factor, const ChainPrepareRequest& request)
{
    const std::scoped_lock lock (chainMutex);
    if (preparationGeneration.load() != request.generation)
        return;

    const auto index = static_cast<std::size_t> (chainSlotIndex (engineKind, factor));
    auto& slot = chainSlots[index];
    auto& stamp = generationStamps[index];
    {
        const SlotReader reader (slot);
        if (stamp.load() == request.generation && slot.published.load() != nullptr)
            return;
    }

    std::shared_ptr<PreparedChain> chain;
    try
    {
        if (chainFactory != nullptr)
            chain = chainFactory->build (engineKind, std::clamp (factor, 0, 2), request);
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

    stamp.store (0);
    if (slot.current != nullptr)
        slot.retired.push_back (slot.current);
    slot.published.exchange (chain.get());
    slot.current = std::move (chain);
    if (slot.users.load() == 0)
        slot.retired.clear();
    stamp.store (request.generation);
}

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
    auto& slot = chainSlots[index];
    const SlotReader reader (slot);
    auto* chain = slot.published.load();
    if (generationStamps[index].load() != preparationGeneration.load())
        return nullptr;
    return chain;
}

std::int32_t Processor::readChainLatency (int engineKind, int factor) const noexcept
{
    const auto index = static_cast<std::size_t> (chainSlotIndex (engineKind, factor));
    auto& slot = chainSlots[index];
    const SlotReader reader (slot);
    auto* chain = slot.published.load();
    if (chain == nullptr || generationStamps[index].load() != preparationGeneration.load())
        return 0;
    return chain->getLatencySamples() + chain->getFixedBlockLength();
}

void Processor::resetStrictTruePeakReadouts() noexcept
{
    const auto generation = preparationGeneration.load();
    for (int factor = 0; factor <= 2; ++factor)
    {
        const auto index = static_cast<std::size_t> (chainSlotIndex (normalEngineKind, factor));
        if (generationStamps[index].load() != generation)
            continue;
        auto& slot = chainSlots[index];
        const SlotReader reader (slot);
        if (auto* chain = slot.published.load(); chain != nullptr && generationStamps[index].load() == generation)
            chain->resetStrictTruePeakReadouts();
    }
}

bool Processor::readOversamplingFactors()
{
    std::int32_t legacy = 0, normal = 1;
    {
        const std::scoped_lock lock (state.gui.mutex);
        legacy = readDynamicStateInt (state.gui.dynamicState, "legacy_oversampling_factor", 2, 0);
    }
    {
        const std::scoped_lock lock (state.gui.mutex);
        normal = readDynamicStateInt (state.gui.dynamicState, "normal_saturation_oversampling_factor", 2, 1);
    }
    const bool legacyChanged = legacyFactorSetting.exchange (legacy) != legacy;
    const bool normalChanged = normalFactorSetting.exchange (normal) != normal;
    if (normalChanged)
        resetStrictTruePeakReadouts();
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
    if (normalChanged)
        resetStrictTruePeakReadouts();
    return legacyChanged || normalChanged;
}

void Processor::onDynamicStateChanged()
{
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
        auto& slot = chainSlots[static_cast<std::size_t> (chainSlotIndex (legacyEngineKind, factor))];
        const SlotReader reader (slot);
        if (auto* chain = slot.published.load())
            chain->reset();
    }
}

void Processor::resetNormalChains() noexcept
{
    if (saturationAnalyser != nullptr)
        saturationAnalyser->resetAnalysis();
    for (int factor = 0; factor <= 2; ++factor)
    {
        auto& slot = chainSlots[static_cast<std::size_t> (chainSlotIndex (normalEngineKind, factor))];
        const SlotReader reader (slot);
        if (auto* chain = slot.published.load())
            chain->reset();
    }
}

void Processor::raiseChainRequest() noexcept
{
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

std::shared_ptr<ChainFactory> makeProductChainFactory() { return nullptr; }
} // namespace Tessel2
