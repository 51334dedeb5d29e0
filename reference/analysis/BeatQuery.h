#pragma once

#include "reference/analysis/AnalysisRecords.h"

#include <cstdint>
#include <vector>

namespace se::section
{
/** A section of the track. Section inference is disabled in this build, so a section carries
    nothing. */
struct Section
{
};
} // namespace se::section

/* How callers read beats out of a finished analysis, raw or from its onset alignments. Any
   thread that owns the result; every failure is an se::inference::Error. */
namespace se::bar
{
/** Where the query's beat times come from. */
enum class BeatAlignment : std::int32_t
{
    Raw = 0,      // the decoded grid
    Beats = 1,    // every beat from the beat alignment
    Downbeats = 2 // only the downbeats, from the bar line alignment
};

/** One beat of the grid. */
struct BeatRecord
{
    std::uint64_t index = 0;
    double time = 0.0;     // aligned where the chosen alignment ran for this beat
    double gridTime = 0.0; // the decoded grid time
    bool isDownbeat = false;
    bool refined = false;
};

/** The beats of `result` with start <= time < end (a not-a-number end has no end), in beat
    order. Code 0 "Unknown beat alignment mode", "Invalid beat query range", "Invalid beat meter
    or phase", "Incomplete beat refinement", "Incomplete selected downbeat grid" or "Beat offsets
    must remain increasing" (checked over every beat, inside the window or not). */
[[nodiscard]] std::vector<BeatRecord> queryBeats (const Result& result, BeatAlignment alignment, double start, double end);

/** Always fails with code 4 "Section inference is disabled in this build"; `result` stays as it
    was. */
void applySections (Result& result, const std::vector<se::section::Section>& sections, bool flag);
} // namespace se::bar
