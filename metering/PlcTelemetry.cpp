/*
 * Moves audio blocks from the capturing thread to an analysis thread through a fixed pool of slots
 * whose indices circulate between two single-producer queues, and publishes a frame from what the
 * analysis measures. A capture takes an index from the free queue, gathers consecutive blocks
 * while their settings match, and goes to the ready queue when it is full or the settings change.
 * The analysis thread pops it, feeds it to the stress and centroid analyses and returns the index.
 * A generation counter ties each slot to the preparation it was begun under, so stale slots are
 * recycled without being analysed.
 */
#include "metering/PlcTelemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace Tessel2
{
PlcTelemetry::PlcTelemetry()
    : soda::Thread ("Tessel2 PLC")
{
}

PlcTelemetry::~PlcTelemetry()
{
    // The thread has to end here, while the slots, queues and analyses that `run` uses still
    // exist; the base class is destroyed only after them.
    stopAnalysis();
}

void PlcTelemetry::prepare (double rate, int blockSize)
{
    // The slots and queues are replaced below without a lock, so the thread must not be running.
    stopAnalysis();
    hostRate = std::isfinite (rate) && rate > 0.0 ? rate : 44100.0;
    const int j = std::max (minimumCaptureSamples, blockSize);
    const int i = std::max (64, blockSize);
    const auto perJ = [j] (double samples) { return static_cast<int> (std::ceil (samples / j)); };
    // A slot spans j samples at the host rate whatever the factor, so each of the two sets gets
    // slots for one block plus a quarter second, with four spare. At 48000 Hz and 512-sample
    // blocks, j is 512 and k is 2 * (1 + 24) + 4 = 54.
    const int k = 2 * (perJ (i) + perJ (0.25 * hostRate)) + 4;
    openSlot = { -1, -1 };
    try
    {
        // Stays zero until everything is allocated: captures are refused and slot indices rejected
        // while it is zero, which is also the state a failed preparation leaves.
        slotCount = 0;
        freeSlots.reset();
        readySlots.reset();
        slots.resize (static_cast<std::size_t> (k));
        for (auto& slot : slots)
        {
            // The buffer is moved out and back so that resetting the other fields does not discard
            // its storage.
            auto samples = std::move (slot.samples);
            slot = Slot {};
            samples.setSize (captureChannels, 8 * j, false, true, true);
            samples.clear();
            slot.samples = std::move (samples);
        }
        freeSlots = std::make_unique<core::threads::SpscQueue<std::int32_t>> (static_cast<std::size_t> (2 * k));
        readySlots = std::make_unique<core::threads::SpscQueue<std::int32_t>> (static_cast<std::size_t> (2 * k));
        // Every index starts out free. A refused push is thrown as an allocation failure so that
        // it takes the same rollback.
        for (int index = 0; index < k; ++index)
            if (! freeSlots->tryPush (index))
                throw std::bad_alloc();
    }
    catch (...)
    {
        slots.clear();
        freeSlots.reset();
        readySlots.reset();
        throw;
    }
    slotLength = j;
    slotCount = k;
    refusedCaptures.store (0, std::memory_order_relaxed);
    droppedCaptures.store (0, std::memory_order_relaxed);
    captureGeneration.fetch_add (1, std::memory_order_acq_rel);
    start (false);
}

void PlcTelemetry::stopAnalysis()
{
    // Raised before the stop, so a thread still working through the ready queue skips the
    // remaining slots instead of analysing them.
    captureGeneration.fetch_add (1, std::memory_order_acq_rel);
    stop();
}

// Counts by emptying the queue and refilling it in the same order, thus acting as both its
// producer and its consumer; neither side may be active meanwhile.
std::size_t PlcTelemetry::countFreeSlotsWhileStopped()
{
    if (freeSlots == nullptr)
        return 0;
    std::vector<std::int32_t> taken;
    taken.reserve (static_cast<std::size_t> (slotCount) * 2);
    std::int32_t index = 0;
    while (freeSlots->tryPop (index))
        taken.push_back (index);
    for (const auto value : taken)
        (void) freeSlots->tryPush (value);
    return taken.size();
}

int PlcTelemetry::beginCaptureSlot (const core::dsp::DspBuffer& block, int setIndex, int factor, int delay, const void* tag,
                                    int stressLookAhead, int stressBlock, std::uint8_t modeFlag, bool gainFlag) noexcept
{
    const int n = block.getNumSamples();
    const bool hasStress = stressLookAhead != 0 || stressBlock != 0;
    // The block must fit one slot at this factor: with a slot length of 512 and factor 2, 1024
    // samples are accepted and 1025 refused. Refusals are counted apart from captures dropped for
    // want of a free slot.
    const bool refused = delay < 0 || setIndex < 0 || setIndex >= numSets || slotCount <= 0 || freeSlots == nullptr
                         || block.isEmpty() || n > 8 * slotLength || factor < 1 || factor > maximumFactor
                         || factor * slotLength < n
                         || (hasStress && (setIndex != 0 || stressBlock != n || stressLookAhead < 4));
    if (refused)
    {
        refusedCaptures.fetch_add (1, std::memory_order_relaxed);
        return -1;
    }
    const auto epoch = captureGeneration.load (std::memory_order_acquire);
    const int channels = std::min (block.getNumChannels(), 2);
    auto& open = openSlot[static_cast<std::size_t> (setIndex)];
    if (open >= 0)
    {
        const auto& s = slots[static_cast<std::size_t> (open)];
        // A slot holds one uniform run of audio, so a changed setting or a block that would not
        // fit closes it early. With room for 1024 samples and blocks of 300, the fourth would
        // reach 1200, so the slot is queued with 900.
        const bool continues = s.epoch == epoch && s.factor == factor && s.delay == delay
                               && s.stressLookAhead == stressLookAhead && s.stressBlock == stressBlock
                               && s.modeFlag == modeFlag && s.gainFlag == gainFlag && s.tag == tag
                               && s.channels == channels && factor * slotLength >= s.fill + n;
        if (! continues)
            queueOpenSlot (setIndex);
    }
    // `open` refers to the array element that `queueOpenSlot` sets to -1, so this also catches a
    // slot handed over just above.
    if (open < 0)
    {
        std::int32_t index = -1;
        if (! freeSlots->tryPop (index))
        {
            droppedCaptures.fetch_add (1, std::memory_order_relaxed);
            return -1;
        }
        open = index;
        auto& s = slots[static_cast<std::size_t> (index)];
        s.fill = 0;
        s.stressMark = false;
    }
    auto& s = slots[static_cast<std::size_t> (open)];
    s.epoch = epoch;
    s.setIndex = setIndex;
    s.factor = factor;
    s.delay = delay;
    s.tag = tag;
    s.stressLookAhead = stressLookAhead;
    s.stressBlock = stressBlock;
    s.modeFlag = modeFlag;
    s.gainFlag = gainFlag;
    // Only the block length can differ between blocks of a continued slot. `fill` is not advanced
    // until completion, so a begun block that is never completed is overwritten by the next one.
    s.blockLength = n;
    s.channels = channels;
    for (int c = 0; c < channels; ++c)
        std::copy_n (block.getReadPointer (c), n, s.samples.getWritePointer (c) + s.fill);
    return open;
}

void PlcTelemetry::writeStressInput (int slotIndex, const core::dsp::DspBuffer& input) noexcept
{
    if (slotIndex < 0 || slotIndex >= slotCount)
        return;
    auto& s = slots[static_cast<std::size_t> (slotIndex)];
    const int n = std::min (input.getNumSamples(), s.blockLength);
    const int channels = std::min (input.getNumChannels(), s.channels);
    // Written at the same offset as the stage input, which is why it must come before completion
    // moves `fill` on.
    for (int c = 0; c < channels; ++c)
        std::copy_n (input.getReadPointer (c), n, s.samples.getWritePointer (4 + c) + s.fill);
    s.stressMark = true;
}

void PlcTelemetry::completeCaptureSlot (int slotIndex, const core::dsp::DspBuffer& block) noexcept
{
    if (slotIndex < 0 || slotIndex >= slotCount)
        return;
    auto& s = slots[static_cast<std::size_t> (slotIndex)];
    const int n = std::min (block.getNumSamples(), s.blockLength);
    const int channels = std::min (block.getNumChannels(), s.channels);
    for (int c = 0; c < channels; ++c)
        std::copy_n (block.getReadPointer (c), n, s.samples.getWritePointer (2 + c) + s.fill);
    // Advances by the length of the begun block, keeping input, output and stress copy at a common
    // offset for the next one.
    s.fill += s.blockLength;
    if (s.fill >= s.factor * slotLength && openSlot[static_cast<std::size_t> (s.setIndex)] == slotIndex)
        queueOpenSlot (s.setIndex);
}

void PlcTelemetry::queueOpenSlot (int set) noexcept
{
    auto& open = openSlot[static_cast<std::size_t> (set)];
    if (open < 0)
        return;
    const auto index = open;
    if (slots[static_cast<std::size_t> (index)].fill <= 0 || ! readySlots->tryPush (index))
    {
        // An empty slot, or one the queue cannot take (it has room for every slot, so this
        // does not happen): it is reused for the next capture.
        slots[static_cast<std::size_t> (index)].fill = 0;
        slots[static_cast<std::size_t> (index)].stressMark = false;
        return;
    }
    // Cleared only after a successful push; from then on the slot belongs to the analysis side and
    // must not be written here.
    open = -1;
}

void PlcTelemetry::run()
{
    while (! threadShouldExit())
    {
        std::int32_t index = -1;
        if (readySlots == nullptr || ! readySlots->tryPop (index))
        {
            // The capture side never signals the thread, so an empty queue is polled.
            wait (5);
            continue;
        }
        // The index goes back to the free queue even when the slot was ignored, otherwise the pool
        // would shrink.
        analyseSlot (index);
        (void) freeSlots->tryPush (index);
    }
}

// Takes over the thread's role on both queues, so it must not overlap with `run`. The count
// includes slots that the analysis ignored.
int PlcTelemetry::drainReadySlots() noexcept
{
    int count = 0;
    std::int32_t index = -1;
    while (readySlots != nullptr && readySlots->tryPop (index))
    {
        analyseSlot (index);
        (void) freeSlots->tryPush (index);
        ++count;
    }
    return count;
}

void PlcTelemetry::startNewEpoch (std::uint64_t epoch) noexcept
{
    for (auto& set : centroidSets)
        set.invalidate();
    stress.clear();
    lastEpoch = epoch;
}

void PlcTelemetry::logFailureOnce (const char* what) noexcept
{
    // Never reset, so at most one message is printed in the object's lifetime, even across
    // preparations.
    if (failureLogged)
        return;
    failureLogged = true;
    std::fprintf (stderr, "[t2] The limiter analysis could not be rebuilt (%s); it resumes with the next change.\n", what);
}

void PlcTelemetry::analyseSlot (int slotIndex) noexcept
{
    if (slotIndex < 0 || slotIndex >= slotCount)
        return;
    const auto epoch = captureGeneration.load (std::memory_order_acquire);
    // Results of the old generation are discarded before the slot is judged, so even a slot that
    // is then ignored can trigger the reset.
    if (epoch != lastEpoch)
        startNewEpoch (epoch);
    const auto& s = slots[static_cast<std::size_t> (slotIndex)];
    if (s.epoch != lastEpoch || s.fill <= 0 || s.setIndex < 0 || s.setIndex >= numSets)
        return;
    auto& set = centroidSets[static_cast<std::size_t> (s.setIndex)];
    const PlcCentroidSet::Config config { s.factor, s.delay, s.channels, s.tag };
    if (! (set.getConfig() == config))
    {
        // The published sum needs both sets valid, so a change in one also withdraws the other's
        // mark. With exactly two sets, 1 - setIndex is the other one.
        centroidSets[static_cast<std::size_t> (1 - s.setIndex)].clearValid();
        // This function is noexcept, so an exception escaping from the build would end the
        // program.
        try
        {
            set.build (config, hostRate);
        }
        catch (const std::exception& e)
        {
            logFailureOnce (e.what());
        }
        catch (...)
        {
            logFailureOnce ("unknown error");
        }
    }

    const auto& samples = s.samples;
    // Runs before the centroid feed because frames are published from inside that feed and should
    // carry this slot's stress result.
    if (s.setIndex == 0 && s.stressMark && s.stressBlock > 0)
    {
        const PlcStressAnalysis::Config stressConfig { s.factor, s.stressLookAhead, s.channels, s.stressBlock, s.modeFlag,
                                                       s.factor * hostRate };
        try
        {
            stress.configure (stressConfig, s.tag, hostRate);
        }
        catch (const std::exception& e)
        {
            logFailureOnce (e.what());
        }
        catch (...)
        {
            logFailureOnce ("unknown error");
        }
        // A mono slot passes channel 0 twice, as its channel 1 was not captured.
        const std::array<const float*, 2> input { samples.getReadPointer (0), samples.getReadPointer (s.channels > 1 ? 1 : 0) };
        const std::array<float*, 2> replay { samples.getWritePointer (4), samples.getWritePointer (5) };
        const std::array<float*, 2> gain { samples.getWritePointer (6), samples.getWritePointer (7) };
        stress.process (input.data(), replay.data(), gain.data(), s.fill, s.gainFlag);
    }

    const std::array<const float*, 2> input { samples.getReadPointer (0), samples.getReadPointer (1) };
    const std::array<const float*, 2> output { samples.getReadPointer (2), samples.getReadPointer (3) };
    set.feed (input.data(), output.data(), s.fill, [this, &s] { publishFrame (s.tag); });
}

void PlcTelemetry::publishFrame (const void* tag) noexcept
{
    const auto& a = centroidSets[0];
    const auto& b = centroidSets[1];
    PlcTelemetryFrame frame;
    frame.cents = static_cast<float> (a.getCents() + b.getCents());
    // The tags must agree as well: while one set has moved to a new source and the other has not,
    // the sum is still written but marked invalid.
    frame.centsValid = a.isValid() && b.isValid() && a.getConfig().tag == b.getConfig().tag;
    frame.loudnessOffsetDb = static_cast<float> (stress.getPrediction());
    frame.stressValid = stress.isValid() && stress.getTag() == tag;
    // Not restarted by a preparation, so revisions keep rising across epochs; the first frame
    // carries 1.
    frame.revision = ++publishCount;
    frame.epoch = lastEpoch;
    frames.publish (frame);
}
} // namespace Tessel2
