#pragma once

#include "dsp/filters/DspBuffer.h"
#include "runtime/threads/SpscQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace Tessel2
{
/** The hand-off of paired blocks from the audio thread to a spectrum analyser thread: the audio
    thread stages a first signal (say the plug-in input), completes it with a second one of the
    same length (the output) and copies both into fixed slots of four channels (first left and
    right, second left and right); full slots go to the analyser through a ready queue, and the
    analyser gives them back through a free queue. Slots that cannot be finished or queued are
    marked in a dropped mask for the analyser to take back; nothing ever waits.

    `prepare` replaces the slots and both queues, so it runs while neither side does: the
    audio thread is stopped (the host's preparation) and so is the analyser thread (its owner's
    preparation stops it, sizes the hand-off and starts it again). `stage` and `complete` are the
    audio thread's (the only producer of ready slots); `takeReady`, `release` and
    `reclaimDropped` the analyser's (the only producer of free slots). */
class SpectrumSlotHandoff
{
public:
    static constexpr int numSlots = 64;
    /** `currentSlot` when no slot is being filled. */
    static constexpr int noSlot = numSlots;

    struct Slot
    {
        /** First left, first right, second left, second right; `capacity` samples each. */
        core::dsp::DspBuffer samples;
        std::int32_t fill = 0;
        std::int32_t delaySamples = 0;
        const void* tag = nullptr;
        /** The capture total at the slot's last sample. */
        std::uint64_t endPosition = 0;
    };

    /** Samples per slot: 10 ms at the rate, rounded up to a power of two within 256..4096. */
    [[nodiscard]] static int slotCapacityFor (double sampleRate) noexcept;

    /** Preparation, with the audio thread and the reader stopped: sizes the slots and the
        staging area for blocks of up to `blockSize` samples, fills the free queue with every slot
        and clears the counters. `generation`, when given, is the owner's switch generation
        (raised on every enable and disable, and outliving this hand-off): a pair begun under
        one generation is never continued under another. */
    void prepare (int blockSize, double sampleRate, const std::atomic<std::uint64_t>* generation = nullptr);

    /** Audio thread: offers a block as the first signal. When `open` is false, or the block is
        empty or longer than the staging area, nothing is staged; a slot left half-filled by an
        earlier pair is dropped either way when the previous staging was never completed or the
        owner's generation changed since the last staging. */
    void stage (const core::dsp::DspBuffer& block, const void* tag, bool open) noexcept;

    /** Audio thread: adds the second signal to the staged block (same length) and copies the
        pair into slots, handing full ones over. `latency` (samples, negative counts as 0) and
        the staged tag start a new slot when they differ from the open slot's. A generation
        changed since the staging drops the pair and the open slot. */
    void complete (const core::dsp::DspBuffer& block, int latency, bool open) noexcept;

    /** Analyser: takes the index of a full slot; false when none waits. */
    [[nodiscard]] bool takeReady (int& index);
    /** Analyser: gives a slot back for the audio thread to fill again. */
    void release (int index);
    /** Analyser: gives back every slot the audio thread dropped; returns how many. */
    int reclaimDropped();
    /** Analyser: gives back every full slot still waiting, unanalysed; returns how many. */
    int releaseAllReady();
    /** Analyser: true when blocks were lost since the last call. */
    [[nodiscard]] bool takeOverflow() noexcept { return overflow.exchange (false, std::memory_order_acq_rel); }

    [[nodiscard]] Slot& slot (int index) noexcept { return slots[static_cast<std::size_t> (index)]; }
    [[nodiscard]] int getSlotCapacity() const noexcept { return slotCapacity; }
    [[nodiscard]] bool isPrepared() const noexcept { return freeSlots != nullptr; }
    [[nodiscard]] std::uint64_t getCapturedSamples() const noexcept { return capturedSamples.load (std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t getDroppedMask() const noexcept { return droppedMask.load (std::memory_order_acquire); }

private:
    void dropCurrent() noexcept;
    [[nodiscard]] std::uint64_t currentGeneration() const noexcept
    {
        return generationSource != nullptr ? generationSource->load (std::memory_order_acquire) : 0;
    }

    std::array<Slot, numSlots> slots;
    std::unique_ptr<core::threads::SpscQueue<std::int32_t>> freeSlots;
    std::unique_ptr<core::threads::SpscQueue<std::int32_t>> readySlots;
    core::dsp::DspBuffer pendingFirst;
    int pendingCount = 0;
    const void* pendingTag = nullptr;
    int currentSlot = noSlot;
    int slotCapacity = 256;
    int stagingCapacity = 0;
    const std::atomic<std::uint64_t>* generationSource = nullptr;
    /** The generation the audio thread last staged under. */
    std::uint64_t generationSeen = 0;
    std::atomic<std::uint64_t> capturedSamples { 0 };
    std::atomic<std::uint64_t> droppedMask { 0 };
    std::atomic<bool> overflow { false };
};
} // namespace Tessel2
