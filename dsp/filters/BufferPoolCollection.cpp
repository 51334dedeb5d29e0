#include "dsp/filters/BufferPoolCollection.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace core::dsp
{
BufferPoolCollection::BufferPoolCollection (core::SpecWrapper& ownerSpec)
    : owner (&ownerSpec)
{
    pools.max_load_factor (1.0f);
}

std::optional<int> BufferPoolCollection::lengthInSamples (double lengthMs, double samplesPerMillisecond,
                                                          int maxBlockSize) noexcept
{
    const double length = lengthMs > 0.0 ? lengthMs * samplesPerMillisecond : static_cast<double> (maxBlockSize);
    if (! std::isfinite (length) || length < 0.0 || length > static_cast<double> (std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int> (length);
}

std::optional<int> BufferPoolCollection::lengthFor (std::string_view name, double lengthMs) const noexcept
{
    auto length = lengthInSamples (lengthMs, owner->samplesPerMillisecond, owner->maxBlockSize);
    // The "block" pool lends buffers for a whole block: its 256-sample minimum, held in
    // milliseconds since a block shorter than that was prepared, must never leave it shorter than
    // a longer block prepared later (at another rate).
    if (length && name == blockPoolName)
        length = std::max (*length, owner->maxBlockSize);
    return length;
}

BufferPool* BufferPoolCollection::find (std::string_view name) const noexcept
{
    const auto found = pools.find (name);
    return found != pools.end() ? found->second.get() : nullptr;
}

BufferPool* BufferPoolCollection::addPool (const std::string& name, double lengthMs)
{
    if (auto* existing = find (name))
        return existing;

    const auto length = lengthFor (name, lengthMs);
    if (! length)
    {
        jassertfalse; // the pool's length cannot be expressed in samples at this spec
        return nullptr;
    }

    auto pool = std::make_unique<BufferPool> (*length, lengthMs);
    // try_emplace keeps a pool that another caller inserted in between; the new one is dropped.
    return pools.try_emplace (name, std::move (pool)).first->second.get();
}

BufferPool* BufferPoolCollection::addBlockPool()
{
    const double perMs = owner->samplesPerMillisecond;
    double lengthMs = -1.0;
    if (owner->maxBlockSize < minimumBlockPoolLength)
        lengthMs = perMs != 0.0 ? static_cast<double> (minimumBlockPoolLength) / perMs : 0.0;
    return addPool (std::string (blockPoolName), lengthMs);
}

BufferPool::Handle BufferPoolCollection::acquire (std::string_view name) noexcept
{
    auto* pool = find (name);
    if (pool == nullptr)
    {
        jassertfalse; // borrowing from a pool nobody added
        return {};
    }
    return pool->acquire();
}

void BufferPoolCollection::resizeToOwner()
{
    std::exception_ptr firstFailure;
    for (auto& [name, pool] : pools)
    {
        const auto length = lengthFor (name, pool->getLengthMs());
        if (! length)
        {
            jassertfalse; // the pool's length cannot be expressed in samples at this spec
            continue;
        }

        try
        {
            pool->resize (*length);
        }
        catch (...)
        {
            if (! firstFailure)
                firstFailure = std::current_exception();
        }
    }

    if (firstFailure)
        std::rethrow_exception (firstFailure);
}
} // namespace core::dsp
