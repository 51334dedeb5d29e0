#pragma once

#include "reference/analysis/AnalysisRecords.h"

#include <cstdint>
#include <map>
#include <vector>

/* Which beat of each bar comes first, and the bar lines that follow from it. The network's
   downbeats vote for a residue of the beat index; an unclear or thin vote leaves the choice to
   the beat accents. Runs on the analysis worker; every failure is an se::inference::Error with
   code 0. */
namespace se::bar
{
/** The bar phase of `grid` at `meter` beats a bar from its downbeats and `beatAccents` (one per
    beat). Code 0 "Invalid meter or beat accent count" for a meter below 1 or a wrong accent
    count, and for unsorted or non-finite beats or downbeats. */
[[nodiscard]] PhaseChoice choosePhase (const BeatGrid& grid, const std::vector<float>& beatAccents, int meter);

/** Every meter-th beat from beat `phase`, with the median bar length and the longest / shortest
    ratio. Code 0 "Invalid bar meter or phase" unless 0 <= phase < meter, and for unsorted or
    non-finite beats. */
[[nodiscard]] BarLines barLinesFrom (const std::vector<double>& beats, int meter, int phase);

namespace detail
{
/** The candidate whose beats (c, c + meter, ...) have the highest mean accent, the first on a
    tie; each score (-1 for a residue without beats) goes to `scores`. */
[[nodiscard]] std::int32_t bestAccentResidue (const std::vector<float>& beatAccents, const std::vector<std::int32_t>& candidates,
                                              int meter, std::map<std::int32_t, double>& scores);
} // namespace detail
} // namespace se::bar
