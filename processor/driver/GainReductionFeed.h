#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/GainReductionRecord.h"
#include "metering/TripleBuffer.h"
#include "runtime/threads/SpscQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace Tessel2
{
/** The host play head as the gain-reduction capture reads it at the start of a sub-block. */
struct GainReductionPlayHead
{
    bool hasPosition = false;
    /** Samples, including the sub-block's offset in the host block. */
    std::int64_t position = 0;
    /** True when there is no play head or it gives no position. */
    bool playing = true;
};

/** The gain-reduction history's audio side: the input peaks of each sub-block go into a ring
    (`capture`, before the chain); after the chain the output peaks and gain traces are paired
    with the input peaks of one chain latency earlier and written into 256-sample records
    (`processBlock`), which go to the history worker through a single-producer single-consumer
    queue. A full queue drops the record and publishes a gap note instead of waiting; the next
    record that gets through is flagged as a discontinuity.

    A capture segment runs while signal is present, for the chain latency after it stops, and
    while the host plays. Jumps of the host's play head, transport changes, restarts and latency
    changes close the record under construction and flag the next one as a discontinuity.

    `prepare` runs while the audio thread is stopped; `capture`, `processBlock` and `pushRecord`
    on the audio thread (the only producer) and never allocate; `popRecord` and `readGapNote`
    on the worker (the only consumer). */
struct GainReductionFeed
{
    /** Records the queue holds: over a second of history at 48 kHz. */
    static constexpr std::size_t capacity = 255;
    /** Block maxima above this count as signal. */
    static constexpr float signalThreshold = 1.0e-7f;

    GainReductionFeed();

    /** rate > 0, else 44100 Hz: the input ring holds at least ceil(2 x rate) + blockSize + 1
        peaks (a power of two), the scratch blockSize values; positions, counters and the gap
        bookkeeping are cleared, the overflow flag too, and the capture epoch rises by one. */
    void prepare (double sampleRate, int blockSize);

    /** Input side, at the start of a sub-block. */
    void capture (const core::dsp::DspBuffer& block, const GainReductionPlayHead& playHead) noexcept;

    /** Output side, after the chain, while a segment runs: traces in the order gain A, gain B,
        output peak, input gain, amount C, amount D; a null trace takes its neutral value (the
        output peak is then measured from the block). */
    void processBlock (const core::dsp::DspBuffer& block, int latency, const std::array<const float*, 6>& traces) noexcept;

    /** Hands the record under construction to the worker (nothing when it is empty); when the
        queue is full the record is dropped and a gap note published. */
    void pushRecord() noexcept;

    /** Any thread: starts a new capture epoch; the next capture forgets the ring and the open
        record. */
    void restartEpoch() noexcept { captureEpoch.fetch_add (1, std::memory_order_relaxed); }

    /** Worker: the oldest record; false when none waits. */
    [[nodiscard]] bool popRecord (GainReductionRecord& record) { return records.tryPop (record); }
    /** Worker: the newest gap note when one arrived since the last call, else null. */
    [[nodiscard]] const GainReductionGapNote* readGapNote() noexcept { return gapNotes.readNew(); }
    [[nodiscard]] bool hasOverflowed() const noexcept { return overflow.load (std::memory_order_acquire); }

    core::threads::SpscQueue<GainReductionRecord> records;
    TripleBuffer<GainReductionGapNote> gapNotes;

    /** Written by the block driver per sub-block; read by the publisher. */
    std::atomic<bool> enabled { false };
    /** A capture segment is running. */
    bool active = false;
    /** A segment started in this sub-block. */
    bool restarted = false;

    double sampleRate = 44100.0;
    std::vector<float> inputRing;
    std::uint64_t ringMask = 0;
    /** Input peaks ever written in this epoch (the capture position). */
    std::uint64_t ringTotal = 0;
    std::uint64_t segmentStart = 0;
    bool signalPresent = false;
    std::int64_t holdCountdown = 0;
    std::int32_t lastLatency = 0;
    bool previousHadPosition = false;
    std::int64_t previousPosition = 0;
    bool previousPlaying = true;
    std::int64_t expectedPosition = 0;
    bool pendingDiscontinuity = false;
    /** The requested epoch: raised by `prepare`, `restartEpoch` and the gain-reduction history's
        clear (message thread); the capture adopts it at its next block (`notedEpoch`) and the
        history worker reads it. */
    std::atomic<std::uint64_t> captureEpoch { 1 };
    std::uint64_t notedEpoch = 0;
    std::atomic<bool> overflow { false };
    GainReductionRecord record;

private:
    /** True when the empty discontinuity record got through. */
    bool pushEmptyDiscontinuity() noexcept;

    std::vector<float> inputPeaks;
    std::vector<float> outputPeaks;
};
} // namespace Tessel2
