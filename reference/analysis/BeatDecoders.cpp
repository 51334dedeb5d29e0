/*
 * Turns per-frame beat and downbeat logits into times in seconds along two independent routes,
 * both starting with checkLogits. minimalDecode picks peaks in each sequence and snaps the
 * downbeats onto beats. dbnDecode turns logits into activations, trims them to the span between
 * the first and last strong frame, runs viterbi with a 3-beat and a 4-beat BarModel over the same
 * densities, and reads the beats off the better path. The two runs share one ViterbiBuffers and
 * must follow one another, since each overwrites what the last one left there. Nothing persists
 * between calls.
 */
#include "reference/analysis/BeatDecoders.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace se::bar
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;
using detail::BarModel;

constexpr double framesPerSecond = 50.0;
constexpr double threshold = 0.05;
constexpr std::uint64_t fixedBytes = 1048576;
constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();

// Has to run before any decoding: dbnDecode takes its frame count from the beat logits and indexes
// the downbeat logits with it, and a NaN would make the comparisons in the peak picker and in
// viterbi meaningless. Two empty sequences pass.
void checkLogits (const Logits& logits)
{
    if (logits.beat.size() != logits.downbeat.size())
        throw Error (ErrorCode::invalidInput, "Beat and downbeat logit lengths differ");
    const auto finite = [] (float x) { return std::isfinite (x); };
    if (! std::all_of (logits.beat.begin(), logits.beat.end(), finite)
        || ! std::all_of (logits.downbeat.begin(), logits.downbeat.end(), finite))
        throw Error (ErrorCode::invalidInput, "Decoder requires finite logits");
}

std::vector<double> pickPeaks (const std::vector<float>& x)
{
    std::vector<double> peaks;
    const auto n = static_cast<std::int64_t> (x.size());
    bool havePeak = false;
    std::int64_t last = 0;
    for (std::int64_t i = 0; i < n; ++i)
    {
        const float value = x[static_cast<std::size_t> (i)];
        // The distance test only rules out the frame right after a peak. On a plateau of equal
        // values at frames 10, 11 and 12, frame 10 is taken, 11 is skipped and 12 is taken again,
        // giving 0.20 s and 0.24 s.
        if (value <= 0.0f || (havePeak && i - last < 2))
            continue;
        // The window is clipped at both ends of the sequence and contains frame i itself, so m
        // ends up at least as large as the positive value under test and the starting value never
        // decides.
        float m = -1000.0f;
        for (std::int64_t j = std::max<std::int64_t> (0, i - 3); j <= std::min (i + 3, n - 1); ++j)
            m = std::max (m, x[static_cast<std::size_t> (j)]);
        if (value >= m)
        {
            peaks.push_back (static_cast<double> (i) / framesPerSecond);
            last = i;
            havePeak = true;
        }
    }
    return peaks;
}

double sigmoid (double x) noexcept { return 1.0 / (1.0 + std::exp (-x)); }

// Splits the two probabilities into exclusive shares: a beat that is not a downbeat, and a
// downbeat. With pb = 0.9 and pd = 0.3 the result is 0.6 and 0.3, which leaves 0.1 for no beat.
ActivationPair activationOf (float beatLogit, float downbeatLogit) noexcept
{
    // The scaling keeps both probabilities within 0.000005 to 0.999995, and the floor on the
    // difference does the same for the beat share, so the logarithms of both activations are
    // finite even for extreme logits.
    const double pb = sigmoid (beatLogit) * 0.99999 + 0.000005;
    const double pd = sigmoid (downbeatLogit) * 0.99999 + 0.000005;
    return { std::max (0.000005, pb - pd), pd };
}

/** ln of a density that may be zero (or, by rounding, slightly below): minus infinity then. */
double logDensity (double x) noexcept { return x > 0.0 ? std::log (x) : negativeInfinity; }

using Densities = std::array<double, 3>;

