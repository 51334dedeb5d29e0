#include "dsp/filters/BufferPool.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <new>

namespace core::dsp
{
BufferPool::BufferPool (int initialLengthSamples, double initialLengthMs)
    : lengthMs (initialLengthMs)
{
    // Bottom to top 11, 10, ..., 0, so buffer 0 is lent first, then 1, 2 and so on.
    for (std::size_t i = 0; i < numBuffers; ++i)
        freeStack[i] = numBuffers - 1 - i;
    resize (initialLengthSamples);
}

BufferPool::Handle BufferPool::acquire() noexcept
{
    if (freeCount == 0)
    {
        jassertfalse; // more buffers borrowed at once than the pool holds
        return {};
    }

    const auto index = freeStack[freeCount - 1];
    if (index >= numBuffers || inUse[index])
    {
        jassertfalse; // the free stack no longer matches the lent buffers
        return {};
    }

    --freeCount;
    inUse[index] = true;
    highWaterMark = std::max (highWaterMark, numBuffers - freeCount);
    return { this, index };
}

void BufferPool::release (const Handle& handle) noexcept
{
    if (handle.pool != this || handle.index >= numBuffers)
    {
        jassert (handle.pool == nullptr || handle.pool == this);
        jassert (handle.index < numBuffers);
        return;
    }

    if (inUse[handle.index] && freeCount < numBuffers)
    {
        inUse[handle.index] = false;
        freeStack[freeCount++] = handle.index;
    }
}

void BufferPool::resize (int newLengthSamples)
{
    const auto perBuffer = DspBuffer::bytesNeeded (numChannels, newLengthSamples);
    std::size_t total = 0;
    if (__builtin_mul_overflow (perBuffer, numBuffers, &total))
        throw std::bad_alloc();

    DspBuffer newArena;
    newArena.reserveStorage (total);
    std::array<DspBuffer, numBuffers> carved;
    for (auto& buffer : carved)
    {
        buffer = DspBuffer::allocateFrom (newArena, numChannels, newLengthSamples);
        buffer.clear();
    }

    // Nothing below throws, so a failed resize leaves the old buffers in place.
    arena = std::move (newArena);
    buffers = carved;
    lengthSamples = newLengthSamples;
    highWaterMark = numBuffers - freeCount;
}
} // namespace core::dsp
