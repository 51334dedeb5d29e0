/*
 * Lends scratch buffers from one arena by index. A stack of free indices makes acquire and release
 * constant-time, while a bit per buffer records which are lent and lets both refuse a wrong
 * request. Resizing replaces the storage only and leaves that bookkeeping alone, so it must not
 * run while a buffer is borrowed.
 */
#include "legacy/core/dsp/BufferPool.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <limits>
#include <new>

namespace tessel2_legacy_core::dsp
{
BufferPool::BufferPool (SpecWrapper& ownerSpec, std::string nameToUse, int count, double lengthMsToUse)
    : SpecListener (ownerSpec, std::move (nameToUse)),
      lengthMs (lengthMsToUse),
      buffers (static_cast<std::size_t> (std::max (count, 0))),
      freeIndices (buffers.size()),
      inUse ((buffers.size() + 63) / 64, 0),
      freeCount (static_cast<int> (buffers.size()))
{
    // Filled N-1 .. 0, so that the first acquire pops index 0.
    for (std::size_t i = 0; i < freeIndices.size(); ++i)
        freeIndices[i] = static_cast<int> (freeIndices.size() - 1 - i);
    // Should this throw, the base destructor still takes the pool off the spec's list, since the
    // base is already built.
    BufferPool::specChanged();
}

BufferPool::~BufferPool() = default;

void BufferPool::specChanged()
{
    const auto& s = getSpec();
    if (lengthMs > 0.0)
    {
        const double samples = lengthMs * s.samplesPerMs;
        // Negated so that NaN is refused too; converting either to int would be undefined.
        if (! (samples < static_cast<double> (std::numeric_limits<int>::max())))
            throw std::bad_alloc();
        // Truncates: 1.5 ms at 44.1 samples per ms is 66.15, so 66 samples.
        resize (static_cast<int> (samples));
    }
    else
    {
        resize (s.maxBlockSize);
    }
}

void BufferPool::resize (int newLengthSamples)
{
    const std::size_t perBuffer = core::dsp::DspBuffer::bytesNeeded (2, newLengthSamples);
    if (! buffers.empty() && perBuffer > std::numeric_limits<std::size_t>::max() / buffers.size())
        throw std::bad_alloc();

    // Built beside the old storage, so both exist for a moment and a throw leaves the pool
    // untouched.
    core::dsp::DspBuffer newArena;
    newArena.reserveStorage (perBuffer * buffers.size());
    std::vector<core::dsp::DspBuffer> newViews (buffers.size());
    for (auto& view : newViews)
    {
        view = core::dsp::DspBuffer::allocateFrom (newArena, 2, newLengthSamples);
        view.clear();
    }

    // Nothing below throws: the pool switches to the new storage whole or not at all.
    arena = std::move (newArena);
    for (std::size_t i = 0; i < buffers.size(); ++i)
        buffers[i] = newViews[i];
    lengthSamples = newLengthSamples;
}

bool BufferPool::isInUse (int index) const noexcept
{
    if (index < 0 || index >= getCount())
        return false;
    const auto i = static_cast<std::size_t> (index);
    return (inUse[i / 64] >> (i % 64) & 1u) != 0;
}

void BufferPool::setInUse (int index, bool used) noexcept
{
    const auto i = static_cast<std::size_t> (index);
    // Index 70 is bit 6 of word 1.
    const std::uint64_t bit = std::uint64_t { 1 } << (i % 64);
    inUse[i / 64] = used ? (inUse[i / 64] | bit) : (inUse[i / 64] & ~bit);
}

BufferPool::Handle BufferPool::acquire() noexcept
{
    if (freeCount <= 0)
    {
        jassertfalse; // more buffers borrowed at once than the pool holds
        return {};
    }

    // The top of the stack sits at freeCount - 1; with three buffers the stack is 2, 1, 0 and the
    // first acquire reads index 0.
    const int index = freeIndices[static_cast<std::size_t> (freeCount - 1)];
    if (isInUse (index))
    {
        jassertfalse; // the free list names a buffer that is lent out
        return {};
    }

    --freeCount;
    setInUse (index, true);
    highWater = std::max (highWater, getCount() - freeCount);
    return { this, index };
}

void BufferPool::release (Handle& handle) noexcept
{
    if (handle.pool == nullptr)
        return;

    // The count check also keeps the push below inside `freeIndices`.
    if (handle.pool != this || ! isInUse (handle.index) || freeCount >= getCount())
    {
        jassertfalse; // a handle of another pool, or a buffer that is not lent out
        return;
    }

    setInUse (handle.index, false);
    freeIndices[static_cast<std::size_t> (freeCount++)] = handle.index;
    handle = {};
}
} // namespace tessel2_legacy_core::dsp
