/*
 * Runs one beat decoder, scores its beats by how even their spacing is, and may swap in a second
 * decoding whose spacing scores higher. The public chooseGrid binds the two real decoders and
 * hands them to the overload in detail, which takes the decision and times both attempts. The
 * statistics on a finished grid rest on the same two median helpers. Those helpers check nothing
 * themselves, so the callers first validate the times and turn away short input.
 */
#include "reference/analysis/GridChoice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return static_cast<double> (std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count())
         / 1000000000.0;
}

// The comparison with this floor is strict: 18 stable intervals out of 20 give 0.9 and keep the
// first grid, 17 give 0.85 and start the second decoding.
constexpr double stableFloor = 0.9;
constexpr std::size_t fewestAdoptedBeats = 12;
} // namespace

namespace detail
{
double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const std::size_t n = values.size();
    // An empty input would make n / 2 - 1 wrap round, hence the callers' size checks.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double medianInterval (const std::vector<double>& times)
{
    std::vector<double> intervals (times.size() - 1);
    for (std::size_t i = 1; i < times.size(); ++i)
        intervals[i - 1] = times[i] - times[i - 1];
    return median (std::move (intervals));
}

void checkBeatTimes (const std::vector<double>& times)
{
    // Finiteness is tested apart from order because a comparison with not-a-number is false and
    // would let such a time through.
    for (std::size_t i = 0; i < times.size(); ++i)
        if (! std::isfinite (times[i]) || (i > 0 && times[i] < times[i - 1]))
            throw Error (ErrorCode::invalidInput, "Beat times must be finite and sorted");
}

BeatGrid chooseGrid (const Logits& logits, const Options& options, const ProgressCallback& progress,
                     const GridDecoders& decoders)
{
    BeatGrid grid;
    detail::reportProgress (progress, "decode", 0.0);

    auto start = Clock::now();
    DecodedBeats decoded;
    if (options.useDbn)
    {
        decoded = decoders.dbn (logits, progress, options.workingMemoryBudget);
        grid.decoder = "dbn";
        // The score is taken while `decoded` still owns its beats, since they are moved out below.
        // It also throws on unsorted beats, so a bad decoding ends here.
        grid.stability = grid.dbnStability = gridStability (decoded.beats);
    }
    else
    {
        decoded = decoders.minimal (logits);
        grid.decoder = "minimal";
        grid.stability = grid.minimalStability = gridStability (decoded.beats);
        grid.minimalTried = true;
    }
    grid.beats = std::move (decoded.beats);
    grid.downbeats = std::move (decoded.downbeats);
    grid.decodeSeconds = secondsSince (start);

    if (options.useDbn && options.minimalFallback && grid.stability < stableFloor)
    {
        start = Clock::now();
        DecodedBeats fallback = decoders.minimal (logits);
        grid.minimalStability = gridStability (fallback.beats);
        grid.minimalTried = true;
        // The length condition keeps a short but very even grid from winning. It also matches
        // detectMeter, which refuses fewer than 12 beats.
        if (grid.minimalStability > grid.dbnStability && fallback.beats.size() >= fewestAdoptedBeats)
        {
            grid.beats = std::move (fallback.beats);
            grid.downbeats = std::move (fallback.downbeats);
            grid.decoder = "minimal";
            grid.stability = grid.minimalStability;
        }
        // Set whether or not the second grid was adopted; it stays apart from decodeSeconds.
        grid.fallbackSeconds = secondsSince (start);
    }

    detail::reportProgress (progress, "decode", 1.0);
    return grid;
}
} // namespace detail

double gridStability (const std::vector<double>& beats)
{
    detail::checkBeatTimes (beats);
    if (beats.size() < 3)
        return 0.0;
    const double med = detail::medianInterval (beats);
    std::size_t stable = 0;
    // Beats at 0, 0.5, 1, 1.5 and 2.5 have the median interval 0.5 and the tolerance 0.125, so 3
    // of 4 intervals count and the result is 0.75.
    for (std::size_t i = 1; i < beats.size(); ++i)
        if (std::abs ((beats[i] - beats[i - 1]) - med) <= 0.25 * med)
            ++stable;
    return static_cast<double> (stable) / static_cast<double> (beats.size() - 1);
}

double bpmOf (const std::vector<double>& beats)
{
    detail::checkBeatTimes (beats);
    if (beats.size() < 3)
        return std::numeric_limits<double>::quiet_NaN();
    return 60.0 / detail::medianInterval (beats);
}

int trackerBar (const BeatGrid& grid)
{
    detail::checkBeatTimes (grid.beats);
    detail::checkBeatTimes (grid.downbeats);
    if (grid.beats.size() < 3 || grid.downbeats.size() < 3)
        return 0;
    std::vector<double> counts;
    // Gives the index of the first beat at or after `t`, so a downbeat that matches no beat
    // exactly still gets a place in the beat list.
    const auto firstNotEarlier = [&] (double t) {
        return std::lower_bound (grid.beats.begin(), grid.beats.end(), t) - grid.beats.begin();
    };
    for (std::size_t i = 1; i < grid.downbeats.size(); ++i)
    {
        const auto count = firstNotEarlier (grid.downbeats[i]) - firstNotEarlier (grid.downbeats[i - 1]);
        // Two downbeats that map to the same beat, or both lie past the last one, give 0 and would
        // pull the median down.
        if (count > 0)
            counts.push_back (static_cast<double> (count));
    }
    // Bars of 3, 3, 4 and 4 beats have the median 3.5, which the cast turns into 3.
    return counts.empty() ? 0 : static_cast<int> (detail::median (std::move (counts)));
}

BeatGrid chooseGrid (const Logits& logits, const Options& options, const ProgressCallback& progress)
{
    detail::GridDecoders decoders;
    decoders.dbn = [] (const Logits& l, const ProgressCallback& p, std::uint64_t limit) { return dbnDecode (l, p, limit); };
    decoders.minimal = [] (const Logits& l) { return minimalDecode (l); };
    return detail::chooseGrid (logits, options, progress, decoders);
}
} // namespace se::bar
