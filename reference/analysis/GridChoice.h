#pragma once

#include "reference/analysis/AnalysisRecords.h"
#include "reference/analysis/BeatDecoders.h"

#include <cstdint>
#include <functional>
#include <vector>

/* Which decoded beat grid the analysis goes on with, and the grid statistics behind the choice.
   Runs on the analysis worker; every failure is an se::inference::Error. The four public
   functions reject beat times that are not finite or that decrease (code 0 "Beat times must be
   finite and sorted"); equal neighbours are allowed. */
namespace se::bar
{
/** The share of inter-beat intervals within 25 % of the median interval; 0 for fewer than 3
    beats. */
[[nodiscard]] double gridStability (const std::vector<double>& beats);

/** 60 / the median interval; not a number for fewer than 3 beats. */
[[nodiscard]] double bpmOf (const std::vector<double>& beats);

/** The median count of beats from one downbeat up to the next, truncated; 0 for fewer than 3
    beats or downbeats or when no bar holds a beat. */
[[nodiscard]] int trackerBar (const BeatGrid& grid);

/** Decodes with the DBN (options.useDbn, within options.workingMemoryBudget) or the minimal
    decoder and, with options.minimalFallback, tries the minimal decoder on a DBN grid less
    stable than 0.9, adopting it only when strictly more stable and at least 12 beats long.
    Reports "decode" 0 and 1; the decoders' errors pass through. */
[[nodiscard]] BeatGrid chooseGrid (const Logits& logits, const Options& options, const ProgressCallback& progress);

namespace detail
{
/** The median of `values` (taken on a sorted copy; the mean of the middle two for an even
    count). `values` must not be empty. */
[[nodiscard]] double median (std::vector<double> values);

/** The median of the successive differences of `times` (at least 2 of them). */
[[nodiscard]] double medianInterval (const std::vector<double>& times);

/** Code 0 "Beat times must be finite and sorted" unless every time is finite and none is
    smaller than its predecessor. */
void checkBeatTimes (const std::vector<double>& times);

/** The two decoders grid choice runs; tests put functions of their own here. */
struct GridDecoders
{
    std::function<DecodedBeats (const Logits&, const ProgressCallback&, std::uint64_t memoryLimit)> dbn;
    std::function<DecodedBeats (const Logits&)> minimal;
};

/** chooseGrid with the given decoders. */
[[nodiscard]] BeatGrid chooseGrid (const Logits& logits, const Options& options, const ProgressCallback& progress,
                                   const GridDecoders& decoders);
} // namespace detail
} // namespace se::bar