/** The working buffers of the two Viterbi runs, sized once for the larger model. */
struct ViterbiBuffers
{
    // Scores of the frame before and of the frame being computed, one per state; viterbi swaps
    // them after each frame.
    std::vector<double> previous;
    std::vector<double> current;
    // Winning source tempo for each frame, beat and destination tempo, laid out in that order. One
    // byte is enough for the 42 tempo classes.
    std::vector<std::uint8_t> pointers;
};

/** The best path of `model` over the frames' densities into `path` (empty when the best final
    score is not finite); returns that score. */
double viterbi (const BarModel& model, const std::vector<Densities>& densities, const ProgressCallback& progress,
                double progressBase, ViterbiBuffers& buffers, std::vector<std::uint32_t>& path)
{
    constexpr int classes = BarModel::tempoClasses;
    const std::uint32_t stateCount = model.stateCount();
    const auto beats = static_cast<std::uint32_t> (model.beatsPerBar);
    const std::size_t frames = densities.size();

    // Per destination tempo, the source tempos it may be reached from, with their weights and
    // the offsets of their last positions.
    struct Source
    {
        double logWeight;
        std::uint32_t lastState;
        std::uint8_t tempo;
    };
    // Sources are gathered per destination because the inner loop asks where a beat start can come
    // from, while the table is stored by source row. Transitions of minus infinity are left out,
    // which shortens that loop without changing the result.
    std::array<std::array<Source, classes>, classes> sources {};
    std::array<int, classes> sourceCount {};
    for (int q = 0; q < classes; ++q)
        for (int l = 0; l < classes; ++l)
        {
            const double logWeight = model.transitions[static_cast<std::size_t> (l * classes + q)];
            if (std::isfinite (logWeight))
                sources[static_cast<std::size_t> (q)][static_cast<std::size_t> (sourceCount[static_cast<std::size_t> (q)]++)] =
                    { logWeight, model.lastState[static_cast<std::size_t> (l)], static_cast<std::uint8_t> (l) };
        }

    // The marked positions of a beat are its first ones, so a beat's later states all take the
    // no-beat density: the loop over them is a plain shifted add.
    std::array<std::uint32_t, classes> markedEnd {};
    // Counting on beat 0 is enough, since every beat marks the same positions and only the class
    // differs. A period of 14 frames has one marked state (1/14 is above 0.0625), a period of 55
    // has four (3/55 is below it, 4/55 above).
    for (std::size_t q = 0; q < classes; ++q)
    {
        std::uint32_t s = model.firstState[q];
        while (s <= model.lastState[q] && model.states[s].observation != BarModel::noBeat)
            ++s;
        markedEnd[q] = s - model.firstState[q];
    }

    std::vector<double>& previous = buffers.previous;
    std::vector<double>& current = buffers.current;
    // Every state is equally likely before the first frame, so a path may begin anywhere in a bar
    // and at any tempo.
    previous.assign (stateCount, std::log (1.0 / static_cast<double> (stateCount)));
    current.resize (stateCount);
    // Only the first state of a beat has a choice of predecessor, so back pointers are kept for
    // beats x 42 states a frame instead of all 1449 x beats. Old contents need no clearing because
    // each entry is written before the backtrace reads it.
    buffers.pointers.resize (frames * beats * classes);

    for (std::size_t t = 0; t < frames; ++t)
    {
        // The callback can cancel here, which leaves the function by exception. Each model covers
        // half of the progress range, starting at progressBase.
        if (t % 32 == 0)
            detail::reportProgress (progress, "decode-dbn",
                                    static_cast<double> (t) * 0.5 / static_cast<double> (frames) + progressBase);
        const Densities& o = densities[t];
        std::uint8_t* pointers = buffers.pointers.data() + t * beats * classes;
        for (std::uint32_t b = 0; b < beats; ++b)
        {
            // A beat is entered only from the last states of the beat before it, and beat 0 from
            // the bar's final beat. Adding beats before subtracting keeps the unsigned index from
            // wrapping: for beat 0 of 3 it gives 2.
            const double* previousBeat = previous.data() + ((b + beats - 1) % beats) * BarModel::statesPerBeat;
            for (int q = 0; q < classes; ++q)
            {
                const auto k = static_cast<std::size_t> (q);
                const std::uint32_t first = b * BarModel::statesPerBeat + model.firstState[k];
                const double density = o[model.states[first].observation];
                double best = negativeInfinity;
                std::uint8_t winner = 0;
                for (int i = 0; i < sourceCount[k]; ++i)
                {
                    const Source& source = sources[k][static_cast<std::size_t> (i)];
                    const double candidate = source.logWeight + previousBeat[source.lastState] + density;
                    // The strict comparison gives ties to the lowest source tempo. If no candidate
                    // is above minus infinity, the score stays there and the pointer is 0.
                    if (candidate > best)
                    {
                        best = candidate;
                        winner = source.tempo;
                    }
                }
                current[first] = best;
                pointers[b * classes + static_cast<std::uint32_t> (q)] = winner;

                // Past its first state a beat can only advance one position a frame, so each score
                // is the previous frame's score one state earlier plus the density. The marked
                // states look up their class; the rest share the no-beat density. Reading previous
                // while writing current keeps a score from advancing twice in one frame.
                const std::uint32_t marked = first + std::max<std::uint32_t> (markedEnd[k], 1);
                const std::uint32_t end = first + static_cast<std::uint32_t> (q + BarModel::shortestPeriod);
                for (std::uint32_t s = first + 1; s < marked; ++s)
                    current[s] = previous[s - 1] + o[model.states[s].observation];
                const double noBeat = o[BarModel::noBeat];
                const double* from = previous.data() + marked - 1;
                double* to = current.data() + marked;
                for (std::uint32_t i = 0; i < end - marked; ++i)
                    to[i] = from[i] + noBeat;
            }
        }
        // After the swap previous holds the newest scores, which is why the final maximum is taken
        // from it.
        std::swap (previous, current);
    }

    const auto bestState = static_cast<std::uint32_t> (std::max_element (previous.begin(), previous.end()) - previous.begin());
    const double score = previous[bestState];
    path.clear();
    if (! std::isfinite (score))
        return score;

    // Walks back from the best final state. Inside a beat the predecessor is simply the state
    // before; at position 0 the pointer stored for frame t names the tempo whose last state was
    // occupied at frame t - 1. Frame 0 has no earlier frame, so the walk stops there.
    path.resize (frames);
    std::uint32_t s = bestState;
    for (std::size_t t = frames; t-- > 0;)
    {
        path[t] = s;
        if (t == 0)
            break;
        const BarModel::State& state = model.states[s];
        if (state.position > 0)
        {
            --s;
        }
        else
        {
            const std::uint8_t l = buffers.pointers[(t * beats + state.beat) * classes + state.tempo];
            s = ((state.beat + beats - 1) % beats) * BarModel::statesPerBeat + model.lastState[l];
        }
    }
    return score;
}
} // namespace

