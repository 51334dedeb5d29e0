/*
 * Implements a float buffer that can own aligned storage, show samples held elsewhere, or act as
 * an arena. For a new layout, setSize builds a temporary arena with reserveStorage, carves one
 * view from it with allocateFrom, fills that view, and only then takes over the storage and view
 * fields. The channel table sits in the same block as the rows, so pointsInto can tell from the
 * table's address whether a view depends on a buffer's storage. Arena users follow the same order:
 * add up bytesNeeded, reserve once, then carve.
 */
#include "dsp/filters/DspBuffer.h"

#include "dsp/filters/Float4.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

namespace core::dsp
{
namespace
{
constexpr std::size_t floatAlignment = 32;

// Rounds up to a multiple of 32: 40 bytes give (40 + 31) & ~31 = 64, while 0 and 32 stay as they
// are.
constexpr std::size_t ceil32 (std::size_t bytes) noexcept
{
    return (bytes + (floatAlignment - 1)) & ~(floatAlignment - 1);
}
} // namespace

DspBuffer::DspBuffer (float* const* channelTable, int channelCount, int sampleCount) noexcept
    : channels (channelTable),
      numChannels (channelTable != nullptr ? std::max (0, channelCount) : 0),
      numSamples (channelTable != nullptr ? std::max (0, sampleCount) : 0)
{
}

// The storage members keep their defaults, so a copy of an owner is a plain view and depends on
// that owner staying alive.
DspBuffer::DspBuffer (const DspBuffer& other) noexcept
{
    takeViewFields (other);
}

DspBuffer& DspBuffer::operator= (const DspBuffer& other) noexcept
{
    if (this == &other)
        return *this;

    // A view into this buffer's own storage must not free that storage on its way in.
    if (! other.pointsInto (*this))
    {
        storage.reset();
        alignedBase = nullptr;
        capacityBytes = 0;
        usedBytes = 0;
    }
    // With zero allocated counts, setSize cannot mistake the view now shown for its own layout and
    // resize it in place, even if the storage was kept.
    allocatedChannels = 0;
    allocatedSamples = 0;
    takeViewFields (other);
    return *this;
}

DspBuffer::DspBuffer (DspBuffer&& other) noexcept
    : storage (std::move (other.storage)),
      alignedBase (other.alignedBase),
      capacityBytes (other.capacityBytes),
      usedBytes (other.usedBytes),
      channels (other.channels),
      numChannels (other.numChannels),
      numSamples (other.numSamples),
      sampleOffset (other.sampleOffset),
      channelOffset (other.channelOffset),
      allocatedChannels (other.allocatedChannels),
      allocatedSamples (other.allocatedSamples)
{
    // The members were copied as plain values, so without this the source would keep pointers into
    // storage it no longer holds.
    other.makeEmpty();
}

DspBuffer& DspBuffer::operator= (DspBuffer&& other) noexcept
{
    if (this == &other)
        return *this;

    // A source that only views this buffer has no storage to give; moving its empty storage in
    // would free the samples it shows.
    if (other.storage.empty() && other.pointsInto (*this))
    {
        allocatedChannels = 0;
        allocatedSamples = 0;
        takeViewFields (other);
    }
    else
    {
        storage = std::move (other.storage);
        alignedBase = other.alignedBase;
        capacityBytes = other.capacityBytes;
        usedBytes = other.usedBytes;
        allocatedChannels = other.allocatedChannels;
        allocatedSamples = other.allocatedSamples;
        takeViewFields (other);
    }

    other.makeEmpty();
    return *this;
}

void DspBuffer::makeEmpty() noexcept
{
    storage.reset();
    alignedBase = nullptr;
    capacityBytes = 0;
    usedBytes = 0;
    allocatedChannels = 0;
    allocatedSamples = 0;
    clearViewFields();
}

void DspBuffer::clearViewFields() noexcept
{
    channels = nullptr;
    numChannels = 0;
    numSamples = 0;
    sampleOffset = 0;
    channelOffset = 0;
}

// Copies only what is shown. Storage and the allocated counts stay untouched, so callers must
// settle those themselves.
void DspBuffer::takeViewFields (const DspBuffer& other) noexcept
{
    channels = other.channels;
    numChannels = other.numChannels;
    numSamples = other.numSamples;
    sampleOffset = other.sampleOffset;
    channelOffset = other.channelOffset;
}

bool DspBuffer::pointsInto (const DspBuffer& other) const noexcept
{
    if (channels == nullptr || other.storage.empty())
        return false;
    // The table is compared as a byte address because allocateFrom places it inside the storage
    // block, ahead of the rows.
    const auto* table = reinterpret_cast<const std::byte*> (channels);
    const auto* first = other.storage.get();
    const auto* last = first + other.storage.size();
    return ! std::less<const std::byte*>() (table, first) && std::less<const std::byte*>() (table, last);
}

// Frees the storage held until now and leaves this buffer's view fields alone. The caller must
// copy out what it wants to keep beforehand and set the view fields afterwards.
void DspBuffer::adoptStorage (DspBuffer&& arena) noexcept
{
    // Moving the vector keeps its heap block, so every pointer carved from it stays valid.
    storage = std::move (arena.storage);
    alignedBase = arena.alignedBase;
    capacityBytes = arena.capacityBytes;
    usedBytes = arena.usedBytes;
    arena.alignedBase = nullptr;
    arena.capacityBytes = 0;
    arena.usedBytes = 0;
}

// With 8-byte pointers, 2 channels of 100 samples need a 32-byte table (16 padded) and two rows of
// 416 (400 padded), 864 bytes in total.
std::size_t DspBuffer::bytesNeeded (int channelCount, int sampleCount)
{
    if (channelCount < 0 || sampleCount < 0)
        throw std::bad_alloc();

    const auto tableBytes = ceil32 (sizeof (float*) * static_cast<std::size_t> (channelCount));
    const auto rowBytes = ceil32 (sizeof (float) * static_cast<std::size_t> (sampleCount));
    std::size_t rowsBytes = 0, total = 0;
    // Both steps need their check: with 64-bit sizes, the largest int for both counts still fits
    // the product and overflows only when the table is added.
    if (__builtin_mul_overflow (static_cast<std::size_t> (channelCount), rowBytes, &rowsBytes)
        || __builtin_add_overflow (tableBytes, rowsBytes, &total))
        throw std::bad_alloc();
    return total;
}

void DspBuffer::reserveStorage (std::size_t bytes)
{
    if (bytes > std::numeric_limits<std::size_t>::max() - (floatAlignment - 1))
        throw std::bad_alloc();

    // The arena's earlier contents are given up (nothing is carved from it yet), so a larger
    // block replaces the old one, zeroed and resident.
    const auto wanted = bytes + (floatAlignment - 1);
    // A block that is already large enough is kept with its old bytes, so views carved from it
    // later may show earlier samples.
    if (storage.size() < wanted)
        storage.allocate (wanted);

    const auto address = reinterpret_cast<std::uintptr_t> (storage.get());
    // Aligning skips at most 31 bytes, exactly the slack in wanted, so the requested bytes always
    // fit behind alignedBase.
    const auto aligned = (address + (floatAlignment - 1)) & ~static_cast<std::uintptr_t> (floatAlignment - 1);
    alignedBase = storage.get() + (aligned - address);
    // Holds the requested size, not the size of the block, so a reused larger block is still
    // carved only up to this request.
    capacityBytes = bytes;
    usedBytes = 0;

    // Whatever the view showed may have moved with the storage.
    clearViewFields();
    allocatedChannels = 0;
    allocatedSamples = 0;
}

// Places a channel table and its rows at the arena's first unused byte and advances usedBytes. The
// returned view points into the arena, which must keep its storage for as long as the view is
// used.
DspBuffer DspBuffer::allocateFrom (DspBuffer& arena, int channelCount, int sampleCount)
{
    const auto need = bytesNeeded (channelCount, sampleCount);

    DspBuffer view;
    view.numChannels = channelCount;
    view.numSamples = sampleCount;
    // Without channels there is no table to place, so the arena is not consumed and the view keeps
    // just its sample count.
    if (channelCount == 0)
        return view;

    // The subtraction cannot wrap, since usedBytes never passes capacityBytes.
    if (arena.alignedBase == nullptr || arena.capacityBytes - arena.usedBytes < need)
    {
        jassertfalse; // carving beyond the arena: size it with bytesNeeded first
        return {};
    }

    auto* const base = arena.alignedBase + arena.usedBytes;
    // Moving on by multiples of 32 keeps the next carve aligned: after the 864 bytes of a 2 x 100
    // view, the next one starts at 27 x 32.
    arena.usedBytes = std::min (arena.capacityBytes, arena.usedBytes + ceil32 (need));

    // These sizes must match the ones in bytesNeeded, or the rows would run past the bytes just
    // claimed.
    const auto tableBytes = ceil32 (sizeof (float*) * static_cast<std::size_t> (channelCount));
    const auto rowBytes = ceil32 (sizeof (float) * static_cast<std::size_t> (sampleCount));
    for (int c = 0; c < channelCount; ++c)
    {
        // In a 2 x 100 view the rows start 32 and 448 bytes from base. Placement new then creates
        // each table entry as a real pointer object in the raw bytes.
        auto* row = reinterpret_cast<float*> (base + tableBytes + static_cast<std::size_t> (c) * rowBytes);
        ::new (static_cast<void*> (base + static_cast<std::size_t> (c) * sizeof (float*))) float* (row);
    }
    view.channels = reinterpret_cast<float* const*> (base);
    return view;
}

void DspBuffer::setSize (int channelCount, int sampleCount, bool keepExistingContent,
                         bool clearExtraSpace, bool avoidReallocating)
{
    if (channelCount < 0 || sampleCount < 0)
        throw std::bad_alloc();

    // This comes before the flags are looked at, so a call with unchanged counts clears nothing,
    // even with clearExtraSpace.
    if (channelCount == numChannels && sampleCount == numSamples)
        return;

    // Saved now because the in-place path overwrites the members before it works out which samples
    // are new.
    const int oldChannels = numChannels;
    const int oldSamples = numSamples;

    // In place is possible only while the view starts at the origin of its own layout. A buffer
    // laid out for 2 x 512 can go to 2 x 256 and back without allocating, because its row pointers
    // stay put.
    if (avoidReallocating && capacityBytes != 0 && sampleOffset == 0 && channelOffset == 0
        && allocatedChannels >= channelCount && allocatedSamples >= sampleCount)
    {
        numChannels = channelCount;
        numSamples = sampleCount;
        if (clearExtraSpace)
        {
            if (! keepExistingContent)
            {
                clear();
            }
            else
            {
                for (int c = 0; c < channelCount; ++c)
                {
                    // Growing from 2 x 100 to 3 x 150 clears samples 100 to 149 of the two old
                    // channels and the whole third one. When the rows shrink, the length is 0.
                    const int from = c >= oldChannels ? 0 : std::min (oldSamples, sampleCount);
                    std::memset (getWritePointer (c) + from, 0, static_cast<std::size_t> (sampleCount - from) * sizeof (float));
                }
            }
        }
        return;
    }

    // The old storage stays in place while the new one is built, so a failed allocation changes
    // nothing and the old samples can still be read.
    DspBuffer arena;
    arena.reserveStorage (bytesNeeded (channelCount, sampleCount));
    DspBuffer view = allocateFrom (arena, channelCount, sampleCount);

    // Must come before the copy below, or it would wipe the samples being kept.
    if (clearExtraSpace && channelCount > 0)
        view.clear();

    // The source may be a view onto foreign memory too; its samples then end up in storage this
    // buffer owns.
    if (keepExistingContent && channels != nullptr)
    {
        const int keptChannels = std::min (oldChannels, channelCount);
        const int keptSamples = std::min (oldSamples, sampleCount);
        for (int c = 0; c < keptChannels; ++c)
            std::memcpy (view.getWritePointer (c), getReadPointer (c),
                         static_cast<std::size_t> (keptSamples) * sizeof (float));
    }

    // The old block goes away here, so the copying has to be finished. The table in view stays
    // valid because its block only changes owner.
    adoptStorage (std::move (arena));
    takeViewFields (view);
    sampleOffset = 0;
    channelOffset = 0;
    // Records the size the rows were laid out for, which later in-place calls compare against
    // while the visible counts shrink and grow.
    allocatedChannels = channelCount;
    allocatedSamples = sampleCount;
}

void DspBuffer::clear() const noexcept
{
    // Also covers a default-constructed buffer, whose channel table is null.
    if (isEmpty())
        return;
    // All bits zero is +0.0f. One memset a channel rather than a loop of stores: the same code
    // in an optimised build, and one range access where a sanitizer instruments each store.
    static_assert (std::numeric_limits<float>::is_iec559);
    for (int c = 0; c < numChannels; ++c)
        std::memset (getWritePointer (c), 0, static_cast<std::size_t> (numSamples) * sizeof (float));
}

// Each block of four is loaded before it is stored, so the destination may alias a source.
void DspBuffer::setToSum (const DspBuffer& a, const DspBuffer& b) const noexcept
{
    // This view's counts set the extent, so larger sources are read only in their leading channels
    // and samples.
    jassert (a.numChannels >= numChannels && b.numChannels >= numChannels);
    jassert (a.numSamples >= numSamples && b.numSamples >= numSamples);
    for (int c = 0; c < numChannels && numSamples > 0; ++c)
    {
        float* out = getWritePointer (c);
        const float* x = a.getReadPointer (c);
        const float* y = b.getReadPointer (c);
        transformFloat4 (out, x, y, numSamples, [] (auto p, auto q) { return p + q; });
    }
}

void DspBuffer::setToSumWithGain (const DspBuffer& a, const DspBuffer& b, float gain) const noexcept
{
    jassert (a.numChannels >= numChannels && b.numChannels >= numChannels);
    jassert (a.numSamples >= numSamples && b.numSamples >= numSamples);
    for (int c = 0; c < numChannels && numSamples > 0; ++c)
    {
        float* out = getWritePointer (c);
        const float* x = a.getReadPointer (c);
        const float* y = b.getReadPointer (c);
        // Only the second source is scaled: 0.5 and 0.25 with a gain of 2 give 1.0.
        transformFloat4 (out, x, y, numSamples, [gain] (auto p, auto q) { return p + q * gain; });
    }
}

void DspBuffer::setToProduct (const DspBuffer& a, const DspBuffer& b) const noexcept
{
    jassert (a.numChannels >= numChannels && b.numChannels >= numChannels);
    jassert (a.numSamples >= numSamples && b.numSamples >= numSamples);
    for (int c = 0; c < numChannels && numSamples > 0; ++c)
    {
        float* out = getWritePointer (c);
        const float* x = a.getReadPointer (c);
        const float* y = b.getReadPointer (c);
        transformFloat4 (out, x, y, numSamples, [] (auto p, auto q) { return p * q; });
    }
}

DspBuffer DspBuffer::getSubRange (int start, int length) const noexcept
{
    jassert (start >= 0 && length >= 0 && start <= numSamples - length);
    // start is clamped first because the limit for length depends on it: start 120 in 100 samples
    // becomes 100 and leaves length 0.
    start = std::clamp (start, 0, numSamples);
    length = std::clamp (length, 0, numSamples - start);

    DspBuffer view;
    view.takeViewFields (*this);
    view.numSamples = length;
    view.sampleOffset = sampleOffset + start;
    return view;
}

DspBuffer DspBuffer::getChannelRange (int first, int count) const noexcept
{
    jassert (first >= 0 && count >= 0 && first <= numChannels - count);
    first = std::clamp (first, 0, numChannels);
    count = std::clamp (count, 0, numChannels - first);

    DspBuffer view;
    view.takeViewFields (*this);
    view.numChannels = count;
    // The table pointer stays at the first channel and the offset selects the row, so channel 0 of
    // a range from 2 inside a range from 1 is table entry 3.
    view.channelOffset = channelOffset + first;
    return view;
}
} // namespace core::dsp
