/*
 * Reads beats out of a finished result, choosing for each one the decoded or the refined time.
 * queryBeats validates the request and the result's shape first, then walks the whole grid once,
 * keeping a separate count of downbeats to index the bar lines. applySections only throws.
 */
#include "reference/analysis/BeatQuery.h"

#include <cmath>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// The three arrays are read in parallel, so each must have one entry per beat or bar line.
bool complete (const OnsetAlignment& alignment, std::size_t count)
{
    return alignment.times.size() == count && alignment.refined.size() == count && alignment.onsetStrengths.size() == count;
}
} // namespace

std::vector<BeatRecord> queryBeats (const Result& result, BeatAlignment alignment, double start, double end)
{
    const auto mode = static_cast<std::int32_t> (alignment);
    if (mode < 0 || mode > 2)
        throw Error (ErrorCode::invalidInput, "Unknown beat alignment mode");
    if (! std::isfinite (start) || start < 0.0 || (! std::isnan (end) && start > end))
        throw Error (ErrorCode::invalidInput, "Invalid beat query range");
    const auto& beats = result.grid.beats;
    const std::int32_t meter = result.meter.meter;
    const std::int32_t phase = result.phase.phase;
    // Guards the remainder below against a zero meter; an empty grid skips the test because the
    // loop never runs.
    if (! beats.empty() && (meter <= 0 || phase < 0 || phase >= meter))
        throw Error (ErrorCode::invalidInput, "Invalid beat meter or phase");
    if ((result.beatsRefined && ! complete (result.refinedBeats, beats.size()))
        || (result.barsRefined && ! complete (result.refinedBars, result.barLines.times.size())))
        throw Error (ErrorCode::invalidInput, "Incomplete beat refinement");

    std::vector<BeatRecord> records;
    std::size_t downbeat = 0;
    double previous = -1.0;
    for (std::size_t i = 0; i < beats.size(); ++i)
    {
        BeatRecord record;
        record.index = i;
        record.time = record.gridTime = beats[i];
        // With meter 4 and phase 1, beats 1, 5 and 9 are downbeats.
        record.isDownbeat = static_cast<std::int64_t> (i % static_cast<std::size_t> (meter)) == phase;
        if (alignment == BeatAlignment::Beats && result.beatsRefined)
        {
            record.time = result.refinedBeats.times[i];
            record.refined = result.refinedBeats.refined[i];
        }
        else if (alignment == BeatAlignment::Downbeats && record.isDownbeat && result.barsRefined)
        {
            if (downbeat >= result.barLines.times.size())
                throw Error (ErrorCode::invalidInput, "Incomplete selected downbeat grid");
            record.time = result.refinedBars.times[downbeat];
            record.refined = result.refinedBars.refined[downbeat];
        }
        // In Downbeats mode a moved downbeat could pass an unmoved neighbour, which this rejects,
        // along with equal times. Starting previous at -1 admits a first beat at 0.
        if (! std::isfinite (record.time) || record.time < 0.0 || ! (record.time > previous))
            throw Error (ErrorCode::invalidInput, "Beat offsets must remain increasing");
        previous = record.time;
        if (start <= record.time && (std::isnan (end) || record.time < end))
            records.push_back (record);
        // Advances for downbeats outside the window too, so the count stays in step with the bar
        // lines.
        if (record.isDownbeat)
            ++downbeat;
    }
    return records;
}

void applySections (Result&, const std::vector<se::section::Section>&, bool)
{
    throw Error (ErrorCode::modelUnavailable, "Section inference is disabled in this build");
}
} // namespace se::bar