namespace detail
{
// The offsets come first because the state table is addressed through them. Tempo class 0 takes
// states 0 to 13, class 1 takes 14 to 28, and so on up to 1449 for a beat; three beats make 4347
// states and four make 5796.
BarModel::BarModel (int beatsInBar) : beatsPerBar (beatsInBar)
{
    std::uint32_t offset = 0;
    for (std::size_t k = 0; k < tempoClasses; ++k)
    {
        firstState[k] = offset;
        offset += static_cast<std::uint32_t> (k) + shortestPeriod;
        lastState[k] = offset - 1;
    }

    states.resize (stateCount());
    for (int b = 0; b < beatsPerBar; ++b)
        for (int k = 0; k < tempoClasses; ++k)
        {
            const int period = k + shortestPeriod;
            for (int position = 0; position < period; ++position)
            {
                State& state = states[static_cast<std::size_t> (b) * statesPerBeat + firstState[static_cast<std::size_t> (k)]
                                      + static_cast<std::size_t> (position)];
                state.tempo = static_cast<std::uint16_t> (k);
                state.beat = static_cast<std::uint16_t> (b);
                state.position = static_cast<std::uint16_t> (position);
                const double phase = static_cast<double> (position) * (1.0 / static_cast<double> (period));
                // The first sixteenth of each beat is marked. Adding the beat number lets only
                // beat 0 pass the first test, so the same phase counts as a downbeat there and as
                // a beat elsewhere.
                state.observation = static_cast<double> (b) + phase < 0.0625 ? downbeat : phase < 0.0625 ? beat : noBeat;
            }
        }

    for (int from = 0; from < tempoClasses; ++from)
    {
        std::array<double, tempoClasses> weights {};
        double sum = 0.0;
        const double p = from + shortestPeriod;
        for (int to = 0; to < tempoClasses; ++to)
        {
            const double q = to + shortestPeriod;
            // The penalty grows with the relative tempo change: from a period of 20 to 21 it is
            // exp (-5), about 0.0067. From 14 the longest reachable period is 19, since 20 falls
            // below the cutoff.
            double w = std::exp (-100.0 * std::abs (q / p - 1.0));
            if (w <= 2.220446049250313e-16)
                w = 0.0;
            weights[static_cast<std::size_t> (to)] = w;
            sum += w;
        }
        // The sum is at least 1, because keeping the tempo has weight exp (0), so the division is
        // well defined.
        for (int to = 0; to < tempoClasses; ++to)
        {
            const double w = weights[static_cast<std::size_t> (to)] / sum;
            transitions[static_cast<std::size_t> (from * tempoClasses + to)] = w > 0.0 ? std::log (w) : negativeInfinity;
        }
    }
}
} // namespace detail

