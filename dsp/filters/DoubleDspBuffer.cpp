/*
 * Manages planar rows of doubles that an object either owns in one arena or merely shows. setSize
 * works out the bytes with rowBytesNeeded, reuses or replaces the arena, and layRows then fills
 * the channel table and points the view fields at it. Copies and sub-ranges take only the view
 * fields, so they share samples and own nothing. Both assignments ask pointsInto first, because
 * the incoming view may depend on the table this object would otherwise free.
 */
#include "dsp/filters/DoubleDspBuffer.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <functional>
#include <new>

namespace core::dsp
{
namespace
{
constexpr std::size_t alignment = 32;
constexpr std::size_t doublesPerAlignment = alignment / sizeof (double);

// Rounds up to a multiple of 4 doubles, which is 32 bytes: 5 samples give (5 + 3) & ~3 = 8, and 0
// stays 0.
constexpr std::size_t strideInDoubles (int numSamples) noexcept
{
    return (static_cast<std::size_t> (numSamples) + (doublesPerAlignment - 1)) & ~(doublesPerAlignment - 1);
}
} // namespace

// A null table forces both counts to 0, so isEmpty holds and clear returns before touching the
// table.
DoubleDspBuffer::DoubleDspBuffer (double* const* channelTable, int channelCount, int sampleCount) noexcept
    : channels (channelTable),
      numChannels (channelTable != nullptr ? std::max (0, channelCount) : 0),
      numSamples (channelTable != nullptr ? std::max (0, sampleCount) : 0)
{
}

DoubleDspBuffer::DoubleDspBuffer (const DoubleDspBuffer& other) noexcept
{
    takeViewFields (other);
}

DoubleDspBuffer& DoubleDspBuffer::operator= (const DoubleDspBuffer& other) noexcept
{
    if (this == &other)
        return *this;

    // A view into this buffer's own rows must not free them on its way in.
    if (! other.pointsInto (*this))
        releaseStorage();
    takeViewFields (other);
    // capacity describes rows laid out by setSize; the view fields now follow another buffer, even
    // when the arena was kept.
    capacity = 0;
    return *this;
}

DoubleDspBuffer::DoubleDspBuffer (DoubleDspBuffer&& other) noexcept
    : arena (std::move (other.arena)),
      table (std::move (other.table)),
      alignedBase (other.alignedBase),
      arenaBytes (other.arenaBytes)
{
    takeViewFields (other);
    capacity = other.capacity;
    // The source still holds alignedBase and channels pointing at memory that has changed owner,
    // so both are reset to leave it empty.
    other.releaseStorage();
    other.clearViewFields();
}

DoubleDspBuffer& DoubleDspBuffer::operator= (DoubleDspBuffer&& other) noexcept
{
    if (this == &other)
        return *this;

    // Taking the other branch here would replace this arena with the source's empty one and leave
    // the view pointing at freed rows.
    if (other.arena.empty() && other.pointsInto (*this))
    {
        takeViewFields (other);
        capacity = 0;
    }
    else
    {
        // Moving the vectors keeps their heap blocks, so the row pointers stay valid.
        arena = std::move (other.arena);
        table = std::move (other.table);
        alignedBase = other.alignedBase;
        arenaBytes = other.arenaBytes;
        takeViewFields (other);
        capacity = other.capacity;
    }
    other.releaseStorage();
    other.clearViewFields();
    return *this;
}

void DoubleDspBuffer::releaseStorage() noexcept
{
    // Swapping with an empty temporary gives the heap block back, whereas vector::clear would keep
    // its capacity.
    std::vector<std::byte>().swap (arena);
    std::vector<double*>().swap (table);
    alignedBase = nullptr;
    arenaBytes = 0;
}

void DoubleDspBuffer::clearViewFields() noexcept
{
    channels = nullptr;
    numChannels = 0;
    numSamples = 0;
    sampleOffset = 0;
    channelOffset = 0;
    capacity = 0;
}

void DoubleDspBuffer::takeViewFields (const DoubleDspBuffer& other) noexcept
{
    channels = other.channels;
    numChannels = other.numChannels;
    numSamples = other.numSamples;
    sampleOffset = other.sampleOffset;
    channelOffset = other.channelOffset;
}

// Looks at where the channel table lies, not at the samples. std::less gives a total order even
// for pointers into unrelated arrays, which the built-in comparison does not promise.
bool DoubleDspBuffer::pointsInto (const DoubleDspBuffer& other) const noexcept
{
    if (channels == nullptr || other.table.empty())
        return false;
    const auto* first = other.table.data();
    const auto* last = first + other.table.size();
    return ! std::less<double* const*>() (channels, first) && std::less<double* const*>() (channels, last);
}

std::size_t DoubleDspBuffer::rowBytesNeeded (int channelCount, int sampleCount)
{
    if (channelCount < 0 || sampleCount < 0)
        throw std::bad_alloc();

    // Two channels of 5 samples take 2 x 8 doubles x 8 bytes = 128 bytes.
    const auto rowBytes = strideInDoubles (sampleCount) * sizeof (double);
    std::size_t total = 0;
    if (__builtin_mul_overflow (static_cast<std::size_t> (channelCount), rowBytes, &total))
        throw std::bad_alloc();
    return total;
}

void DoubleDspBuffer::layRows (int channelCount, int sampleCount) noexcept
{
    // The table has room for channelCount entries (resize within its capacity cannot throw).
    table.resize (static_cast<std::size_t> (channelCount));
    const auto stride = strideInDoubles (sampleCount);
    auto* const base = reinterpret_cast<double*> (alignedBase);
    for (int c = 0; c < channelCount; ++c)
        table[static_cast<std::size_t> (c)] = base + static_cast<std::size_t> (c) * stride;

    channels = table.data();
    numChannels = channelCount;
    numSamples = sampleCount;
    sampleOffset = 0;
    channelOffset = 0;
    // Counts samples without row padding, so 2 channels of 5 give 10.
    capacity = static_cast<std::size_t> (channelCount) * static_cast<std::size_t> (sampleCount);
}

void DoubleDspBuffer::setSize (int channelCount, int sampleCount, bool clearRows)
{
    if (channelCount < 0 || sampleCount < 0)
        throw std::bad_alloc();

    if (channelCount == numChannels && sampleCount == numSamples)
        return;

    const auto need = rowBytesNeeded (channelCount, sampleCount);
    // The table's capacity counts as well, because layRows is noexcept and a growing resize that
    // threw there would end the program.
    const bool fits = ! arena.empty() && arenaBytes >= need
                      && table.capacity() >= static_cast<std::size_t> (channelCount);

    if (! fits)
    {
        // Keeps need + alignment from wrapping and from exceeding the vector's limit, which would
        // raise std::length_error instead of std::bad_alloc.
        if (need > arena.max_size() - alignment)
            throw std::bad_alloc();

        // Everything that can fail happens before the old storage is touched.
        std::vector<std::byte> newArena (need + alignment);
        std::vector<double*> newTable;
        newTable.reserve (static_cast<std::size_t> (channelCount));

        // After the swaps the local vectors hold the old storage and free it at the end of this
        // block.
        arena.swap (newArena);
        table.swap (newTable);
        const auto address = reinterpret_cast<std::uintptr_t> (arena.data());
        // An address 16 bytes past a boundary is padded by 16, an aligned one by 0. Padding is at
        // most 31, so the 32 extra bytes always leave room for need.
        const auto padding = ((address + (alignment - 1)) & ~static_cast<std::uintptr_t> (alignment - 1)) - address;
        alignedBase = arena.data() + padding;
        arenaBytes = arena.size() - padding;
    }

    layRows (channelCount, sampleCount);

    // A new arena is already zeroed by its vector, but a reused one still holds earlier samples.
    if (clearRows)
        clear();
}

void DoubleDspBuffer::clear() const noexcept
{
    if (isEmpty())
        return;
    for (int c = 0; c < numChannels; ++c)
        std::fill_n (getWritePointer (c), numSamples, 0.0);
}

DoubleDspBuffer DoubleDspBuffer::getSubRange (int start, int length) const noexcept
{
    // Comparing with numSamples - length avoids an overflowing start + length. Where the assertion
    // is compiled out the clamps apply: start 8, length 5 in 10 samples gives 2 samples.
    jassert (start >= 0 && length >= 0 && start <= numSamples - length);
    start = std::clamp (start, 0, numSamples);
    length = std::clamp (length, 0, numSamples - start);

    DoubleDspBuffer view;
    view.takeViewFields (*this);
    view.numSamples = length;
    // Offsets add up because nested views share one table whose row pointers never move: sample 10
    // of a view starting at 20 is sample 30.
    view.sampleOffset = sampleOffset + start;
    return view;
}

DoubleDspBuffer DoubleDspBuffer::getChannelRange (int first, int count) const noexcept
{
    jassert (first >= 0 && count >= 0 && first <= numChannels - count);
    first = std::clamp (first, 0, numChannels);
    count = std::clamp (count, 0, numChannels - first);

    DoubleDspBuffer view;
    view.takeViewFields (*this);
    view.numChannels = count;
    view.channelOffset = channelOffset + first;
    return view;
}
} // namespace core::dsp
