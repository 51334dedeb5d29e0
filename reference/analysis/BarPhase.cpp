/*
 * Decides which beat of each bar is the first and cuts the beat list into bars. Each downbeat
 * votes for the residue of its nearest beat index modulo the meter; a clear vote settles the
 * phase, and otherwise the mean accent of the beats on each residue does. The resulting phase is
 * the one that barLinesFrom expects, with the same beats and meter. Beat times are checked before
 * use because the binary searches need them in ascending order.
 */
#include "reference/analysis/BarPhase.h"

#include "reference/analysis/GridChoice.h"
#include "reference/analysis/MeterDetection.h"

#include <algorithm>
#include <string>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

/** The index of the beat nearest `time` (a tie to the earlier), moved to the first beat of that time. */
std::size_t nearestBeat (const std::vector<double>& beats, double time)
{
    // The list must not be empty; choosePhase makes sure of that by asking for at least 3 beats.
    const auto k = static_cast<std::size_t> (std::lower_bound (beats.begin(), beats.end(), time) - beats.begin());
    std::size_t index = 0;
    if (k == 0)
        index = 0;
    else if (k == beats.size())
        index = beats.size() - 1;
    else
        index = beats[k] - time >= time - beats[k - 1] ? k - 1 : k;
    // Beats may share a time; going back to the first of them gives equal times the same index and
    // so the same residue.
    return static_cast<std::size_t> (std::lower_bound (beats.begin(), beats.end(), beats[index]) - beats.begin());
}
} // namespace

namespace detail
{
std::int32_t bestAccentResidue (const std::vector<float>& beatAccents, const std::vector<std::int32_t>& candidates,
                                int meter, std::map<std::int32_t, double>& scores)
{
    std::int32_t winner = candidates.empty() ? 0 : candidates.front();
    double best = 0.0;
    std::vector<float> group;
    for (std::size_t i = 0; i < candidates.size(); ++i)
    {
        const std::int32_t c = candidates[i];
        group.clear();
        for (auto b = static_cast<std::size_t> (c); b < beatAccents.size(); b += static_cast<std::size_t> (meter))
            group.push_back (beatAccents[b]);
        // A residue at or past the beat count has no beats, and -1 marks it instead of a division
        // by zero.
        const double score = group.empty() ? -1.0 : static_cast<double> (pairwiseSum (group) / static_cast<float> (group.size()));
        scores[c] = score;
        // The first candidate is taken whatever its score, so a negative score can still win.
        // After that only a strictly higher score replaces it.
        if (i == 0 || score > best)
        {
            winner = c;
            best = score;
        }
    }
    return winner;
}
} // namespace detail

PhaseChoice choosePhase (const BeatGrid& grid, const std::vector<float>& beatAccents, int meter)
{
    if (meter <= 0 || beatAccents.size() != grid.beats.size())
        throw Error (ErrorCode::invalidInput, "Invalid meter or beat accent count");
    detail::checkBeatTimes (grid.beats);
    detail::checkBeatTimes (grid.downbeats);

    PhaseChoice choice;
    const auto& beats = grid.beats;
    const auto& downbeats = grid.downbeats;
    std::vector<std::int32_t> candidates;
    if (beats.size() >= 3 && downbeats.size() >= 3)
    {
        // At meter 4, a downbeat nearest to beat 9 votes for residue 1.
        for (const double d : downbeats)
            ++choice.residueCounts[static_cast<std::int32_t> (nearestBeat (beats, d) % static_cast<std::size_t> (meter))];
        const auto n = static_cast<double> (downbeats.size());
        std::int32_t largest = 0;
        for (const auto& [residue, count] : choice.residueCounts)
        {
            // Stray votes are dropped: of 20 downbeats, 2 on a residue (0.10) are too few and 4
            // (0.20) are enough. The map is walked in ascending order, so an accent tie later goes
            // to the smaller residue.
            if (static_cast<double> (count) / n >= 0.15)
                candidates.push_back (residue);
            largest = std::max (largest, count);
        }
        choice.downbeatShare = static_cast<double> (largest) / n;
    }

    if (candidates.size() >= 2)
    {
        choice.phase = detail::bestAccentResidue (beatAccents, candidates, meter, choice.residueAccents);
        choice.method = "accent among downbeat residues [";
        for (std::size_t i = 0; i < candidates.size(); ++i)
            choice.method += (i > 0 ? ", " : "") + std::to_string (candidates[i]);
        choice.method += "]";
    }
    else if (candidates.size() == 1 && choice.downbeatShare >= 0.5)
    {
        choice.phase = candidates[0];
        choice.method = "downbeats";
    }
    else
    {
        std::vector<std::int32_t> all (static_cast<std::size_t> (meter));
        for (int r = 0; r < meter; ++r)
            all[static_cast<std::size_t> (r)] = r;
        choice.phase = detail::bestAccentResidue (beatAccents, all, meter, choice.residueAccents);
        choice.method = "accent fold (downbeats unusable)";
    }
    return choice;
}

BarLines barLinesFrom (const std::vector<double>& beats, int meter, int phase)
{
    if (meter <= 0 || phase < 0 || phase >= meter)
        throw Error (ErrorCode::invalidInput, "Invalid bar meter or phase");
    detail::checkBeatTimes (beats);

    BarLines bars;
    // Ten beats at meter 4 and phase 1 give lines at beats 1, 5 and 9, which is two bars. Beats
    // before the phase and after the last line belong to no counted bar.
    for (auto i = static_cast<std::size_t> (phase); i < beats.size(); i += static_cast<std::size_t> (meter))
        bars.times.push_back (beats[i]);
    if (bars.times.size() >= 2)
    {
        bars.barCount = bars.times.size() - 1;
        std::vector<double> lengths;
        for (std::size_t i = 1; i < bars.times.size(); ++i)
            lengths.push_back (bars.times[i] - bars.times[i - 1]);
        bars.medianBarSeconds = detail::median (lengths);
        const auto [shortest, longest] = std::minmax_element (lengths.begin(), lengths.end());
        // Two lines at the same time give a zero length; the ratio then stays NaN.
        if (*shortest > 0.0)
            bars.barLengthRatio = *longest / *shortest;
    }
    return bars;
}
} // namespace se::bar
