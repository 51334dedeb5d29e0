/*
 * Turns queued gain records into ring entries and the rings into a packed snapshot of graph
 * columns. `consume` drains the queue through `applyRecord`, which folds samples into groups where
 * needed and stores them with `writeEntry`; `serve` then applies a new view and has
 * `buildSnapshot` summarise whole columns, reusing cached ones. Both run on the worker and share
 * the rings, the positions and `dirty`, which says that a build is due. A jump in position, a new
 * epoch or a new rate empties the rings, so the entries held are always one unbroken run ending at
 * `endPosition`.
 */
#include "metering/GainReductionHistory.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace Tessel2
{
namespace
{
// Has to be 6: the loops over it index local arrays of six floats, and `summarise` reads rings 0
// to 5 by number.
constexpr auto traces = static_cast<std::size_t> (GainReductionRecord::numColumns);

// Integer division truncates towards zero, so a negative quotient with a remainder is one too
// high: -7 / 4 gives -1, the floor is -2.
std::int64_t floorDiv (std::int64_t a, std::int64_t b) noexcept
{
    const auto q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t ceilDiv (std::int64_t a, std::int64_t b) noexcept
{
    return -floorDiv (-a, b);
}

/** A trace value as the summaries use it: a non-finite value is the trace's neutral value. */
float sanitised (float v, std::size_t trace) noexcept
{
    return std::isfinite (v) ? v : GainReductionRecord::neutral[trace];
}

/** Of a largest and a smallest gain, the one further from unity on a decibel scale. */
float furthestFromUnity (float largest, float smallest) noexcept
{
    // The product is above 1 exactly when the largest gain lies further above 0 dB than the
    // smallest lies below it: 1.5 and 0.5 give 0.75, so 0.5 (-6 dB) wins over 1.5 (+3.5 dB). A tie
    // goes to the reduction.
    return static_cast<double> (largest) * static_cast<double> (smallest) > 1.0 ? largest : smallest;
}

// Shifting the bits out fixes the byte order whatever the machine's own is. `out` moves on by
// four, and the caller must have sized the buffer beforehand.
void appendLittleEndian (std::uint8_t*& out, float value) noexcept
{
    const auto bits = std::bit_cast<std::uint32_t> (value);
    out[0] = static_cast<std::uint8_t> (bits);
    out[1] = static_cast<std::uint8_t> (bits >> 8);
    out[2] = static_cast<std::uint8_t> (bits >> 16);
    out[3] = static_cast<std::uint8_t> (bits >> 24);
    out += 4;
}

// Keeps the rate finite and at least 1, as it is divided by and sets the size of the rings.
double saneRecordRate (double rate) noexcept
{
    return std::isfinite (rate) && rate > 0.0 ? std::clamp (rate, 1.0, 1.0e7) : 44100.0;
}
} // namespace

GainReductionHistory::GainReductionHistory (RecordQueue& records, TripleBuffer<GainReductionGapNote>& marker,
                                            std::atomic<std::uint64_t>& epochRequest)
    : recordQueue (records),
      dropMarker (marker),
      requestedEpoch (epochRequest)
{
    // Sized for the most columns a plan yields, so the `assign` calls of a build need no further
    // allocation.
    columnValues.reserve (4 * cacheSize);
    pairValues.reserve (2 * cacheSize);
}

std::uint64_t GainReductionHistory::writeViewSettings (double newZoom, double newWidth, double newPixelsPerUnit) noexcept
{
    // The first revision is 1, which differs from the initial `appliedRevision` of 0, so `serve`
    // notices even the first settings.
    const auto revision = settingsRevision.fetch_add (1, std::memory_order_relaxed) + 1;
    viewSettings.publish ({ newZoom, newWidth, newPixelsPerUnit, revision });
    return revision;
}

std::size_t GainReductionHistory::ringBytes() const noexcept
{
    return ringCapacity * (traces * sizeof (float) + sizeof (std::uint8_t));
}

std::size_t GainReductionHistory::ringCapacityFor (double rate) noexcept
{
    return static_cast<std::size_t> (std::ceil (ringSeconds * rate)) + static_cast<std::size_t> (GainReductionRecord::length);
}

int GainReductionHistory::groupSizeFor (double rate) noexcept
{
    int r = 1;
    // 192 kHz gives 2 and 400 kHz gives 8, since a quarter of it is still 100 kHz. The upper bound
    // on r ends the loop for an infinite rate.
    while (rate / r > maximumHistoryRate && r < (1 << 20))
        r *= 2;
    return r;
}

double GainReductionHistory::viewWindow (double sr, double z, double px) noexcept
{
    const double lo = std::max (px / 20.0, 2.0);
    const double hi = sr * 30.0;
    if (z >= 1.0)
        return hi;
    if (z <= 0.0)
        return lo;
    // Interpolating the logarithms makes equal zoom steps scale the window by equal factors. At 48
    // kHz and 640 pixels the ends are 32 and 1440000 samples, and zoom 0.5 gives their geometric
    // mean, about 6788.
    return std::exp (std::log (lo) + (std::log (hi) - std::log (lo)) * z);
}

GainReductionHistory::ViewPlan GainReductionHistory::planView (double sr, double window, bool changed) noexcept
{
    ViewPlan plan;
    plan.window = window;
    const double s = window / sr;
    plan.seconds = s;
    // The column width at which the full 34 seconds take at most 4093 columns, 399 samples at 48
    // kHz. Rounding up the visible and the margin columns separately and adding 2 then still gives
    // at most 4096, the size of the column cache.
    plan.base = std::max<std::uint64_t> (static_cast<std::uint64_t> (std::ceil (sr * ringSeconds / 4093.0)), 1);
    plan.decimation = plan.base;
    if (s >= 0.999999999 && s < 9.0)
    {
        // Views from 1 to 9 seconds get finer columns, in steps of the square root of 2. The small
        // addend keeps a view exactly on a step, such as 4.5 seconds, from rounding down to the
        // one below.
        const auto steps = static_cast<int> (std::floor (2.0 * std::log2 (9.0 / s) + 1.0e-9));
        const double minimum = std::ceil ((2.0 * s + 4.0) * sr / 4090.0);
        // Tries the finest step first and takes the first one whose columns still fit. For 2
        // seconds at 48 kHz there are 4 steps and the minimum is 94; 399 / 4 rounds up to 100,
        // which is taken.
        for (int j = steps; j >= 1; --j)
        {
            const double candidate = std::ceil (static_cast<double> (plan.base) / std::pow (2.0, j / 2.0));
            if (candidate >= minimum)
            {
                plan.decimation = static_cast<std::uint64_t> (candidate);
                break;
            }
        }
    }
    const auto b = static_cast<double> (plan.decimation);
    // With finer columns or a changed zoom the margin to the left grows by up to one more view
    // length, kept within 30 seconds in total, plus 4. The 2-second view gets 6 seconds: 2880
    // margin and 960 visible columns, count 3842.
    plan.marginSeconds = (plan.decimation < plan.base || changed) ? std::min (30.0 - s, s) + 4.0 : 4.0;
    plan.marginColumns = s >= 0.2 ? static_cast<std::int64_t> (std::ceil (sr * plan.marginSeconds / b)) : 0;
    plan.visibleColumns = static_cast<std::int64_t> (std::ceil (window / b));
    plan.count = plan.visibleColumns + plan.marginColumns + 2;
    return plan;
}

// Forgets the contents but leaves epoch and positions to the caller. Cached columns must go too,
// because positions can come round again with other data. Gaps are cleared as well, so a caller
// that marks a new gap has to do so afterwards.
void GainReductionHistory::reset() noexcept
{
    writePos = 0;
    filled = 0;
    gapPositions.clear();
    for (auto& entry : columnCache)
        entry.startSample = -1;
    carry.active = false;
}

void GainReductionHistory::adoptRequestedEpoch() noexcept
{
    const auto requested = requestedEpoch.load (std::memory_order_acquire);
    if (requested <= currentEpoch)
        return;
    // Positions count from 0 again in a new epoch. Records of the old one still in the queue are
    // then dropped by `applyRecord`, and `dirty` makes the emptied graph go out.
    currentEpoch = requested;
    endPosition = rawEnd = runStart = 0;
    reset();
    dirty = true;
}

void GainReductionHistory::freeRings() noexcept
{
    for (auto& ring : rings)
        ring.reset();
    validRing.reset();
    ringCapacity = 0;
}

bool GainReductionHistory::allocateRings (double rate)
{
    const int r = groupSizeFor (rate);
    const auto wanted = ringCapacityFor (rate / r);
    // Rings of the right size are kept, as from 96 kHz to 192 kHz, where the group size of 2 gives
    // the same history rate. Otherwise the old ones are freed first, so both sets never take
    // memory together.
    if (ringCapacity != wanted)
    {
        freeRings();
        try
        {
            for (auto& ring : rings)
                ring.reset (new float[wanted]);
            validRing.reset (new std::uint8_t[wanted]);
        }
        catch (const std::bad_alloc&)
        {
            freeRings();
            return false;
        }
        ringCapacity = wanted;
    }
    // Set only once the rings exist, so a failed attempt leaves the earlier group size and rates
    // in place.
    group = r;
    recordRate = rate;
    historyRate = rate / r;
    return true;
}

void GainReductionHistory::writeEntry (std::int64_t position, const float (&values)[6], bool valid) noexcept
{
    if (filled > 0 && position != endPosition)
    {
        // Records join by construction; anything else restarts the rings rather than mixing
        // positions.
        reset();
    }
    for (std::size_t t = 0; t < traces; ++t)
        rings[t][writePos] = values[t];
    validRing[writePos] = valid ? 1 : 0;
    // The newest entry sits just before `writePos`, and its position is `endPosition` - 1;
    // `summarise` finds ring indexes from this pair. Once the rings are full the oldest entry is
    // overwritten and `filled` stays.
    writePos = writePos + 1 == ringCapacity ? 0 : writePos + 1;
    filled = std::min (ringCapacity, filled + 1);
    endPosition = position + 1;
}

// Adds one record's samples to the rings. The order matters: epoch and rate first, as they decide
// the group size, then the join with the previous record, then the gap, then the samples.
void GainReductionHistory::applyRecord (const GainReductionRecord& record)
{
    if (record.epoch < currentEpoch)
        return;

    const double rate = saneRecordRate (record.sampleRate);
    if (record.epoch != currentEpoch || std::abs (rate - recordRate) > 0.01 || ! ringsAllocated())
    {
        if (ringsFailed && record.epoch == failedEpoch && std::abs (rate - failedRate) <= 0.01)
            return; // waits for a new epoch or rate before trying again
        currentEpoch = record.epoch;
        endPosition = rawEnd = runStart = 0;
        reset();
        dirty = true;
        if (! allocateRings (rate))
        {
            if (! ringsFailed)
                std::fprintf (stderr, "[t2] The gain-reduction history could not allocate its rings; it stays empty until the sample rate or the epoch changes.\n");
            ringsFailed = true;
            failedEpoch = record.epoch;
            failedRate = rate;
            return;
        }
        ringsFailed = false;
    }

    const auto r = static_cast<std::int64_t> (group);
    // The bound leaves room to add a sample count without overflowing the signed position.
    const auto start = static_cast<std::int64_t> (std::min<std::uint64_t> (record.position, std::uint64_t { 1 } << 62));
    const auto count = std::clamp<std::int32_t> (record.count, 0, GainReductionRecord::length);

    // The record does not continue the last one. The rings start afresh at the first whole group:
    // with r = 4 and start 10 that is group 3, sample 12, as group 2 has lost its beginning.
    if (start != rawEnd)
    {
        if (filled > 0)
        {
            reset();
            gapPositions.push_back (ceilDiv (start, r));
        }
        carry.active = false;
        runStart = ceilDiv (start, r);
        if (filled == 0)
            endPosition = runStart;
    }

    if (record.discontinuity)
    {
        // The gap goes to the group that holds the sample, but not before the run's first whole
        // group. Adding it only when it lies past the last one avoids duplicates and keeps the
        // list ascending, which the binary search in `summarise` needs.
        const auto at = std::max (floorDiv (start, r), runStart);
        if (gapPositions.empty() || gapPositions.back() < at)
            gapPositions.push_back (at);
    }

    const auto& c = record.columns;
    for (std::int32_t i = 0; i < count; ++i)
    {
        const auto k = static_cast<std::size_t> (i);
        float v[6];
        for (std::size_t t = 0; t < traces; ++t)
            v[t] = sanitised (c[t][k], t);
        const bool valid = record.valid[k] != 0;
        const auto position = start + i;
        if (r == 1)
        {
            writeEntry (position, v, valid);
            continue;
        }

        // A group opens only at its first sample, so samples of a cut group find no active carry
        // and are skipped. The carry outlives the call, which lets a group span two joined
        // records.
        const auto phase = position % r;
        if (phase == 0)
        {
            carry = { true, v[0], v[1], v[2], v[2], v[3], v[4], v[5], valid };
        }
        else if (carry.active)
        {
            carry.maxInput = std::max (carry.maxInput, v[0]);
            carry.maxOutput = std::max (carry.maxOutput, v[1]);
            carry.gainMax = std::max (carry.gainMax, v[2]);
            carry.gainMin = std::min (carry.gainMin, v[2]);
            carry.minGainB = std::min (carry.minGainB, v[3]);
            carry.sum4 += v[4];
            carry.sum5 += v[5];
            carry.valid = carry.valid || valid;
        }
        if (carry.active && phase == r - 1)
        {
            const float grouped[6] = { carry.maxInput,
                                       carry.maxOutput,
                                       furthestFromUnity (carry.gainMax, carry.gainMin),
                                       carry.minGainB,
                                       sanitised (static_cast<float> (carry.sum4 / static_cast<double> (r)), 4),
                                       sanitised (static_cast<float> (carry.sum5 / static_cast<double> (r)), 5) };
            writeEntry (position / r, grouped, carry.valid);
            carry.active = false;
        }
    }

    rawEnd = start + count;
    // While no whole group has been stored, the end stays at the start of the run.
    if (filled == 0)
        endPosition = runStart;
    // Drops gaps older than the oldest entry still held.
    while (! gapPositions.empty() && gapPositions.front() + static_cast<std::int64_t> (filled) < endPosition)
        gapPositions.pop_front();
    dirty = true;
}

void GainReductionHistory::consume() noexcept
{
    GainReductionGapNote marker;
    bool haveMarker = false;
    // Read before the queue is drained, so that records queued ahead of the marker are applied
    // before it.
    if (const auto* note = dropMarker.read())
    {
        marker = *note;
        haveMarker = true;
    }

    adoptRequestedEpoch();

    while (recordQueue.tryPop (incoming))
        applyRecord (incoming);

    if (haveMarker && marker.epoch == currentEpoch)
    {
        const auto end = static_cast<std::int64_t> (std::min<std::uint64_t> (marker.endSample, std::uint64_t { 1 } << 62));
        // If the records already reach past the marker, the jump in their positions has been
        // handled by `applyRecord`. Otherwise nothing has followed the loss yet, and the history
        // restarts empty at the marker's end with a gap there.
        if (end > rawEnd)
        {
            reset();
            rawEnd = end;
            runStart = ceilDiv (end, static_cast<std::int64_t> (group));
            endPosition = runStart;
            gapPositions.push_back (endPosition);
            dirty = true;
        }
    }
}

void GainReductionHistory::applyViewSettings (const GainReductionViewSettings& s) noexcept
{
    appliedRevision = s.revision;
    const double previous = zoom;
    zoom = std::clamp (std::isfinite (s.zoom) ? s.zoom : 1.0, 0.0, 1.0);
    // Stays set until a build has used it for the wider margin; a change of width alone does not
    // set it.
    zoomChanged = zoomChanged || std::abs (zoom - previous) > 1.0e-12;
    width = std::clamp (std::isfinite (s.width) ? s.width : 640.0, 40.0, 4096.0);
    const double perUnit = std::clamp (std::isfinite (s.pixelsPerUnit) ? s.pixelsPerUnit : 1.0, 0.125, 8.0);
    pixels = width * perUnit;
    dirty = true;
}

bool GainReductionHistory::serve (GainReductionSnapshot& out) noexcept
{
    // A clear may have been requested since `consume` ran.
    adoptRequestedEpoch();
    if (const auto* s = viewSettings.read(); s != nullptr && s->revision != appliedRevision)
        applyViewSettings (*s);
    // `dirty` stays set while the rings are missing, so the build happens once they are back.
    if (! dirty || ringsFailed)
        return false;
    dirty = false;
    try
    {
        buildSnapshot (out);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        if (! buildFailureLogged)
            std::fprintf (stderr, "[t2] The gain-reduction graph could not be built for lack of memory; it is tried again on the next request.\n");
        buildFailureLogged = true;
        dirty = true;
        return false;
    }
}

// Reduces `length` entries from position `first` to one column. The whole range must be held in
// the rings; `buildSnapshot` checks that before it calls.
void GainReductionHistory::summarise (GainReductionColumn& column, std::int64_t first, std::uint64_t length) const noexcept
{
    // Ring index of position p: (writePos + p - endSample + C) mod C, in at most two runs.
    const auto cap = static_cast<std::int64_t> (ringCapacity);
    // With capacity 10, `writePos` 3 and `endPosition` 23, position 18 gives -2 and so index 8.
    // Four entries from there are read as 8 and 9, then 0 and 1.
    auto index = (static_cast<std::int64_t> (writePos) + first - endPosition) % cap;
    if (index < 0)
        index += cap;
    auto remaining = static_cast<std::int64_t> (length);

    bool anyValid = false;
    float maxInput = 0.0f, maxOutput = 0.0f;
    float gainMax = -std::numeric_limits<float>::infinity(), gainMin = std::numeric_limits<float>::infinity();
    float minGainB = std::numeric_limits<float>::infinity();
    double sum4 = 0.0, sum5 = 0.0;
    while (remaining > 0)
    {
        const auto run = std::min (remaining, cap - index);
        const auto from = static_cast<std::size_t> (index);
        const auto to = from + static_cast<std::size_t> (run);
        for (auto i = from; i < to; ++i)
        {
            anyValid = anyValid || validRing[i] != 0;
            maxInput = std::max (maxInput, rings[0][i]);
            maxOutput = std::max (maxOutput, rings[1][i]);
            gainMax = std::max (gainMax, rings[2][i]);
            gainMin = std::min (gainMin, rings[2][i]);
            minGainB = std::min (minGainB, rings[3][i]);
            sum4 += rings[4][i];
            sum5 += rings[5][i];
        }
        remaining -= run;
        index = 0;
    }

    // Flags of 0 mark a column without data. A single valid sample is enough for a full summary,
    // which then takes in the invalid ones too.
    if (! anyValid)
    {
        column.maxInput = column.maxOutput = column.gainDb = column.flags = column.mean4 = column.mean5 = 0.0f;
        return;
    }
    const float e = furthestFromUnity (gainMax, gainMin);
    column.maxInput = maxInput;
    column.maxOutput = maxOutput;
    // The lower bound keeps a gain of 0 out of the logarithm and ends the scale at -100 dB.
    column.gainDb = static_cast<float> (20.0 * std::log10 (std::max (static_cast<double> (e), 1.0e-5)));
    const float dipBit = minGainB < 0.99999f ? 1.0f : 0.0f;
    const auto gap = std::lower_bound (gapPositions.begin(), gapPositions.end(), first);
    const bool gapInside = gap != gapPositions.end() && *gap < first + static_cast<std::int64_t> (length);
    // 4 says the column has data, 2 that a gap lies in it and 1 that trace 3 fell below unity, so
    // a column with both reads 7.
    column.flags = (gapInside ? 6.0f : 4.0f) + dipBit;
    column.mean4 = static_cast<float> (sum4 / static_cast<double> (length));
    column.mean5 = static_cast<float> (sum5 / static_cast<double> (length));
}

void GainReductionHistory::buildSnapshot (GainReductionSnapshot& out)
{
    const double sr = historyRate;
    const auto plan = planView (sr, viewWindow (sr, zoom, pixels), zoomChanged);
    zoomChanged = false;
    // The cache knows a column by its start alone, and the same start with another width covers
    // other samples.
    if (plan.decimation != decimation)
    {
        for (auto& entry : columnCache)
            entry.startSample = -1;
        decimation = plan.decimation;
    }
    const auto b = static_cast<std::int64_t> (plan.decimation);
    const auto count = plan.count;
    // Columns begin at multiples of b rather than at the newest sample, so a complete column keeps
    // its contents while the graph scrolls and can be cached.
    const std::int64_t lastColumn = endPosition > 0 ? (endPosition - 1) / b : 0;
    const std::int64_t firstColumn = lastColumn - count + 1;
    const std::int64_t oldest = endPosition - static_cast<std::int64_t> (filled);

    columnValues.assign (static_cast<std::size_t> (4 * count), 0.0f);
    pairValues.assign (static_cast<std::size_t> (2 * count), 0.0f);
    double gainRange = 24.0;
    for (std::int64_t i = 0; i < count; ++i)
    {
        const auto k = firstColumn + i;
        const auto d = k * b;
        // Columns not wholly held stay zero. With b = 100 and an end of 1050 the last column, from
        // 1000, waits until 1100. Negative starts drop out here too, which keeps the cache index
        // below from being negative.
        if (filled == 0 || d < oldest || d + b > endPosition)
            continue;
        auto& entry = columnCache[static_cast<std::size_t> (k % static_cast<std::int64_t> (cacheSize))];
        if (entry.startSample != d)
        {
            entry.startSample = d;
            summarise (entry, d, plan.decimation);
        }
        const auto at = static_cast<std::size_t> (i);
        columnValues[4 * at] = entry.maxInput;
        columnValues[4 * at + 1] = entry.maxOutput;
        columnValues[4 * at + 2] = entry.gainDb;
        columnValues[4 * at + 3] = entry.flags;
        pairValues[2 * at] = entry.mean4;
        pairValues[2 * at + 1] = entry.mean5;
        // 10 percent of headroom over the largest gain change, and at least 24 dB: a column at -30
        // dB gives 33.
        gainRange = std::max (gainRange, 1.1 * std::abs (static_cast<double> (entry.gainDb)));
    }

    const double window = plan.window;
    // On the x axis 0 is the left edge of the view and 1 the newest end; the margin columns lie at
    // negative x.
    const double viewStart = static_cast<double> (endPosition) - window;
    const double leftmost = -(static_cast<double> (plan.marginColumns) * static_cast<double> (b)) / window;
    gapValues.clear();
    for (const auto p : gapPositions)
    {
        const double x = (static_cast<double> (p) - viewStart) / window;
        if (x >= leftmost && x <= 1.0)
            gapValues.push_back (static_cast<float> (x));
    }

    // The order is four floats per column, the gaps, then the pairs.
    // `GainReductionFrameAcceptance::check` derives the same size from count and gapCount.
    const auto values = columnValues.size() + gapValues.size() + pairValues.size();
    out.payload.resize (4 * values);
    auto* bytes = out.payload.data();
    for (const auto v : columnValues)
        appendLittleEndian (bytes, v);
    for (const auto v : gapValues)
        appendLittleEndian (bytes, v);
    for (const auto v : pairValues)
        appendLittleEndian (bytes, v);

    out.count = static_cast<std::uint64_t> (count);
    out.gapCount = gapValues.size();
    // The left edge of the first column, often a fraction of a column off the margin's edge
    // because columns keep to multiples of b.
    out.xStart = (static_cast<double> (firstColumn) * static_cast<double> (b) - viewStart) / window;
    out.xStep = static_cast<double> (b) / window;
    out.seconds = window / sr;
    out.sampleRate = sr;
    out.gainRangeDb = static_cast<float> (gainRange);
    out.epoch = currentEpoch;
    out.endSample = static_cast<std::uint64_t> (std::max<std::int64_t> (endPosition, 0));
    out.settingsRevision = appliedRevision;
}
} // namespace Tessel2
