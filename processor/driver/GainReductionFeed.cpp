/*
 * Builds fixed-length records that line up, sample by sample, the input peak with the output peak
 * and gain traces it led to, and queues them for a worker. capture runs first, on the unprocessed
 * block, and writes its peaks into a ring; processBlock follows with the processed block of the
 * same length, reads the ring one latency back and only then advances ringTotal. Breaks in the
 * timeline close the record under construction and mark the next one as a discontinuity. prepare
 * sizes the buffers and must come before both.
 */
#include "processor/driver/GainReductionFeed.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
float finiteOrZero (float x) noexcept
{
    return std::isfinite (x) ? x : 0.0f;
}

float traceValue (const float* trace, int i, float neutral) noexcept
{
    // The neutral value is 1 for gains and 0 for amounts and peaks, so a missing or non-finite
    // trace reads as no effect.
    if (trace == nullptr)
        return neutral;
    const float v = trace[i];
    return std::isfinite (v) ? v : neutral;
}

/** max(|L|, |R|) per sample (channel 0 twice for one channel), non-finite as 0; the largest. */
float blockPeaks (const core::dsp::DspBuffer& block, float* out) noexcept
{
    // Needs at least one channel and room for n values in out; both callers check this first.
    const int n = block.getNumSamples();
    const float* left = block.getReadPointer (0);
    const float* right = block.getReadPointer (std::min (block.getNumChannels(), 2) - 1);
    float largest = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        out[i] = std::max (std::abs (finiteOrZero (left[i])), std::abs (finiteOrZero (right[i])));
        largest = std::max (largest, out[i]);
    }
    return largest;
}
} // namespace

GainReductionFeed::GainReductionFeed()
    : records (capacity)
{
}

void GainReductionFeed::prepare (double rate, int blockSize)
{
    // A zero, negative or non-finite rate falls back to 44100, and the upper bound keeps the ring
    // size finite.
    sampleRate = rate > 0.0 && std::isfinite (rate) ? std::min (rate, 1.0e7) : 44100.0;
    const auto n = static_cast<std::size_t> (std::max (1, blockSize));
    // Two seconds of history plus one block, rounded up to a power of two so that a mask can
    // replace the modulo. At 48000 Hz with blocks of 512, 96513 are wanted and the ring gets
    // 131072.
    const auto wanted = static_cast<std::size_t> (std::ceil (2.0 * sampleRate)) + n + 1;
    std::size_t ringLength = 1;
    while (ringLength < wanted)
        ringLength <<= 1;
    inputRing.assign (ringLength, 0.0f);
    ringMask = ringLength - 1;
    inputPeaks.assign (n, 0.0f);
    outputPeaks.assign (n, 0.0f);

    active = restarted = signalPresent = false;
    ringTotal = segmentStart = 0;
    holdCountdown = 0;
    lastLatency = 0;
    previousHadPosition = false;
    previousPosition = expectedPosition = 0;
    previousPlaying = true;
    pendingDiscontinuity = false;
    overflow = false;
    record.count = 0;
    // fetch_add returns the old value, hence the + 1. With both epochs equal, the next capture
    // does not take this preparation for an outside request.
    notedEpoch = captureEpoch.fetch_add (1, std::memory_order_relaxed) + 1;
}

void GainReductionFeed::capture (const core::dsp::DspBuffer& block, const GainReductionPlayHead& head) noexcept
{
    const int n = block.getNumSamples();
    if (! enabled.load (std::memory_order_relaxed) || n < 1 || block.getNumChannels() < 1 || static_cast<std::size_t> (n) > inputPeaks.size()
        || inputRing.empty())
    {
        // Being inactive makes processBlock skip this block, and makes the next accepted one start
        // a new segment.
        active = false;
        pushRecord();
        restarted = false;
        holdCountdown = 0;
        return;
    }

    const float largest = blockPeaks (block, inputPeaks.data());

    const bool wasActive = active;
    signalPresent = largest > signalThreshold;
    bool segmentOn;
    if (signalPresent)
    {
        // Keeps the segment open until the delayed tail has come out. With latency 100 and blocks
        // of 64 the countdown starts at 164, so two silent blocks (128 samples) are still recorded
        // and the third ends the segment unless the transport plays.
        holdCountdown = std::max (lastLatency, 0) + n;
        segmentOn = true;
    }
    else
    {
        const bool holding = holdCountdown > n;
        holdCountdown = std::max<std::int64_t> (0, holdCountdown - n);
        segmentOn = head.playing || holding;
    }

    bool jumped = false;
    // A stopped transport repeats its position, which also differs from the expected one. That is
    // no jump; moving the stopped play head elsewhere is.
    if (head.hasPosition && previousHadPosition && head.position != expectedPosition)
        jumped = head.playing || previousPlaying || head.position != previousPosition;

    const auto requestedEpoch = captureEpoch.load (std::memory_order_relaxed);
    const bool epochChanged = notedEpoch != requestedEpoch;
    restarted = segmentOn && (! wasActive || epochChanged);
    const bool closeRecord = restarted || head.playing != previousPlaying || jumped;

    // A new epoch discards the partial record instead of pushing it, because its columns belong to
    // the history being dropped, and positions start again from 0.
    if (epochChanged)
    {
        notedEpoch = requestedEpoch;
        segmentStart = 0;
        ringTotal = 0;
        pendingDiscontinuity = false;
        record.count = 0;
    }
    else if (closeRecord)
    {
        pushRecord();
    }
    if (closeRecord)
        pendingDiscontinuity = true;

    previousHadPosition = head.hasPosition;
    previousPosition = head.position;
    previousPlaying = head.playing;
    expectedPosition = head.position + n;

    active = segmentOn;
    if (segmentOn)
    {
        // ringTotal stays put here, since processBlock still needs it as the position of this
        // block's first sample.
        for (int i = 0; i < n; ++i)
            inputRing[(ringTotal + static_cast<std::uint64_t> (i)) & ringMask] = inputPeaks[static_cast<std::size_t> (i)];
        if (restarted)
            segmentStart = ringTotal;
    }
    else
    {
        pushRecord();
        // No further record will carry the mark while the segment is off, so an empty one is sent
        // now. If the queue is full the mark stays pending for the next call.
        if (pendingDiscontinuity)
            pendingDiscontinuity = ! pushEmptyDiscontinuity();
    }
}

