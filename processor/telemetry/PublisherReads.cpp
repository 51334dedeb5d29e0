/*
 * Gives the publisher the processor's flags, its prepare request and the readouts held in prepared
 * chains. A chain is reached through a slot reader or a callback, and the values are copied out
 * before that access ends, so no chain pointer leaves these methods.
 */
#include "processor/Processor.h"

#include "chain/ChainTelemetry.h"
#include "processor/driver/ChainSlotReader.h"

#include <algorithm>
#include <mutex>

namespace Tessel2
{
bool Processor::isPublisherMeteringActive() const noexcept
{
    return (editorMeteringActive.load() || referenceLoopLoaded()) && ! nonRealtime.load();
}

bool Processor::isTruePeakEnabledForEngineInUse() const noexcept
{
    return engineInUseIsLegacy.load() ? truePeakFlags.legacy.load() : truePeakFlags.normal.load();
}

PreparedChain::LegacyMeterReadouts Processor::readLegacyMeterReadouts() const noexcept
{
    // The clamp keeps the factor within the three legacy slots: -1 reads slot factor 0, and 5
    // reads factor 2.
    const auto factor = std::clamp<std::int32_t> (legacyFactorInUse.load(), 0, 2);
    const auto index = static_cast<std::size_t> (chainSlotIndex (legacyEngineKind, factor));
    // `reader` has to live until the readouts are copied. Without a chain the result is a default
    // set of readouts.
    const ChainSlotReader reader (chainSlots[index], generationStamps[index], preparationGeneration.load());
    return reader.get() != nullptr ? reader.get()->readLegacyMeterReadouts() : PreparedChain::LegacyMeterReadouts {};
}

ChainPrepareRequest Processor::copyPrepareRequest() const
{
    // The returned copy is made before the lock is released, so the caller gets fields that belong
    // together.
    const std::scoped_lock lock (prepareRequestMutex);
    return prepareRequest;
}

bool Processor::readActiveNormalStereo (const std::uint64_t key, StereoRecord& record, double& chainSampleRate) const
{
    // `found` is set together with both outputs, so a false result leaves `record` and
    // `chainSampleRate` as the caller had them.
    bool found = false;
    useActiveNormalChain (key, [&] (PreparedChain* chain) {
        if (chain == nullptr)
            return;
        const auto* stereo = chain->readStereoRecord();
        if (stereo == nullptr || ! stereo->valid)
            return;
        record = *stereo;
        chainSampleRate = chain->getBuildSampleRate();
        found = true;
    });
    return found;
}
} // namespace Tessel2
