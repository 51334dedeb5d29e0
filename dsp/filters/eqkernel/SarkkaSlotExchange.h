#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace core::dsp::modern_filter_detail
{
/** The life of a request or result slot of the coefficient exchange. Request slots use Free to
    Taken; result slots all six. */
enum class SlotState : std::int32_t
{
    Free = 0,    ///< nobody's; the side that wants it claims it by compare-and-swap
    Writing = 1, ///< being filled by the side that claimed it
    Ready = 2,   ///< filled and handed over
    Taken = 3,   ///< claimed by the receiving side, being read
    Current = 4, ///< result: the one being played
    Fading = 5   ///< result: the one being faded out
};

/** The lock-free hand-over between an owner's audio thread and the coefficient worker: three
    request slots going out and three result slots coming back, each guarded by an atomic
    SlotState, a generation counter that makes older requests stale, and the index of the newest
    ready result.

    A slot's payload is written only by the side that moved it to Writing and read only by the
    side that holds it (Taken, Current, Fading), so payloads need no lock. The owner side
    (queueRequest, the candidate / current / fading bookkeeping) belongs to one audio thread; the
    worker side (serve) to the worker thread. Nothing waits: every claim is one compare-and-swap
    attempt per slot. */
template <typename Request, typename Result>
class SarkkaSlotExchange
{
public:
    static constexpr int slotCount = 3;
    static constexpr int none = -1;

    // ---- owner side -------------------------------------------------------------------------

    /** Claims a free request slot, stamps it with a new generation (which makes every older
        request stale), lets fill (Request&) write it and hands it to the worker. False, with
        nothing queued, when no slot is free. */
    template <typename Fill>
    bool queueRequest (Fill&& fill) noexcept
    {
        for (int i = 0; i < slotCount; ++i)
        {
            auto expected = SlotState::Free;
            if (! requestStates[index (i)].compare_exchange_strong (expected, SlotState::Writing, std::memory_order_acquire))
                continue;
            auto& slot = requests[index (i)];
            slot.generation = generation.fetch_add (1, std::memory_order_acq_rel) + 1;
            fill (slot.request);
            requestStates[index (i)].store (SlotState::Ready, std::memory_order_release);
            return true;
        }
        return false;
    }

    /** Makes every queued request, and every design in progress, stale. */
    void invalidateRequests() noexcept { generation.fetch_add (1, std::memory_order_acq_rel); }

    /** 0 until the first request. */
    [[nodiscard]] std::int64_t currentGeneration() const noexcept { return generation.load (std::memory_order_acquire); }

    /** Takes the newest ready result as the candidate unless one is held already. */
    void claimCandidate() noexcept
    {
        if (candidate != none)
            return;
        const int latest = latestReady.load (std::memory_order_acquire);
        if (latest < 0)
            return;
        auto expected = SlotState::Ready;
        if (resultStates[index (latest)].compare_exchange_strong (expected, SlotState::Taken, std::memory_order_acquire))
            candidate = latest;
    }

    /** Gives the candidate back without playing it. */
    void releaseCandidate() noexcept
    {
        if (candidate == none)
            return;
        forgetPublished (candidate);
        freeUnlessHeld (candidate);
        candidate = none;
    }

    /** Makes the candidate the current result. With keepOldAsFading the old current result
        becomes the fading one (a result fading before is freed); otherwise the fading result is
        freed. */
    void promoteCandidate (const bool keepOldAsFading) noexcept
    {
        if (candidate == none)
            return;
        const int oldCurrent = current;
        const int oldFading = fading;
        if (keepOldAsFading && oldCurrent != none)
        {
            fading = oldCurrent;
            resultStates[index (oldCurrent)].store (SlotState::Fading, std::memory_order_release);
            if (oldFading != none && oldFading != oldCurrent)
                freeSlot (oldFading);
        }
        else if (oldFading != none)
        {
            fading = none;
            if (oldFading != oldCurrent)
                freeSlot (oldFading);
        }
        if (oldCurrent != none && oldCurrent != fading && oldCurrent != candidate)
            freeSlot (oldCurrent);
        current = candidate;
        resultStates[index (current)].store (SlotState::Current, std::memory_order_release);
        forgetPublished (candidate);
        candidate = none;
    }

    /** Frees the fading result (its fade has ended). */
    void releaseFading() noexcept
    {
        if (fading == none)
            return;
        const int slot = fading;
        fading = none;
        if (slot != current)
            freeSlot (slot);
    }

    /** Frees the current result. */
    void releaseCurrent() noexcept
    {
        if (current == none)
            return;
        const int slot = current;
        current = none;
        if (slot != fading && slot != candidate)
            freeSlot (slot);
    }

    /** Drops the newest published result before anyone took it. */
    void dropPublished() noexcept
    {
        const int latest = latestReady.exchange (none, std::memory_order_acq_rel);
        if (latest >= 0)
        {
            auto expected = SlotState::Ready;
            resultStates[index (latest)].compare_exchange_strong (expected, SlotState::Free, std::memory_order_acq_rel);
        }
    }

    /** Releases every result the owner holds and drops the published one. */
    void releaseAll() noexcept
    {
        releaseCandidate();
        releaseFading();
        releaseCurrent();
        dropPublished();
    }

    /** Claims a free result slot for the owner itself (a synchronous design), as the worker
        would; none when every slot is in use. */
    [[nodiscard]] int claimFreeResult() noexcept
    {
        for (int j = 0; j < slotCount; ++j)
        {
            auto expected = SlotState::Free;
            if (resultStates[index (j)].compare_exchange_strong (expected, SlotState::Writing, std::memory_order_acquire))
                return j;
        }
        return none;
    }

    /** Makes a slot the owner filled itself (claimFreeResult) the current result. */
    void installAsCurrent (const int slot) noexcept
    {
        releaseFading();
        releaseCurrent();
        current = slot;
        resultStates[index (slot)].store (SlotState::Current, std::memory_order_release);
    }

    [[nodiscard]] int candidateSlot() const noexcept { return candidate; }
    [[nodiscard]] int currentSlot() const noexcept { return current; }
    [[nodiscard]] int fadingSlot() const noexcept { return fading; }

    /** A result slot's payload: the owner reads only the slots it holds. */
    [[nodiscard]] Result& result (const int slot) noexcept { return results[index (slot)]; }
    [[nodiscard]] const Result& result (const int slot) const noexcept { return results[index (slot)]; }

    [[nodiscard]] SlotState resultState (const int slot) const noexcept { return resultStates[index (slot)].load (std::memory_order_acquire); }
    [[nodiscard]] SlotState requestState (const int slot) const noexcept { return requestStates[index (slot)].load (std::memory_order_acquire); }

    // ---- worker side ------------------------------------------------------------------------

    /** Serves the queued requests, oldest slot first: a stale request is dropped; a current one
        is worked into a free result slot by work (const Request&, Result&) -> bool and published
        when work returns true and the request is still current; with no free result slot the
        request is put back for the next pass. */
    template <typename Work>
    void serve (Work&& work) noexcept
    {
        if (currentGeneration() == 0)
            return;
        for (;;)
        {
            int i = 0;
            for (; i < slotCount; ++i)
            {
                auto expected = SlotState::Ready;
                if (requestStates[index (i)].compare_exchange_strong (expected, SlotState::Taken, std::memory_order_acquire))
                    break;
            }
            if (i == slotCount)
                return;

            const auto& slot = requests[index (i)];
            if (slot.generation != currentGeneration())
            {
                requestStates[index (i)].store (SlotState::Free, std::memory_order_release);
                continue;
            }

            const int j = claimFreeResult();
            if (j == none)
            {
                requestStates[index (i)].store (SlotState::Ready, std::memory_order_release);
                return;
            }

            const bool publish = work (slot.request, results[index (j)]) && slot.generation == currentGeneration();
            if (publish)
            {
                resultStates[index (j)].store (SlotState::Ready, std::memory_order_release);
                const int previous = latestReady.exchange (j, std::memory_order_acq_rel);
                if (previous >= 0 && previous != j)
                {
                    auto expected = SlotState::Ready;
                    resultStates[index (previous)].compare_exchange_strong (expected, SlotState::Free, std::memory_order_acq_rel);
                }
            }
            else
            {
                resultStates[index (j)].store (SlotState::Free, std::memory_order_release);
            }
            requestStates[index (i)].store (SlotState::Free, std::memory_order_release);
        }
    }

private:
    struct RequestSlot
    {
        Request request {};
        std::int64_t generation = 0;
    };

    [[nodiscard]] static constexpr std::size_t index (const int slot) noexcept { return static_cast<std::size_t> (slot); }

    void freeSlot (const int slot) noexcept { resultStates[index (slot)].store (SlotState::Free, std::memory_order_release); }

    void freeUnlessHeld (const int slot) noexcept
    {
        if (slot != current && slot != fading)
            freeSlot (slot);
    }

    void forgetPublished (int slot) noexcept
    {
        latestReady.compare_exchange_strong (slot, none, std::memory_order_acq_rel);
    }

    std::array<RequestSlot, slotCount> requests {};
    std::array<std::atomic<SlotState>, slotCount> requestStates { SlotState::Free, SlotState::Free, SlotState::Free };
    std::atomic<std::int64_t> generation { 0 };
    std::array<Result, slotCount> results {};
    std::array<std::atomic<SlotState>, slotCount> resultStates { SlotState::Free, SlotState::Free, SlotState::Free };
    std::atomic<int> latestReady { none };

    // The owner's own bookkeeping (audio thread only).
    int current = none;
    int fading = none;
    int candidate = none;
};
} // namespace core::dsp::modern_filter_detail
