/*
 * Maps names to pools it owns, each built on the same spec as the collection and listening to it
 * directly.
 */
#include "legacy/core/dsp/BufferPoolCollection.h"

namespace tessel2_legacy_core::dsp
{
BufferPoolCollection::BufferPoolCollection (SpecWrapper& ownerSpec)
    : SpecListener (ownerSpec, "BufferPoolCollection")
{
    pools.max_load_factor (1.0f);
}

BufferPoolCollection::~BufferPoolCollection() = default;

BufferPool& BufferPoolCollection::addPool (const std::string& poolName, int count, double lengthMs)
{
    // Built before the map is touched, so a throw adds no empty entry and leaves an existing pool
    // of that name in place.
    auto pool = std::make_unique<BufferPool> (getSpec(), poolName, count, lengthMs);
    auto& slot = pools[poolName];
    slot = std::move (pool);
    return *slot;
}

BufferPool* BufferPoolCollection::lookup (const std::string& poolName) const noexcept
{
    const auto it = pools.find (poolName);
    return it != pools.end() ? it->second.get() : nullptr;
}
} // namespace tessel2_legacy_core::dsp