void GainReductionFeed::processBlock (const core::dsp::DspBuffer& block, int latency, const std::array<const float*, 6>& traces) noexcept
{
    const int n = block.getNumSamples();
    if (! active || n < 1 || block.getNumChannels() < 1 || static_cast<std::size_t> (n) > outputPeaks.size()
        || inputRing.empty())
        return;

    const float* outputTrace = traces[2];
    if (outputTrace == nullptr)
    {
        (void) blockPeaks (block, outputPeaks.data());
        outputTrace = outputPeaks.data();
    }

    const auto ringLength = static_cast<std::int64_t> (ringMask + 1);
    // Bounds the delay so that the oldest sample read has not been overwritten by this block. A
    // ring of 131072 with n 512 allows at most 130559.
    const auto d = static_cast<std::uint64_t> (std::max<std::int64_t> (0, std::min<std::int64_t> (latency, ringLength - n - 1)));
    // Columns paired under different delays must not share an unbroken record, so the old one is
    // closed before the new latency applies.
    if (latency != lastLatency)
    {
        pushRecord();
        pendingDiscontinuity = true;
        lastLatency = latency;
    }

    for (int i = 0; i < n; ++i)
    {
        const auto t = ringTotal + static_cast<std::uint64_t> (i);
        if (record.count == 0)
        {
            record.position = t;
            record.epoch = notedEpoch;
            record.sampleRate = sampleRate;
            record.discontinuity = pendingDiscontinuity;
            pendingDiscontinuity = false;
        }
        const auto k = static_cast<std::size_t> (record.count);
        auto& c = record.columns;
        // Testing t < d first keeps the unsigned subtraction from wrapping. With a segment
        // starting at 1000 and a delay of 100, samples 1000 to 1099 have no matching input and are
        // marked invalid; 1100 reads position 1000.
        if (t < d || t - d < segmentStart)
        {
            c[GainReductionRecord::inputPeak][k] = 0.0f;
            c[GainReductionRecord::outputPeak][k] = 0.0f;
            c[GainReductionRecord::gainA][k] = 1.0f;
            c[GainReductionRecord::gainB][k] = 1.0f;
            c[GainReductionRecord::amountC][k] = 0.0f;
            c[GainReductionRecord::amountD][k] = 0.0f;
            record.valid[k] = 0;
        }
        else
        {
            // Only the input is looked up one latency back. The traces arrive together with the
            // output and are indexed directly, and trace 3 scales the input peak as a gain.
            c[GainReductionRecord::inputPeak][k] = inputRing[(t - d) & ringMask] * traceValue (traces[3], i, 1.0f);
            c[GainReductionRecord::outputPeak][k] = traceValue (outputTrace, i, 0.0f);
            c[GainReductionRecord::gainA][k] = traceValue (traces[0], i, 1.0f);
            c[GainReductionRecord::gainB][k] = traceValue (traces[1], i, 1.0f);
            c[GainReductionRecord::amountC][k] = traceValue (traces[4], i, 0.0f);
            c[GainReductionRecord::amountD][k] = traceValue (traces[5], i, 0.0f);
            record.valid[k] = 1;
        }
        if (++record.count == GainReductionRecord::length)
            pushRecord();
    }
    ringTotal += static_cast<std::uint64_t> (n);
}

void GainReductionFeed::pushRecord() noexcept
{
    if (record.count <= 0)
        return;
    if (records.tryPush (record))
    {
        overflow.store (false, std::memory_order_release);
    }
    else
    {
        // The worker restarts its history where the lost samples end, and the next record that
        // gets through marks the place.
        overflow.store (true, std::memory_order_release);
        // Names the first position after the loss: a record at 4096 holding 256 samples gives
        // 4352.
        gapNotes.publish ({ notedEpoch, record.position + static_cast<std::uint64_t> (record.count) });
        pendingDiscontinuity = true;
    }
    // Emptied even when the push failed, so the next sample starts a fresh record and the audio
    // thread never waits for the queue.
    record.count = 0;
}

bool GainReductionFeed::pushEmptyDiscontinuity() noexcept
{
    // Reuses the record under construction, which pushRecord has just emptied.
    auto& marker = record;
    for (auto& column : marker.columns)
        column.fill (0.0f);
    marker.valid.fill (0);
    marker.position = ringTotal;
    marker.epoch = notedEpoch;
    marker.sampleRate = sampleRate;
    marker.discontinuity = true;
    // A count of 0 tells this marker from a record with samples, which pushRecord sends only when
    // it holds at least one.
    marker.count = 0;
    if (records.tryPush (marker))
        return true;
    overflow.store (true, std::memory_order_release);
    return false;
}
} // namespace Tessel2
