#include "dsp/filters/BufferPoolCollection.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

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

BufferPool* BufferPoolCollection::find (std::string_view name) const noexcept
{
    const auto found = pools.find (name);
    return found != pools.end() ? found->second.get() : nullptr;
}

BufferPool* BufferPoolCollection::addPool (const std::string& name, double lengthMs)
{
    if (auto* existing = find (name))
        return existing;

    const auto length = lengthInSamples (lengthMs, owner->samplesPerMillisecond, owner->maxBlockSize);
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
        const auto length = lengthInSamples (pool->getLengthMs(), owner->samplesPerMillisecond, owner->maxBlockSize);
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
