#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/PlcCentroidSet.h"
#include "metering/PlcStressAnalysis.h"
#include "metering/TripleBuffer.h"
#include "runtime/threads/SpscQueue.h"
#include "runtime/threads/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <memory>
#include <vector>

namespace Tessel2
{
/** The limiter analysis' published result. */
struct PlcTelemetryFrame
{
    float cents = 0.0f;
    bool centsValid = false;
    float loudnessOffsetDb = 0.0f;
    bool stressValid = false;
    std::uint64_t revision = 0;
    std::uint64_t epoch = 0;
};
static_assert (std::is_trivially_copyable_v<PlcTelemetryFrame>);

/** The background analysis of the chain's limiter stages (thread "Tessel2 PLC"). The audio
    thread captures each stage's input and output into hand-off slots (`beginCaptureSlot`,
    `completeCaptureSlot`); the thread measures how far each stage moves the spectral centroid
    (set 0: the loud stage, set 1: the final stage) and, for the loud stage's marked slots,
    replays its input through a private limiter to estimate the loudness stress. Results cross to
    their reader through a triple buffer.

    Threads: `prepare` and `stopAnalysis` run on the host's preparation thread while the audio
    thread is stopped; the capture operations are the audio thread's (they never allocate, lock
    or wait); the analysis state belongs to the thread; `readFrame` is its one reader's. */
class PlcTelemetry : public soda::Thread
{
public:
    static constexpr int captureChannels = 8;
    /** Slots never hold fewer samples per unit of factor than this. */
    static constexpr int minimumCaptureSamples = 512;
    static constexpr int maximumFactor = 8;
    static constexpr int numSets = 2;

    struct Slot
    {
        /** Stage input, stage output, the stress copy of the input, the private limiter's gain
            (two channels each), 8 x slotLength samples. */
        core::dsp::DspBuffer samples;
        std::uint64_t epoch = 0;
        std::int32_t setIndex = 0;
        std::int32_t factor = 1;
        std::int32_t delay = 0;
        std::int32_t fill = 0;
        std::int32_t blockLength = 0;
        std::int32_t channels = 0;
        std::int32_t stressLookAhead = 0;
        std::int32_t stressBlock = 0;
        std::uint8_t modeFlag = 0;
        bool gainFlag = false;
        bool stressMark = false;
        const void* tag = nullptr;
    };

    PlcTelemetry();
    ~PlcTelemetry() override;

    /** Preparation thread, audio thread stopped: stops the analysis, sizes the slots and queues
        for blocks of up to `blockSize` samples at the rate (44100 Hz for a rate that is not
        finite and positive) and starts the thread. Throws std::bad_alloc when the slots cannot
        be allocated; the PLC then has no slots (captures are refused) and stays stopped. */
    void prepare (double rate, int blockSize);

    /** Preparation thread: raises the capture generation (so that slots in flight are dropped)
        and stops the thread. */
    void stopAnalysis();

    /** Audio thread: starts (or continues) a capture of `block` (the stage input, channels 0-1)
        for a set (0 or 1). `factor` is the stage rate over the host rate (1 to 8), `delay` the
        samples by which the stage's output lags its input. Stress fields (look-ahead of at
        least 4 and a block equal to the block's length) are given only by set 0, or both are 0.
        Returns the slot index, or -1 when the capture is refused or no slot is free. */
    [[nodiscard]] int beginCaptureSlot (const core::dsp::DspBuffer& block, int setIndex, int factor, int delay,
                                        const void* tag, int stressLookAhead, int stressBlock, std::uint8_t modeFlag,
                                        bool gainFlag) noexcept;

    /** Audio thread: the loud stage's stress copy of its input (channels 4-5) for a slot begun
        with stress fields; marks the slot for the stress analysis. Call before completing it. */
    void writeStressInput (int slotIndex, const core::dsp::DspBuffer& input) noexcept;

    /** Audio thread: adds the stage output of a begun slot (-1 does nothing) and hands the
        slot to the thread once it is full. */
    void completeCaptureSlot (int slotIndex, const core::dsp::DspBuffer& block) noexcept;

    /** Reader of the results (one thread): the newest frame, or null before the first. */
    [[nodiscard]] const PlcTelemetryFrame* readFrame() noexcept { return frames.read(); }
    [[nodiscard]] TripleBuffer<PlcTelemetryFrame>& getFrameBuffer() noexcept { return frames; }

    /** The capture generation: raised by every preparation (twice), when telemetry switches on,
        when a chain's capture target changes and when metering is reset. A slot carries the
        value current when it was begun; the thread ignores slots of an older one. */
    std::atomic<std::uint64_t> captureGeneration { 0 };

    /** Samples per slot and unit of factor (J). */
    [[nodiscard]] int getCaptureSamples() const noexcept { return slotLength; }
    [[nodiscard]] int getSlotCount() const noexcept { return slotCount; }
    [[nodiscard]] double getHostRate() const noexcept { return hostRate; }
    [[nodiscard]] std::uint64_t getRefusedCaptures() const noexcept { return refusedCaptures.load (std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t getDroppedCaptures() const noexcept { return droppedCaptures.load (std::memory_order_relaxed); }
    /** Either side, while the thread is stopped: the free-slot count (for checks). */
    [[nodiscard]] std::size_t countFreeSlotsWhileStopped();

    /** The analysis of one ready slot, as the thread runs it; public so that a caller that owns
        the analysis (a test or benchmark with the thread stopped) can drive it. */
    void analyseSlot (int slotIndex) noexcept;
    /** Takes and analyses every ready slot, giving each back; for the same callers. */
    int drainReadySlots() noexcept;

    [[nodiscard]] const PlcCentroidSet& getCentroidSet (int set) const noexcept { return centroidSets[static_cast<std::size_t> (set)]; }
    [[nodiscard]] const PlcStressAnalysis& getStressAnalysis() const noexcept { return stress; }
    [[nodiscard]] const Slot& getSlot (int index) const noexcept { return slots[static_cast<std::size_t> (index)]; }

private:
    void run() override;
    void queueOpenSlot (int set) noexcept;
    void startNewEpoch (std::uint64_t epoch) noexcept;
    void publishFrame (const void* tag) noexcept;
    void logFailureOnce (const char* what) noexcept;

    std::vector<Slot> slots;
    std::int32_t slotCount = 0;
    std::int32_t slotLength = minimumCaptureSamples;
    std::unique_ptr<core::threads::SpscQueue<std::int32_t>> freeSlots, readySlots;
    /** Audio thread: the slot each set is filling, -1 when none. */
    std::array<std::int32_t, numSets> openSlot { -1, -1 };
    std::array<PlcCentroidSet, numSets> centroidSets;
    PlcStressAnalysis stress;
    std::uint64_t lastEpoch = 0;
    double hostRate = 44100.0;
    std::uint64_t publishCount = 0;
    TripleBuffer<PlcTelemetryFrame> frames;
    std::atomic<std::uint64_t> refusedCaptures { 0 }, droppedCaptures { 0 };
    bool failureLogged = false;
};
} // namespace Tessel2
