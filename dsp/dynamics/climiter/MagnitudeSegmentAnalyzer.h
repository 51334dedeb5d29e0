#pragma once

#include "dsp/dynamics/climiter/SegmentRing.h"
#include "dsp/filters/SpecListener.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Brontal::detail
{
/** One magnitude peak found by the analyser: its position, its sample and the sample after it. */
struct PeakRecord
{
    std::int64_t position = -1;
    float value = 0.0f;
    float nextValue = 0.0f;
};

/** A stretch of the delayed signal over which the limiter runs one gain ramp: from `start` to
    `end`, where `end` is the next peak or the farthest point the look-ahead reaches. */
struct Segment
{
    std::int64_t start = 0;
    float startValue = 0.0f;
    float nextValue = 0.0f; ///< the sample after the start when the segment starts at a peak
    std::int64_t end = 0;
    float peakValue = 0.0f;
    bool endsAtPeak = false;
    bool startsOffPeak = false; ///< the start was not a peak
};

/** How the owning limiter cuts its segments. */
struct SegmentRules
{
    std::int64_t lookAhead = 0; ///< L: a segment reaches at most L samples past its start
    std::int64_t step = 1;      ///< distance to the next start after a segment that ends off a peak
    std::int64_t extension = 0; ///< extra reach (the block length when the limiter extends segments)
    bool peaksOnly = false;     ///< segments start at peaks only (the limiter's compressor mode)
};

/** Finds the magnitude peaks of a delayed signal held in a `SegmentRing` and cuts each block of
    it into segments that end at the next peak, for the segment-analysing limiter. Each row (one
    ring channel) keeps a three-sample window, a queue of peaks not yet consumed and the start of
    its next segment, so analysis and segmentation continue seamlessly from block to block.

    Positions count samples since the owner's reset; a block is located in the ring by the index
    of its first position (`readBase`) and that position (`blockStart`).

    Sized on prepare paths (`specChanged`, `setCapacity`); `analyse` and `buildSegments` run on the
    owner's processing thread and never allocate. */
template <typename SampleType, int NumRows>
class MagnitudeSegmentAnalyzer : public core::SpecListener
{
    static_assert (NumRows >= 1 && NumRows <= SegmentRing::numChannels);

public:
    struct RowState
    {
        std::int64_t extremePosition = -1;
        float extremeValue = 0.0f;
        float extremeMagnitude = 0.0f;
        bool hasExtreme = false;
        bool windowValid = false;
        bool windowReused = false;
        std::array<std::int64_t, 3> windowPositions { -1, -1, -1 }; ///< i - 1, i, i + 1
        std::array<float, 3> window {};                              ///< x[i - 1], x[i], x[i + 1]
        std::vector<PeakRecord> peaks;                               ///< used as a ring
        std::size_t queueStart = 0;
        std::size_t queueCount = 0;
        std::int64_t nextSegmentStart = 0;
    };

    /** Registers as "BrontalMagnitudeSegmentAnalyzer" and reads `ring`, which must outlive it. */
    MagnitudeSegmentAnalyzer (std::shared_ptr<core::SpecWrapper> spec, const SegmentRing* ring);

    /** Sizes the queues and segment lists for max(capacity, largest block + 1) records and resets
        every row and `analysedUpTo`. */
    void specChanged() override;

    /** Sets the records per row and sizes as `specChanged` does; the caller resets the rows. */
    void setCapacity (std::size_t newCapacity);

    /** Every row back to its initial state, queues and segment lists empty, `analysedUpTo` 0. */
    void resetState() noexcept;

    /** Continues from `position` after the rows fell behind the signal (their samples are gone):
        windows invalid, queues empty, the next segments starting there. */
    void restartAt (std::int64_t position) noexcept;

    /** Examines positions `analysedUpTo` .. horizon - 1 of one row for peaks and troughs; the
        caller stores the new `analysedUpTo` once all its rows are analysed. */
    void analyse (int row, std::size_t readBase, std::int64_t blockStart, std::int64_t horizon) noexcept;

    /** Rebuilds the row's segment list for the block [blockStart, blockEnd), consuming the peaks
        that start segments and dropping those before the block's end. */
    void buildSegments (int row, std::size_t readBase, std::int64_t blockStart, std::int64_t blockEnd,
                        std::int64_t horizon, const SegmentRules& rules) noexcept;

    [[nodiscard]] const std::vector<Segment>& getSegments (int row) const noexcept;
    [[nodiscard]] const RowState& getRowState (int row) const noexcept;
    [[nodiscard]] std::size_t getQueuedPeakCount (int row) const noexcept;
    /** The i-th queued peak of a row, oldest first. */
    [[nodiscard]] const PeakRecord& getQueuedPeak (int row, std::size_t i) const noexcept;

    [[nodiscard]] std::int64_t getAnalysedUpTo() const noexcept { return analysedUpTo; }
    void setAnalysedUpTo (std::int64_t position) noexcept { analysedUpTo = position; }
    [[nodiscard]] std::size_t getCapacity() const noexcept { return capacity; }

    /** The sample of a row at a position near the block, mapped into the ring. */
    [[nodiscard]] float sampleAt (int row, std::size_t readBase, std::int64_t blockStart,
                                  std::int64_t position) const noexcept;

private:
    void resize();
    [[nodiscard]] std::size_t indexOf (std::size_t readBase, std::int64_t blockStart, std::int64_t position) const noexcept;
    static void resetRow (RowState& row) noexcept;
    static void pushPeak (RowState& row, const PeakRecord& peak) noexcept;
    static void popPeak (RowState& row) noexcept;

    const SegmentRing* ring;
    std::array<std::vector<Segment>, NumRows> segments;
    std::array<RowState, NumRows> rows;
    std::size_t capacity = 0;
    std::int64_t analysedUpTo = 0;
};
} // namespace Brontal::detail