DecodedBeats minimalDecode (const Logits& logits)
{
    checkLogits (logits);
    DecodedBeats result;
    result.beats = pickPeaks (logits.beat);
    result.downbeats = pickPeaks (logits.downbeat);
    if (result.beats.empty())
        return result;

    const auto& beats = result.beats;
    // lower_bound finds the first beat at or after the downbeat, leaving only that one and the one
    // before to compare. With beats at 1.00 and 1.50, a downbeat at 1.24 goes to 1.00, being 0.24
    // away rather than 0.26.
    for (double& d : result.downbeats)
    {
        const auto k = static_cast<std::size_t> (std::lower_bound (beats.begin(), beats.end(), d) - beats.begin());
        if (k == 0)
            d = beats.front();
        else if (k == beats.size())
            d = beats.back();
        else
            d = d - beats[k - 1] <= beats[k] - d ? beats[k - 1] : beats[k];
    }
    // Snapping keeps the ascending order, so repeats are neighbours, and they are exact copies of
    // beat times, so plain equality finds them.
    result.downbeats.erase (std::unique (result.downbeats.begin(), result.downbeats.end()), result.downbeats.end());
    return result;
}

DecodedBeats dbnDecode (const Logits& logits, const ProgressCallback& progress, std::uint64_t memoryLimit,
                        DbnDiagnostics* diagnostics)
{
    checkLogits (logits);
    detail::reportProgress (progress, "decode-dbn", 0.0);
    if (diagnostics != nullptr)
        *diagnostics = DbnDiagnostics {};

    DecodedBeats result;
    const std::size_t frames = logits.beat.size();
    if (frames == 0)
        return result;

    // The buffers below take 216 bytes a kept frame: 24 for densities, 16 for activations, 168 for
    // pointers and 8 for two paths. Testing the limit against fixedBytes first prevents an
    // unsigned wrap in the subtraction, and dividing avoids overflow in frames x perFrame.
    const std::uint64_t perFrame = diagnostics != nullptr ? 252 : 232;
    if (memoryLimit < fixedBytes || frames > (memoryLimit - fixedBytes) / perFrame)
        throw Error (ErrorCode::resourceLimit, "DBN decoding exceeds the configured working-memory limit");

    std::size_t first = frames, last = 0;
    for (std::size_t i = 0; i < frames; ++i)
    {
        const ActivationPair a = activationOf (logits.beat[i], logits.downbeat[i]);
        if (a.beat >= threshold || a.downbeat >= threshold)
        {
            first = std::min (first, i);
            last = i;
        }
    }
    if (first == frames || last == 0)
        return result;

    const std::size_t kept = last - first + 1;
    std::vector<ActivationPair> activations (kept);
    std::vector<Densities> densities (kept);
    for (std::size_t t = 0; t < kept; ++t)
    {
        const ActivationPair a = activationOf (logits.beat[first + t], logits.downbeat[first + t]);
        activations[t] = a;
        // The entries follow the Observation values 0, 1 and 2, by which viterbi indexes them.
        // Only the no-beat entry can reach minus infinity, when the two activations sum to 1.
        // Activations 0.6 and 0.3 give ln (0.1 / 15), about -5.01.
        densities[t] = { logDensity ((1.0 - (a.beat + a.downbeat)) / 15.0), std::log (a.beat), std::log (a.downbeat) };
    }

    ViterbiBuffers buffers;
    buffers.pointers.reserve (kept * 4 * BarModel::tempoClasses); // the 4-beat run's, so the 3-beat run's is not copied
    const BarModel three (3);
    std::vector<std::uint32_t> path3, path4;
    const double score3 = viterbi (three, densities, progress, 0.0, buffers, path3);
    const BarModel four (4);
    const double score4 = viterbi (four, densities, progress, 0.5, buffers, path4);
    // Gives back the pointer memory before the beat lists are built; the activations are still
    // needed below.
    buffers = ViterbiBuffers {};

    // When neither score is finite this selects the 3-beat model with an empty path, and the
    // result has no beats.
    const bool chooseFour = score4 > score3;
    const BarModel& model = chooseFour ? four : three;
    std::vector<std::uint32_t>& path = chooseFour ? path4 : path3;

    for (std::size_t t = 0; t < path.size();)
    {
        if (model.states[path[t]].observation == BarModel::noBeat)
        {
            ++t;
            continue;
        }
        double strongest = negativeInfinity;
        std::size_t peak = t;
        // A run stays within one beat, because unmarked states always separate it from the next.
        // Both activations compete for the peak whatever the run's class, and the earliest frame
        // wins a tie. The loop leaves t on the first frame after the run.
        for (; t < path.size() && model.states[path[t]].observation != BarModel::noBeat; ++t)
        {
            if (activations[t].beat > strongest)
            {
                strongest = activations[t].beat;
                peak = t;
            }
            if (activations[t].downbeat > strongest)
            {
                strongest = activations[t].downbeat;
                peak = t;
            }
        }
        // The peak counts from the first kept frame, so the trimmed frames are added back: first
        // 40 and peak 10 give frame 50, or 1.0 s.
        const double time = static_cast<double> (first + peak) / framesPerSecond;
        result.beats.push_back (time);
        if (model.states[path[peak]].beat == 0)
            result.downbeats.push_back (time);
    }

    // Comes after the loop above because the moves empty the activations and the path it reads.
    if (diagnostics != nullptr)
    {
        diagnostics->firstFrame = first;
        diagnostics->beatsPerBar = model.beatsPerBar;
        diagnostics->logProbability3 = score3;
        diagnostics->logProbability4 = score4;
        diagnostics->activations = std::move (activations);
        diagnostics->path = std::move (path);
    }
    detail::reportProgress (progress, "decode-dbn", 1.0);
    return result;
}
} // namespace se::bar
