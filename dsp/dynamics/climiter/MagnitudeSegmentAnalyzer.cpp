/*
 * Scans a ring-held signal for magnitude peaks and turns them into per-block segments. For each
 * row, analyse slides a three-sample window up to a horizon and queues the peaks; buildSegments
 * then consumes that queue and fills the row's segment list. Window, queue and next start persist
 * between blocks, while analysedUpTo is shared by the rows. Analysis therefore has to precede
 * segmentation, and analysedUpTo may move only after the last row has been analysed.
 */
#include "dsp/dynamics/climiter/MagnitudeSegmentAnalyzer.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace Brontal::detail
{
namespace
{
// Magnitudes at or below this are silence: never a peak.
constexpr float silenceMagnitude = 1e-12f;
} // namespace

template <typename SampleType, int NumRows>
MagnitudeSegmentAnalyzer<SampleType, NumRows>::MagnitudeSegmentAnalyzer (std::shared_ptr<core::SpecWrapper> specToUse,
                                                                       const SegmentRing* ringToRead)
    : core::SpecListener (std::move (specToUse), "BrontalMagnitudeSegmentAnalyzer"),
      ring (ringToRead)
{
    for (auto& row : rows)
        resetRow (row);
    MagnitudeSegmentAnalyzer::specChanged();
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::specChanged()
{
    resize();
    resetState();
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::setCapacity (std::size_t newCapacity)
{
    capacity = newCapacity;
    resize();
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::resize()
{
    const int maxBlock = spec != nullptr ? std::max (0, spec->maxBlockSize) : 0;
    // The floor of one record keeps the queue's modulo arithmetic from dividing by zero. A
    // capacity of 0 with blocks of 512 gives 513 records.
    const auto records = std::max<std::size_t> (1, std::max (capacity, static_cast<std::size_t> (maxBlock) + 1));

    for (int r = 0; r < NumRows; ++r)
    {
        auto& list = segments[static_cast<std::size_t> (r)];
        list.clear();
        // Reserving here lets buildSegments append without allocating, since it stops at the
        // list's capacity.
        list.reserve (records);

        auto& row = rows[static_cast<std::size_t> (r)];
        row.peaks.assign (records, PeakRecord {});
        row.queueStart = 0;
        row.queueCount = 0;
    }
}

// Empties the queue by its indices alone; the peak storage keeps its size, so nothing is
// allocated.
template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::resetRow (RowState& row) noexcept
{
    row.extremePosition = -1;
    row.extremeValue = 0.0f;
    row.extremeMagnitude = 0.0f;
    row.hasExtreme = false;
    row.windowValid = false;
    row.windowReused = false;
    row.windowPositions = { -1, -1, -1 };
    row.window = {};
    row.queueStart = 0;
    row.queueCount = 0;
    row.nextSegmentStart = 0;
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::resetState() noexcept
{
    for (auto& row : rows)
        resetRow (row);
    for (auto& list : segments)
        list.clear();
    analysedUpTo = 0;
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::restartAt (std::int64_t position) noexcept
{
    // The reset zeroes the start positions and analysedUpTo, so it has to come before they are
    // set.
    resetState();
    for (auto& row : rows)
        row.nextSegmentStart = position;
    analysedUpTo = position;
}

template <typename SampleType, int NumRows>
std::size_t MagnitudeSegmentAnalyzer<SampleType, NumRows>::indexOf (std::size_t readBase, std::int64_t blockStart,
                                                                    std::int64_t position) const noexcept
{
    // With length 100, readBase 90 and blockStart 1000, position 1015 gives 105 and wraps to 5.
    // With readBase 2, position 995 gives -3, and adding the length makes it 97.
    const std::int64_t length = ring->getLength();
    std::int64_t index = static_cast<std::int64_t> (readBase) + (position - blockStart);
    if (position < blockStart)
        index += length;
    // Positions stay within one ring length of the block; the remainder keeps a stray one in
    // bounds all the same.
    if (index < 0 || index >= length)
        index = ((index % length) + length) % length;
    return static_cast<std::size_t> (index);
}

template <typename SampleType, int NumRows>
float MagnitudeSegmentAnalyzer<SampleType, NumRows>::sampleAt (int row, std::size_t readBase, std::int64_t blockStart,
                                                               std::int64_t position) const noexcept
{
    // indexOf dereferences the ring and divides by its length without checking either, so both are
    // checked here; a request that cannot be met reads as silence.
    if (ring == nullptr || ring->getLength() <= 0 || row < 0 || row >= NumRows)
        return 0.0f;
    return ring->getReadPointer (row)[indexOf (readBase, blockStart, position)];
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::pushPeak (RowState& row, const PeakRecord& peak) noexcept
{
    const auto size = row.peaks.size();
    if (size == 0)
        return;
    if (row.queueCount == size)
    {
        // Full: the oldest peak makes room.
        row.queueStart = (row.queueStart + 1) % size;
        // Lowering the count makes the write below land in the slot just freed. With size 4, start
        // 1 and count 4, start becomes 2 and count 3, so the new peak goes to (2 + 3) % 4 = 1.
        --row.queueCount;
    }
    row.peaks[(row.queueStart + row.queueCount) % size] = peak;
    ++row.queueCount;
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::popPeak (RowState& row) noexcept
{
    if (row.queueCount == 0)
        return;
    row.queueStart = (row.queueStart + 1) % row.peaks.size();
    --row.queueCount;
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::analyse (int rowIndex, std::size_t readBase, std::int64_t blockStart,
                                                             std::int64_t horizon) noexcept
{
    if (ring == nullptr || ring->getLength() <= 0 || rowIndex < 0 || rowIndex >= NumRows)
    {
        jassertfalse; // no such row, or a ring that was never sized
        return;
    }

    auto& row = rows[static_cast<std::size_t> (rowIndex)];
    const float* x = ring->getReadPointer (rowIndex);
    const auto length = static_cast<std::size_t> (ring->getLength());

    // This shared start is not advanced here, so that the other rows can cover the same range.
    // Analysing a row twice before it moves would queue the same peaks again.
    std::int64_t i = analysedUpTo;
    if (i >= horizon)
        return;

    // Index of position i + 1, advanced with the window.
    auto next = indexOf (readBase, blockStart, i + 1);

    for (; i < horizon; ++i)
    {
        // The shift at the end of each pass leaves the window centred on the next position, also
        // across calls, so normally only one new sample is read. A gap or a reset fails this test
        // and reloads all three. The last pass reads the sample at horizon itself, so that one
        // must already be in the ring.
        if (row.windowValid && row.windowPositions[1] == i)
        {
            row.window[2] = x[next];
            row.windowPositions[2] = i + 1;
            row.windowReused = true;
        }
        else
        {
            row.window = { x[indexOf (readBase, blockStart, i - 1)], x[indexOf (readBase, blockStart, i)], x[next] };
            row.windowPositions = { i - 1, i, i + 1 };
            row.windowValid = true;
            row.windowReused = false;
            // Until a peak or trough is found, the sample before the first examined position
            // stands as the extreme.
            if (! row.hasExtreme)
            {
                row.extremePosition = i - 1;
                row.extremeValue = row.window[0];
                row.extremeMagnitude = std::abs (row.window[0]);
                row.hasExtreme = true;
            }
        }

        const float a = std::abs (row.window[0]);
        const float b = std::abs (row.window[1]);
        const float c = std::abs (row.window[2]);
        // Strict on the left and loose on the right, so a plateau counts once, at its first
        // sample: in 0.2, 0.8, 0.8, 0.3 only the first 0.8 is a peak. The trough test mirrors
        // this. Magnitudes decide, but the signed sample is stored.
        const bool isPeak = c <= b && b > silenceMagnitude && a < b;
        const bool isTrough = b <= c && b < a;

        if (isPeak)
            pushPeak (row, { i, row.window[1], row.window[2] });

        if (isPeak || isTrough)
        {
            row.extremePosition = i;
            row.extremeValue = row.window[1];
            row.extremeMagnitude = b;
        }

        row.window[0] = row.window[1];
        row.window[1] = row.window[2];
        // These positions already describe the next pass; window[2] still holds the old sample
        // until that pass loads it.
        row.windowPositions = { i, i + 1, i + 2 };

        if (++next == length)
            next = 0;
    }
}

template <typename SampleType, int NumRows>
void MagnitudeSegmentAnalyzer<SampleType, NumRows>::buildSegments (int rowIndex, std::size_t readBase,
                                                                   std::int64_t blockStart, std::int64_t blockEnd,
                                                                   std::int64_t horizon, const SegmentRules& rules) noexcept
{
    if (rowIndex < 0 || rowIndex >= NumRows)
    {
        jassertfalse; // no such row
        return;
    }

    auto& row = rows[static_cast<std::size_t> (rowIndex)];
    auto& list = segments[static_cast<std::size_t> (rowIndex)];
    list.clear();

    const auto frontPosition = [&row]() noexcept -> std::int64_t {
        return row.queueCount > 0 ? row.peaks[row.queueStart].position : -1;
    };

    // Peaks before the block can no longer start a segment in it, and one left at the front would
    // pull the start back out of the block.
    while (row.queueCount > 0 && frontPosition() < blockStart)
        popPeak (row);

    const std::int64_t step = std::max<std::int64_t> (1, rules.step);
    // The carried start may lie past this block's start, or even past its end, when the last
    // segment reached that far.
    std::int64_t s = std::max (blockStart, row.nextSegmentStart);

    for (;;)
    {
        const bool havePeak = row.queueCount > 0;
        const std::int64_t p = havePeak ? frontPosition() : blockEnd;
        // Outside peaksOnly, a peak before the planned start pulls the start back to it: planned
        // 104 with a peak at 90 starts at 90. Without a queued peak, p is blockEnd, which ends the
        // loop in peaksOnly mode.
        s = rules.peaksOnly ? p : std::min (s, p);
        if (s >= blockEnd)
            break;

        if (list.size() == list.capacity())
        {
            // Starts advance by at least one sample, so a block never holds more segments than
            // the reservation; growing here would allocate on the audio thread.
            jassertfalse;
            break;
        }

        Segment segment;
        segment.start = s;
        if (havePeak && s == p)
        {
            const auto& peak = row.peaks[row.queueStart];
            segment.startValue = peak.value;
            segment.nextValue = peak.nextValue;
            segment.startsOffPeak = false;
            // Popping the starting peak makes the following one the front, which is the candidate
            // for this segment's end.
            popPeak (row);
        }
        else
        {
            segment.startValue = sampleAt (rowIndex, readBase, blockStart, s);
            segment.startsOffPeak = true;
        }

        // The limit is exclusive. With s = 100, lookAhead 32 and extension 0 it is 133, so a peak
        // at 132 still ends the segment; a horizon of 120 cuts the end to 119.
        const std::int64_t limit = std::min (horizon, s + rules.lookAhead + 1 + rules.extension);
        if (row.queueCount > 0 && frontPosition() < limit)
        {
            // The ending peak stays queued because it also starts the next segment, possibly in a
            // later block.
            const auto& peak = row.peaks[row.queueStart];
            segment.end = peak.position;
            segment.peakValue = peak.value;
            segment.endsAtPeak = true;
        }
        else
        {
            // A horizon at or before s would put the end before the start, so the end is held at
            // s.
            segment.end = std::max (s, limit - 1);
            const float last = sampleAt (rowIndex, readBase, blockStart, segment.end);
            // The end with the larger magnitude supplies the value, sign included; a tie keeps the
            // start.
            segment.peakValue = std::abs (last) > std::abs (segment.startValue) ? last : segment.startValue;
            segment.endsAtPeak = false;
        }

        list.push_back (segment);
        s = segment.endsAtPeak ? segment.end : s + step;
        row.nextSegmentStart = s;
    }

    // Peaks at or after blockEnd stay for the next block. The normal loop exit leaves none before
    // it, so this drops peaks only after the early break above.
    while (row.queueCount > 0 && frontPosition() < blockEnd)
        popPeak (row);
}

template <typename SampleType, int NumRows>
const std::vector<Segment>& MagnitudeSegmentAnalyzer<SampleType, NumRows>::getSegments (int row) const noexcept
{
    // An out-of-range row yields the nearest valid one, so the returned reference always names an
    // existing list.
    return segments[static_cast<std::size_t> (std::clamp (row, 0, NumRows - 1))];
}

template <typename SampleType, int NumRows>
const typename MagnitudeSegmentAnalyzer<SampleType, NumRows>::RowState&
    MagnitudeSegmentAnalyzer<SampleType, NumRows>::getRowState (int row) const noexcept
{
    return rows[static_cast<std::size_t> (std::clamp (row, 0, NumRows - 1))];
}

template <typename SampleType, int NumRows>
std::size_t MagnitudeSegmentAnalyzer<SampleType, NumRows>::getQueuedPeakCount (int row) const noexcept
{
    return getRowState (row).queueCount;
}

template <typename SampleType, int NumRows>
const PeakRecord& MagnitudeSegmentAnalyzer<SampleType, NumRows>::getQueuedPeak (int row, std::size_t i) const noexcept
{
    const auto& state = getRowState (row);
    // The index i should be below getQueuedPeakCount; the wrap only keeps it inside the storage
    // and does not check that the slot is in use.
    return state.peaks[(state.queueStart + i) % state.peaks.size()];
}

template class MagnitudeSegmentAnalyzer<float, 2>;
} // namespace Brontal::detail
