/*
 * Pairs two equally long signals on the audio thread and passes them in fixed-size slots to the
 * analyser thread. Staging copies the first signal aside; completing adds the second, and the pair
 * is spread over as many slots as it needs. A slot index moves from the free queue to the slot
 * being filled, then to the ready queue and back through release, or through the dropped mask when
 * the slot has to be abandoned. Each staging must be followed by its completion before the next
 * one, or the pair is broken off and reported through the overflow flag.
 */
#include "metering/SpectrumSlotHandoff.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Tessel2
{
int SpectrumSlotHandoff::slotCapacityFor (double sampleRate) noexcept
{
    // A rate that is zero, negative, infinite or NaN counts as 44100.
    const double rate = sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 44100.0;
    const double tenMs = std::ceil (rate * 0.01);
    int capacity = 256;
    // At 48000 Hz, 10 ms is 480 samples, which gives 512; at 192000 Hz, 1920 samples give 2048.
    while (capacity < 4096 && static_cast<double> (capacity) < tenMs)
        capacity *= 2;
    return capacity;
}

void SpectrumSlotHandoff::prepare (int blockSize, double sampleRate, const std::atomic<std::uint64_t>* generation)
{
    generationSource = generation;
    // Taking the current value here keeps the first staging from seeing a generation change that
    // happened before preparation.
    generationSeen = currentGeneration();
    slotCapacity = slotCapacityFor (sampleRate);
    stagingCapacity = std::max (1, blockSize);
    pendingFirst.setSize (2, stagingCapacity);
    for (auto& s : slots)
    {
        s.samples.setSize (4, slotCapacity);
        s.fill = 0;
        s.delaySamples = 0;
        s.tag = nullptr;
        s.endPosition = 0;
    }
    // Both queues hold every slot without growing.
    freeSlots = std::make_unique<core::threads::SpscQueue<std::int32_t>> (numSlots + 1);
    readySlots = std::make_unique<core::threads::SpscQueue<std::int32_t>> (numSlots + 1);
    for (std::int32_t i = 0; i < numSlots; ++i)
        (void) freeSlots->tryPush (i);
    pendingCount = 0;
    pendingTag = nullptr;
    currentSlot = noSlot;
    capturedSamples = 0;
    droppedMask = 0;
    overflow = false;
}

// Only marks the slot's bit, because pushing to the free queue belongs to the analyser. The slot
// stays out of use until reclaimDropped releases it. The early return also keeps the shift below
// 64, the width of the mask.
void SpectrumSlotHandoff::dropCurrent() noexcept
{
    if (currentSlot == noSlot)
        return;
    droppedMask.fetch_or (std::uint64_t { 1 } << currentSlot, std::memory_order_acq_rel);
    currentSlot = noSlot;
}

void SpectrumSlotHandoff::stage (const core::dsp::DspBuffer& block, const void* tag, bool open) noexcept
{
    const auto generation = currentGeneration();
    if (pendingCount != 0 || generation != generationSeen)
    {
        // The previous first signal never got its second, or the analyser was switched off and
        // on since: the pair in the open slot is broken.
        if (pendingCount != 0 || currentSlot != noSlot)
            overflow.store (true, std::memory_order_release);
        dropCurrent();
    }
    pendingCount = 0;
    generationSeen = generation;

    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    if (! open || freeSlots == nullptr || n < 1 || channels < 1 || n > stagingCapacity)
    {
        dropCurrent();
        return;
    }
    std::memcpy (pendingFirst.getWritePointer (0), block.getReadPointer (0), sizeof (float) * static_cast<std::size_t> (n));
    // The second channel is channel 1 when there is one; a mono block has its only channel copied
    // to both sides.
    std::memcpy (pendingFirst.getWritePointer (1), block.getReadPointer (std::min (channels, 2) - 1),
                 sizeof (float) * static_cast<std::size_t> (n));
    // A count other than 0 is what tells complete that a first signal is waiting.
    pendingCount = n;
    pendingTag = tag;
}

void SpectrumSlotHandoff::complete (const core::dsp::DspBuffer& block, int latency, bool open) noexcept
{
    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    const int staged = pendingCount;
    // Cleared before any check, so every way out of this method ends the pair and the next stage
    // does not take it for an unfinished one.
    pendingCount = 0;
    if (! open || freeSlots == nullptr || staged == 0 || n != staged || channels < 1 || currentGeneration() != generationSeen)
    {
        dropCurrent();
        // With nothing staged there was no pair to lose, so the analyser is not told of an
        // overflow.
        if (staged != 0)
            overflow.store (true, std::memory_order_release);
        return;
    }

    // Counts the whole block even if no slot can be found for it, so later end positions still
    // follow the capture's timeline.
    const auto before = capturedSamples.fetch_add (static_cast<std::uint64_t> (n), std::memory_order_acq_rel);
    const int delay = std::max (0, latency);
    if (currentSlot != noSlot)
    {
        const auto& filling = slots[static_cast<std::size_t> (currentSlot)];
        // A slot carries one delay and one tag for all its samples, so a part-filled slot cannot
        // continue when either changes.
        if (filling.delaySamples != delay || filling.tag != pendingTag)
            dropCurrent();
    }

    const float* sources[4] = { pendingFirst.getReadPointer (0), pendingFirst.getReadPointer (1), block.getReadPointer (0),
                                block.getReadPointer (std::min (channels, 2) - 1) };
    int placed = 0;
    // With 512-sample slots and blocks of 480, the second block puts 32 samples into the open
    // slot, which ends at position 512, and the other 448 into a new slot, which ends at 960.
    while (placed < n)
    {
        if (currentSlot == noSlot)
        {
            std::int32_t index = 0;
            // With no free slot the loop stops rather than waits; placed then stays below n and
            // the loss is reported after the loop.
            if (! freeSlots->tryPop (index) || index < 0 || index >= numSlots)
                break;
            currentSlot = index;
            auto& fresh = slots[static_cast<std::size_t> (index)];
            fresh.fill = 0;
            fresh.delaySamples = delay;
            fresh.tag = pendingTag;
        }
        auto& s = slots[static_cast<std::size_t> (currentSlot)];
        const int count = std::min (slotCapacity - s.fill, n - placed);
        for (int ch = 0; ch < 4; ++ch)
            std::memcpy (s.samples.getWritePointer (ch) + s.fill, sources[ch] + placed, sizeof (float) * static_cast<std::size_t> (count));
        s.fill += count;
        placed += count;
        s.endPosition = before + static_cast<std::uint64_t> (placed);
        if (s.fill == slotCapacity)
        {
            // If the ready queue refuses the slot, the mask takes it instead, so its index still
            // finds its way back to the free queue.
            if (! readySlots->tryPush (static_cast<std::int32_t> (currentSlot)))
                droppedMask.fetch_or (std::uint64_t { 1 } << currentSlot, std::memory_order_acq_rel);
            currentSlot = noSlot;
        }
    }
    if (placed < n)
        overflow.store (true, std::memory_order_release);
}

bool SpectrumSlotHandoff::takeReady (int& index)
{
    std::int32_t taken = 0;
    if (readySlots == nullptr || ! readySlots->tryPop (taken))
        return false;
    index = taken;
    return true;
}

void SpectrumSlotHandoff::release (int index)
{
    if (freeSlots == nullptr || index < 0 || index >= numSlots)
        return;
    slots[static_cast<std::size_t> (index)].fill = 0;
    (void) freeSlots->tryPush (static_cast<std::int32_t> (index));
}

int SpectrumSlotHandoff::releaseAllReady()
{
    int count = 0;
    // Slots that become ready while this loop runs are released and counted too.
    for (int index = 0; takeReady (index); ++count)
        release (index);
    return count;
}

int SpectrumSlotHandoff::reclaimDropped()
{
    // The exchange takes all marks in one step, so a slot dropped after it is left for the next
    // call. A mask of binary 101 releases slots 0 and 2 and returns 2.
    auto mask = droppedMask.exchange (0, std::memory_order_acq_rel);
    int count = 0;
    for (int i = 0; mask != 0; ++i, mask >>= 1)
        if ((mask & 1) != 0)
        {
            release (i);
            ++count;
        }
    return count;
}
} // namespace Tessel2
