/*
 * Lends the normal engine's chain named by a key to a callback, under its slot's reader, or hands
 * over null.
 */
#include "processor/Processor.h"

#include "processor/driver/ChainSlotReader.h"

namespace Tessel2
{
void Processor::useActiveNormalChain (const std::uint64_t key, const std::function<void (PreparedChain*)>& use) const
{
    const std::uint64_t generation = key / 4;
    const auto factor = static_cast<int> (key % 4);
    // Key 42 means generation 10, factor 2; remainder 3 names no normal chain.
    if (generation == 0 || factor == 3 || generation != preparationGeneration.load())
    {
        use (nullptr);
        return;
    }
    const auto index = static_cast<std::size_t> (chainSlotIndex (normalEngineKind, factor));
    const ChainSlotReader reader (chainSlots[index], generationStamps[index], generation);
    use (reader.get());
}
} // namespace Tessel2
