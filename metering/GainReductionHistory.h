#pragma once

#include "metering/GainReductionRecord.h"
#include "metering/GainReductionSnapshot.h"
#include "metering/TripleBuffer.h"
#include "runtime/threads/SpscQueue.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Tessel2
{
/** The last 34 seconds of the six gain-reduction traces, the places where they were interrupted
    (gaps), and their summary into one column per pixel of the page's scrolling graph.

    The processor owns one for its whole life, so a new editor's worker continues from the same
    rings. It reads the capture's record queue, drop marker and requested epoch (owned by the
    processor's gain-reduction feed, which outlives it) and holds the view-settings mailbox and
    everything the worker keeps between passes.

    Threads:
    - audio thread: pushes records and drop markers into the feed and reads the epoch; it never
      touches this object;
    - message thread: `writeViewSettings` ("configureGainReduction") and `requestClear`
      ("clearGainReduction");
    - worker thread: `consume` and `serve`, only while it holds the lock from `tryLockConsumer`,
      which keeps the single-consumer queue to one consumer when two workers exist.

    Above 96 kHz the records are folded into groups of r samples (r the smallest power of two
    with rate / r <= 96 kHz) before they enter the rings, which bounds the memory at about
    82 MB: traces 0 and 1 keep the group's maximum, trace 2 its value furthest from unity, trace
    3 its minimum, traces 4 and 5 its mean, the valid flag whether any sample was valid. The
    history then runs at rate / r, and every position (the ring's, gaps, the snapshot's
    endSample) is counted in groups. Only whole groups enter the rings: a group cut by a reset or
    a jump is dropped. Every column summary is the one the raw samples would give at decimation
    r x b, since each is a maximum, minimum or mean over whole groups. */
class GainReductionHistory
{
public:
    using RecordQueue = core::threads::SpscQueue<GainReductionRecord>;

    /** Seconds the rings hold (plus one record). */
    static constexpr double ringSeconds = 34.0;
    /** The fastest rate the rings run at; faster records are folded into groups. */
    static constexpr double maximumHistoryRate = 96000.0;
    /** Entries of the column cache, and the most columns a snapshot has. */
    static constexpr std::size_t cacheSize = 4096;

    /** The decimation and column layout of one view. */
    struct ViewPlan
    {
        double window = 0.0; // samples
        double seconds = 0.0;
        std::uint64_t base = 1;
        std::uint64_t decimation = 1;
        double marginSeconds = 0.0;
        std::int64_t visibleColumns = 0;
        std::int64_t marginColumns = 0;
        std::int64_t count = 0;
    };

    GainReductionHistory (RecordQueue& records, TripleBuffer<GainReductionGapNote>& dropMarker,
                          std::atomic<std::uint64_t>& requestedEpoch);

    GainReductionHistory (const GainReductionHistory&) = delete;
    GainReductionHistory& operator= (const GainReductionHistory&) = delete;

    // Message thread ---------------------------------------------------------------------------

    /** "configureGainReduction": hands the view to the worker under a new revision, which it
        returns. The worker replaces non-finite values and clamps them when it applies them. */
    std::uint64_t writeViewSettings (double zoom, double width, double pixelsPerUnit) noexcept;

    /** "clearGainReduction": raises the requested epoch. The capture starts a new epoch at its
        next block, the worker empties the history, and snapshots built before are refused. */
    void requestClear() noexcept { requestedEpoch.fetch_add (1, std::memory_order_acq_rel); }

    /** Any thread. */
    [[nodiscard]] std::uint64_t currentRequestedEpoch() const noexcept { return requestedEpoch.load (std::memory_order_acquire); }

    // Worker thread ----------------------------------------------------------------------------

    /** Any worker: the consumer lock, not owned when another worker holds it (that worker's
        pass is then skipped). Never taken by the audio thread. */
    [[nodiscard]] std::unique_lock<std::mutex> tryLockConsumer() noexcept { return std::unique_lock (consumerMutex, std::try_to_lock); }

    /** Worker, under the consumer lock: reads the drop marker, adopts a raised epoch, drains the
        record queue into the rings and applies the marker. Never throws: rings that cannot be
        allocated leave the history empty, discarding records until the epoch or the rate
        changes (logged once). */
    void consume() noexcept;

    /** Worker, under the consumer lock, when the publisher asked for a snapshot: adopts a raised
        epoch and new view settings and, when anything changed since the last build, builds the
        snapshot into `out` (its payload's storage is reused). False when nothing was built. */
    bool serve (GainReductionSnapshot& out) noexcept;

    // Worker thread, or any thread while no worker runs (tests) ----------------------------------

    [[nodiscard]] std::uint64_t epoch() const noexcept { return currentEpoch; }
    /** The rate of the rings (the records' rate divided by the group size). */
    [[nodiscard]] double sampleRate() const noexcept { return historyRate; }
    [[nodiscard]] int groupSize() const noexcept { return group; }
    /** One past the newest position held, in groups. */
    [[nodiscard]] std::int64_t endSample() const noexcept { return endPosition; }
    [[nodiscard]] std::size_t fill() const noexcept { return filled; }
    [[nodiscard]] std::size_t capacity() const noexcept { return ringCapacity; }
    [[nodiscard]] const std::deque<std::int64_t>& gaps() const noexcept { return gapPositions; }
    [[nodiscard]] bool ringsAllocated() const noexcept { return ringCapacity > 0; }
    [[nodiscard]] bool allocationFailed() const noexcept { return ringsFailed; }
    /** The view last applied: zoom in [0, 1], width in [40, 4096], pixels = width x pixelsPerUnit. */
    [[nodiscard]] double viewZoom() const noexcept { return zoom; }
    [[nodiscard]] double viewWidth() const noexcept { return width; }
    [[nodiscard]] double viewPixels() const noexcept { return pixels; }
    /** Bytes the rings hold. */
    [[nodiscard]] std::size_t ringBytes() const noexcept;

    // Pure helpers -----------------------------------------------------------------------------

    /** Ring entries for a history rate: ceil(34 x rate) + 256. */
    [[nodiscard]] static std::size_t ringCapacityFor (double historyRate) noexcept;
    /** The group size for a record rate: the smallest power of two r with rate / r <= 96 kHz. */
    [[nodiscard]] static int groupSizeFor (double recordRate) noexcept;
    /** The view's length in samples: from max(pixels / 20, 2) at zoom 0 to 30 seconds at zoom 1,
        geometrically. */
    [[nodiscard]] static double viewWindow (double sampleRate, double zoom, double pixels) noexcept;
    /** Decimation, margin and column count for a view of `window` samples. */
    [[nodiscard]] static ViewPlan planView (double sampleRate, double window, bool zoomChanged) noexcept;

private:
    struct GroupCarry
    {
        bool active = false;
        float maxInput = 0.0f, maxOutput = 0.0f, gainMax = 1.0f, gainMin = 1.0f, minGainB = 1.0f;
        double sum4 = 0.0, sum5 = 0.0;
        bool valid = false;
    };

    void reset() noexcept;
    void adoptRequestedEpoch() noexcept;
    void applyRecord (const GainReductionRecord& record);
    bool allocateRings (double recordRate);
    void freeRings() noexcept;
    void writeEntry (std::int64_t position, const float (&values)[6], bool valid) noexcept;
    void applyViewSettings (const GainReductionViewSettings& settings) noexcept;
    void buildSnapshot (GainReductionSnapshot& out);
    void summarise (GainReductionColumn& column, std::int64_t first, std::uint64_t length) const noexcept;

    RecordQueue& recordQueue;
    TripleBuffer<GainReductionGapNote>& dropMarker;
    std::atomic<std::uint64_t>& requestedEpoch;

    // Message thread writes, worker reads.
    TripleBuffer<GainReductionViewSettings> viewSettings;
    std::atomic<std::uint64_t> settingsRevision { 0 };

    std::mutex consumerMutex;

    // Worker state.
    GainReductionRecord incoming;
    // Allocated without being cleared: entries outside the filled part are never read, and pages
    // the rings have not reached yet cost no memory.
    std::array<std::unique_ptr<float[]>, GainReductionRecord::numColumns> rings;
    std::unique_ptr<std::uint8_t[]> validRing;
    std::size_t ringCapacity = 0;
    std::size_t writePos = 0;
    std::size_t filled = 0;
    std::uint64_t currentEpoch = 1;
    double recordRate = 44100.0;
    double historyRate = 44100.0;
    int group = 1;
    std::int64_t endPosition = 0; // groups
    std::int64_t rawEnd = 0;      // record samples
    std::int64_t runStart = 0;    // groups: the first whole group of the current run
    GroupCarry carry;
    std::deque<std::int64_t> gapPositions;
    std::array<GainReductionColumn, cacheSize> columnCache {};
    std::uint64_t decimation = 0;
    std::uint64_t appliedRevision = 0;
    double zoom = 1.0, width = 640.0, pixels = 640.0;
    bool dirty = true;
    bool zoomChanged = false;

    bool ringsFailed = false;
    std::uint64_t failedEpoch = 0;
    double failedRate = 0.0;
    bool buildFailureLogged = false;

    std::vector<float> columnValues, gapValues, pairValues;
};
} // namespace Tessel2
