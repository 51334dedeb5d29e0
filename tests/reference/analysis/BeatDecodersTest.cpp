// The beat decoders: the minimal decoder's peak and snapping rules, the DBN's bar models, its
// working-memory check, threshold and cancellation, synthetic 4/4 and 3/4 tracks, the case in
// which no path survives, and the Viterbi paths against a numpy decoder of the full state space.

#include "reference/analysis/BeatDecoders.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace beat_decoders_test
{

namespace
{
using se::bar::DbnDiagnostics;
using se::bar::Logits;
using se::inference::Error;
using se::inference::ErrorCode;
using Model = se::bar::detail::BarModel;

// The logarithm of probability zero: it marks forbidden tempo changes and bar models in which no
// path survives.
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

/** Logits of -6 with +6 on the given frames. */
Logits pulses (std::size_t frames, const std::vector<std::size_t>& beatFrames, const std::vector<std::size_t>& downbeatFrames)
{
    // The two levels lie far on either side of the decoder's threshold, as a logit of 6 is a
    // probability of about 0.998 and -6 one of about 0.002. Frame numbers have to be below frames,
    // since they index the vectors unchecked. A downbeat does not set the beat logit, so callers
    // list its frame in both vectors.
    Logits logits;
    logits.beat.assign (frames, -6.0f);
    logits.downbeat.assign (frames, -6.0f);
    for (const auto f : beatFrames)
        logits.beat[f] = 6.0f;
    for (const auto f : downbeatFrames)
        logits.downbeat[f] = 6.0f;
    return logits;
}

/** A steady track: a beat every `period` frames from frame 0, a downbeat every `beats` of them. */
Logits steadyTrack (std::size_t frames, std::size_t period, std::size_t beats)
{
    // Downbeat frames are multiples of period x beats and so of period as well, which puts each of
    // them among the beats. Both arguments have to be positive, or the loops do not advance.
    std::vector<std::size_t> beatFrames, downbeatFrames;
    for (std::size_t f = 0; f < frames; f += period)
        beatFrames.push_back (f);
    for (std::size_t f = 0; f < frames; f += period * beats)
        downbeatFrames.push_back (f);
    return pulses (frames, beatFrames, downbeatFrames);
}

// Returns the code of the Error that run throws and stores its text. Other exception types pass
// through and fail the test; a run that throws nothing is reported here, and the returned -1 only
// completes the comparison.
ErrorCode failureCode (const std::function<void()>& run, std::string& message)
{
    try
    {
        run();
    }
    catch (const Error& e)
    {
        message = e.what();
        return e.code;
    }
    ADD_FAILURE() << "no error";
    return static_cast<ErrorCode> (-1);
}

// Turns frames into times at 50 frames a second. The results are compared for exact equality, so
// the same division has to be used here as in the decoder.
std::vector<double> seconds (const std::vector<int>& frames)
{
    std::vector<double> times;
    for (const int f : frames)
        times.push_back (f / 50.0);
    return times;
}

// Each row isolates one rule, with logits written out frame by frame and the expected beats given
// as frames. A beat needs a logit above 0 that no frame within 3 on either side exceeds; downbeats
// are then moved to the nearest beat.
TEST (MinimalDecoder, FollowsThePeakAndSnappingRules)
{
    struct Case
    {
        const char* name;
        std::vector<float> beat, downbeat;
        std::vector<int> beats, downbeats; // frames
    };
    // In the row on peaks, frame 5 with 3 loses to the 5 at frame 8, three frames away, while
    // frame 1 with 2 stays because the 3 is four frames off. In the equal row three candidates
    // give only two beats, as frames 0 and 1 count once. With beats at 0 and 10, a downbeat at 5
    // goes to 0 and one at 6 to 10. Downbeats at 0 and 4 both land on beat 3, which is kept once.
    const std::vector<Case> cases {
        { "empty", {}, {}, {}, {} },
        { "an exact 0 is never a peak", { 0.0f, -1.0f, -1.0f, 0.0f, -2.0f }, { -1, -1, -1, -1, -1 }, {}, {} },
        { "three equal positive frames", { 1.0f, 1.0f, 1.0f }, { -1, -1, -1 }, { 0, 2 }, {} },
        { "a peak is the largest within 3 frames", { 1, 2, 1, -1, -1, 3, -1, -1, 5 }, { -1, -1, -1, -1, -1, -1, -1, -1, -1 },
          { 1, 8 }, {} },
        { "halfway between two beats lands on the earlier",
          { 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1 }, { -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1 }, { 0, 10 }, { 0 } },
        { "just past halfway lands on the later",
          { 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1 }, { -1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1 }, { 0, 10 }, { 10 } },
        { "two downbeats on one beat give one",
          { -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1 },
          { 1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 }, { 3, 20 }, { 3 } },
        { "before the first and after the last beat", { -1, -1, -1, 1, -1, -1, -1, 1, -1, -1, -1 },
          { 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1 }, { 3, 7 }, { 3, 7 } },
        { "without beat peaks the downbeats stay unsnapped", { -1, -1, -1, -1, -1, -1 }, { -1, -1, -1, 2, -1, -1 }, {}, { 3 } },
    };
    for (const auto& c : cases)
    {
        const auto decoded = se::bar::minimalDecode (Logits { c.beat, c.downbeat });
        EXPECT_EQ (decoded.beats, seconds (c.beats)) << c.name;
        EXPECT_EQ (decoded.downbeats, seconds (c.downbeats)) << c.name;
    }
}

// Both decoders have to refuse the same input with the same text. The rows place the bad value
// once in the beat and once in the downbeat logits, so checking only one of the vectors is not
// enough.
TEST (BeatDecoders, RejectUnequalAndNonFiniteLogits)
{
    struct Case
    {
        Logits logits;
        std::string message;
    };
    const std::vector<Case> cases {
        { { { 1.0f, 2.0f }, { 1.0f } }, "Beat and downbeat logit lengths differ" },
        { { { 1.0f, std::numeric_limits<float>::quiet_NaN() }, { 1.0f, 1.0f } }, "Decoder requires finite logits" },
        { { { 1.0f, 1.0f }, { 1.0f, -std::numeric_limits<float>::infinity() } }, "Decoder requires finite logits" },
    };
    for (const auto& c : cases)
    {
        std::string message;
        EXPECT_EQ (failureCode ([&] { (void) se::bar::minimalDecode (c.logits); }, message), ErrorCode::invalidInput);
        EXPECT_EQ (message, c.message);
        // A limit of 1 GiB keeps the memory check out of the way, so the refusal can only come
        // from the logits.
        EXPECT_EQ (failureCode ([&] { (void) se::bar::dbnDecode (c.logits, {}, 1u << 30); }, message), ErrorCode::invalidInput);
        EXPECT_EQ (message, c.message);
    }
}

// The beat periods run from 14 to 55 frames, and a period has one state for each of its frames.
// That makes 14 + 15 + ... + 55 = 1449 states for a beat, 4347 for three beats and 5796 for four.
// The first states of the tempo classes are running sums of the periods: 0, 14, 29, 45.
TEST (BarModel, HasTheStatesOfFortyTwoTempoClasses)
{
    const Model three (3), four (4);
    EXPECT_EQ (three.stateCount(), 4347u);
    EXPECT_EQ (three.states.size(), 4347u);
    EXPECT_EQ (four.stateCount(), 5796u);
    EXPECT_EQ (four.states.size(), 5796u);
    EXPECT_EQ (four.firstState[0], 0u);
    EXPECT_EQ (four.firstState[1], 14u);
    EXPECT_EQ (four.firstState[2], 29u);
    EXPECT_EQ (four.firstState[3], 45u);
    EXPECT_EQ (four.firstState[41], 1394u);
    EXPECT_EQ (four.lastState[0], 13u);
    EXPECT_EQ (four.lastState[41], 1448u);

    for (int b = 0; b < 4; ++b)
        for (int k = 0; k < 42; ++k)
        {
            const int period = k + 14;
            // A period of 14 has one marked position, 17 has two, 33 three and 55 four. This is
            // the integer form of the rounding up.
            const int marked = (period + 15) / 16; // ceil (period / 16)
            for (int position = 0; position < period; ++position)
            {
                // States are ordered by beat, then tempo class, then position, so an index is the
                // beat's block of 1449 plus the start of the class plus the position. The
                // comparison of paths with the numpy decoder depends on the same numbering.
                const auto& s = four.states[static_cast<std::size_t> (b * 1449) + four.firstState[static_cast<std::size_t> (k)]
                                            + static_cast<std::size_t> (position)];
                EXPECT_EQ (s.tempo, k);
                EXPECT_EQ (s.beat, b);
                EXPECT_EQ (s.position, position);
                // Only the marked positions at the start of a beat tell beats from the rest, and
                // on beat 0 of the bar they count as the downbeat.
                const int expected = position >= marked ? Model::noBeat : b == 0 ? Model::downbeat : Model::beat;
                EXPECT_EQ (s.observation, expected) << "period " << period << " position " << position << " beat " << b;
            }
        }
}

// The table holds logarithms, 42 targets for each source tempo. Changes of negligible weight are
// stored as minus infinity; exp turns them into 0, so the rest of a row still has to sum to 1.
TEST (BarModel, NormalisesEachSourceTempoRow)
{
    const Model model (3);
    for (int from = 0; from < 42; ++from)
    {
        double sum = 0.0;
        for (int to = 0; to < 42; ++to)
            sum += std::exp (model.transitions[static_cast<std::size_t> (from * 42 + to)]);
        EXPECT_NEAR (sum, 1.0, 1e-12) << from;
        // The index from x 43 is from x 42 + from, the diagonal: keeping the tempo is possible in
        // each class.
        EXPECT_TRUE (std::isfinite (model.transitions[static_cast<std::size_t> (from * 43)]));
    }
    // From 14 frames to 20: exp (-100 x 3/7) is far below the double epsilon.
    EXPECT_EQ (model.transitions[0 * 42 + 6], minusInfinity);
    // From 55 to 40 frames: exp (-100 x 15/55), about 1.4e-12, stays.
    EXPECT_TRUE (std::isfinite (model.transitions[41 * 42 + 26]));
}

// Fixes the formula of the check: 1 MiB plus 232 bytes a frame, or 252 when diagnostics are
// collected. Rows sit exactly on the limit and just past it, so an estimate that is off by one
// byte or one frame shows up.
TEST (DbnDecoder, ChecksItsWorkingMemoryFirst)
{
    const std::uint64_t n = 40;
    const auto logits = steadyTrack (n, 20, 4);
    const std::uint64_t fixed = 1048576;
    std::string message;
    DbnDiagnostics diagnostics;
    struct Case
    {
        std::uint64_t frames;
        std::uint64_t limit;
        bool withDiagnostics;
        bool passes;
    };
    // For 40 frames the need is 1,048,576 + 9,280 = 1,057,856 bytes, and 10,080 instead of 9,280
    // with diagnostics. The track's last beat is at frame 20, so only 21 frames would be decoded,
    // but the refusal with diagnostics shows that the whole input is counted.
    for (const Case c : { Case { 1, fixed - 1, false, false }, Case { 1, fixed, false, false }, Case { 1, fixed + 232, false, true },
                          Case { n, fixed + 232 * n, false, true }, Case { n + 1, fixed + 232 * n, false, false },
                          Case { n, fixed + 232 * n, true, false }, Case { n, fixed + 252 * n, true, true },
                          Case { 1, 0, false, false } })
    {
        Logits input = c.frames <= n ? logits : steadyTrack (c.frames, 20, 4);
        // Cuts the 40-frame track down for the rows with one frame; for the others the length
        // already matches.
        input.beat.resize (c.frames);
        input.downbeat.resize (c.frames);
        const auto run = [&] { (void) se::bar::dbnDecode (input, {}, c.limit, c.withDiagnostics ? &diagnostics : nullptr); };
        if (c.passes)
        {
            EXPECT_NO_THROW (run()) << c.frames << " " << c.limit;
        }
        else
        {
            EXPECT_EQ (failureCode (run, message), ErrorCode::resourceLimit) << c.frames << " " << c.limit;
            EXPECT_EQ (message, "DBN decoding exceeds the configured working-memory limit");
        }
    }
}

TEST (DbnDecoder, DecodesNothingBelowTheThreshold)
{
    struct Case
    {
        const char* name;
        Logits logits;
    };
    Logits onlyFirst = pulses (200, {}, {});
    std::fill (onlyFirst.beat.begin(), onlyFirst.beat.end(), -10.0f);
    onlyFirst.beat[0] = 6.0f;
    Logits quiet = pulses (200, {}, {});
    std::fill (quiet.beat.begin(), quiet.beat.end(), -3.0f); // activation 0.047
    const std::vector<Case> cases { { "empty", {} }, { "all below 0.05", quiet }, { "only frame 0 above", onlyFirst } };
    for (const auto& c : cases)
    {
        std::vector<double> fractions;
        DbnDiagnostics diagnostics;
        // Filled with leftovers on purpose: the decoder has to reset the diagnostics even when it
        // returns early, or a caller that reuses them would read the previous run.
        diagnostics.beatsPerBar = 7;
        diagnostics.path = { 1, 2 };
        const auto decoded = se::bar::dbnDecode (c.logits, [&] (const char* stage, double f) {
            EXPECT_STREQ (stage, "decode-dbn");
            fractions.push_back (f);
            return true;
        },
                                                 1u << 30, &diagnostics);
        EXPECT_TRUE (decoded.beats.empty()) << c.name;
        EXPECT_TRUE (decoded.downbeats.empty()) << c.name;
        // The early return reports the start and nothing more, so a caller cannot count on a
        // closing 1.0 from the decoder.
        EXPECT_EQ (fractions, std::vector<double> { 0.0 }) << c.name;
        EXPECT_EQ (diagnostics.beatsPerBar, 0) << c.name;
        EXPECT_TRUE (diagnostics.path.empty()) << c.name;
        EXPECT_EQ (diagnostics.logProbability3, minusInfinity) << c.name;
    }
}

// Decodes a minute of steady pulses and checks the chosen bar length, the kept frames and the
// spacing of beats and downbeats. The pulses fall on frames 0, 25, ... 2975, which are 120 beats
// half a second apart.
void expectSteadyGrid (std::size_t beatsPerBar)
{
    const auto logits = steadyTrack (3000, 25, beatsPerBar); // 60 s at 120 BPM
    DbnDiagnostics diagnostics;
    const auto decoded = se::bar::dbnDecode (logits, {}, 1u << 30, &diagnostics);
    EXPECT_EQ (diagnostics.beatsPerBar, static_cast<int> (beatsPerBar));
    EXPECT_EQ (diagnostics.firstFrame, 0u);
    // The 24 quiet frames after the last beat are dropped, and the path has one state for each
    // frame that is kept.
    EXPECT_EQ (diagnostics.activations.size(), 2976u); // up to the last beat, frame 2975
    EXPECT_EQ (diagnostics.path.size(), 2976u);
    // The bar length is chosen by score, so the model that was picked has to have the higher log
    // probability.
    EXPECT_GT (diagnostics.beatsPerBar == 4 ? diagnostics.logProbability4 : diagnostics.logProbability3,
               diagnostics.beatsPerBar == 4 ? diagnostics.logProbability3 : diagnostics.logProbability4);
    // One beat of the 120 may be missing.
    ASSERT_GE (decoded.beats.size(), 119u);
    EXPECT_LE (decoded.beats.size(), 120u);
    // A beat may shift by one frame, 0.02 s; the 1e-9 only absorbs the rounding of the
    // subtraction.
    for (std::size_t i = 1; i < decoded.beats.size(); ++i)
        EXPECT_NEAR (decoded.beats[i] - decoded.beats[i - 1], 0.5, 0.02 + 1e-9) << i;
    const double bar = 0.5 * static_cast<double> (beatsPerBar);
    // For four beats 3000 / 100 - 1 = 29 downbeats are required, for three beats 3000 / 75 - 1 =
    // 39, again allowing for one that is missing.
    ASSERT_GE (decoded.downbeats.size(), 3000u / (25 * beatsPerBar) - 1);
    for (const double d : decoded.downbeats)
    {
        // Measures the distance to the nearest multiple of the bar, 2 s or 1.5 s, so a missing
        // downbeat does not shift the check of those after it.
        EXPECT_NEAR (d - bar * std::round (d / bar), 0.0, 0.02 + 1e-9) << d;
        // Exact equality is intended: a downbeat has to carry the same time value as one of the
        // beats.
        EXPECT_TRUE (std::find (decoded.beats.begin(), decoded.beats.end(), d) != decoded.beats.end()) << d;
    }
}

TEST (DbnDecoder, Decodes120BpmInFourFour) { expectSteadyGrid (4); }

TEST (DbnDecoder, Decodes120BpmInThreeFour) { expectSteadyGrid (3); }

TEST (DbnDecoder, GivesNoPathWhenEveryPathIsImpossible)
{
    // A downbeat logit of 40 makes the downbeat activation 0.999995 and with the beat's floor
    // of 0.000005 the no-beat density ln (0). No state sequence stays on marked positions for
    // five frames (at most 4 are marked), so both models end on minus infinity.
    auto logits = steadyTrack (300, 25, 4);
    // Frames 60 to 64 are five in a row, one more than the longest run of marked positions, which
    // a period of 49 to 55 frames has.
    for (std::size_t f = 60; f < 65; ++f)
        logits.downbeat[f] = 40.0f;
    DbnDiagnostics diagnostics;
    std::vector<double> fractions;
    const auto decoded = se::bar::dbnDecode (logits, [&] (const char*, double f) {
        fractions.push_back (f);
        return true;
    },
                                             1u << 30, &diagnostics);
    EXPECT_TRUE (decoded.beats.empty());
    EXPECT_TRUE (decoded.downbeats.empty());
    EXPECT_EQ (diagnostics.logProbability3, minusInfinity);
    EXPECT_EQ (diagnostics.logProbability4, minusInfinity);
    // Both scores are equal, and four beats have to score strictly higher to be chosen, so the
    // result is 3 even though there is no path.
    EXPECT_EQ (diagnostics.beatsPerBar, 3);
    EXPECT_TRUE (diagnostics.path.empty());
    EXPECT_EQ (diagnostics.activations.size(), 276u);
    EXPECT_EQ (diagnostics.activations[60].beat, 0.000005);
    // Has to be exactly 1 in floating point. The no-beat density is the logarithm of what is left
    // over, and any remainder would make it finite and let a path survive.
    EXPECT_EQ (diagnostics.activations[60].beat + diagnostics.activations[60].downbeat, 1.0);
    // Unlike the early return below the threshold, this run goes through both models and therefore
    // ends its progress at 1.
    EXPECT_EQ (fractions.back(), 1.0);
}

// The two bar models share the range from 0 to 1 in equal halves, and the cancellation is placed
// on the border between them.
TEST (DbnDecoder, ReportsProgressPerModelAndCanBeCancelled)
{
    const auto logits = steadyTrack (100, 25, 4); // frames 0..75 kept
    std::vector<double> fractions;
    (void) se::bar::dbnDecode (logits, [&] (const char*, double f) {
        fractions.push_back (f);
        return true;
    },
                               1u << 30);
    const double k = 76.0;
    // The first 0.0 is the decoder's start and the second that of the three-beat model. Reports
    // follow every 32 frames, so of the 76 kept frames 32 and 64 appear in each half, and 0.5 is
    // the start of the four-beat model.
    EXPECT_EQ (fractions, (std::vector<double> { 0.0, 0.0, 32.0 * 0.5 / k, 64.0 * 0.5 / k, 0.5, 0.5 + 32.0 * 0.5 / k,
                                                 0.5 + 64.0 * 0.5 / k, 1.0 }));

    std::string message;
    // The callback first answers false at 0.5, so the three-beat model has finished and the
    // four-beat model stops at its first report.
    EXPECT_EQ (failureCode ([&] { (void) se::bar::dbnDecode (logits, [] (const char*, double f) { return f < 0.5; }, 1u << 30); },
                            message),
               ErrorCode::cancelled);
    EXPECT_EQ (message, "Analysis cancelled");
}

// An independent decoder in numpy: the states enumerated from the model's definition (marked
// positions by 16 x position < period), the full transition matrix of each model built densely
// (S x S log probabilities), then a Viterbi over it whose maxima run over the matrix's finite
// entries, first maximum winning. Reads the sequences (frame count, then beat and downbeat logits
// as float32) from the first file and writes, per sequence: both scores, the chosen beats per bar,
// the first kept frame, the path length and the path, as float64.
const char* const numpyDecoder = R"(
import sys
import numpy as np
eps = 2.220446049250313e-16
periods = np.arange(14, 56)
def model(B):
    beat, tempo, pos = [], [], []
    for b in range(B):
        for k, p in enumerate(periods):
            for i in range(p):
                beat.append(b); tempo.append(k); pos.append(i)
    beat, tempo, pos = np.array(beat), np.array(tempo), np.array(pos)
    marked = 16 * pos < periods[tempo]
    obs = np.where(marked & (beat == 0), 2, np.where(marked, 1, 0))
    w = np.exp(-100.0 * np.abs(periods[None, :] / periods[:, None].astype(np.float64) - 1.0))
    w[w <= eps] = 0.0
    w = w / w.sum(axis=1, keepdims=True)
    with np.errstate(divide='ignore'):
        logw = np.log(w)
    S = len(beat)
    A = np.full((S, S), -np.inf)
    index = {(b, k, i): s for s, (b, k, i) in enumerate(zip(beat, tempo, pos))}
    for s in range(S):
        if pos[s] > 0:
            A[s - 1, s] = 0.0
        else:
            bp = (beat[s] + B - 1) % B
            for l, p in enumerate(periods):
                A[index[(bp, l, p - 1)], s] = logw[l, tempo[s]]
    rows, cols = np.nonzero(np.isfinite(A))
    order = np.lexsort((rows, cols))
    rows, cols = rows[order], cols[order]
    values = A[rows, cols]
    starts = np.flatnonzero(np.r_[True, cols[1:] != cols[:-1]])
    return dict(S=S, obs=obs, rows=rows, cols=cols, values=values, starts=starts, counts=np.diff(np.r_[starts, len(rows)]))
def viterbi(m, dens):
    S = m['S']
    delta = np.full(S, np.log(1.0 / S))
    pointers = []
    for o in dens:
        cand = delta[m['rows']] + m['values']
        best = np.maximum.reduceat(cand, m['starts'])
        hits = np.flatnonzero(cand == np.repeat(best, m['counts']))
        _, first = np.unique(m['cols'][hits], return_index=True)
        pointers.append(m['rows'][hits[first]])
        delta = best + o[m['obs']]
    s = int(np.argmax(delta))
    score = delta[s]
    if not np.isfinite(score):
        return score, []
    path = [s]
    for t in range(len(dens) - 1, 0, -1):
        s = int(pointers[t][s])
        path.append(s)
    return score, path[::-1]
models = {3: model(3), 4: model(4)}
data = np.fromfile(sys.argv[1], dtype=np.float32)
out = []
at = 0
while at < len(data):
    n = int(data[at]); at += 1
    beat = data[at:at + n].astype(np.float64); at += n
    down = data[at:at + n].astype(np.float64); at += n
    pb = 1.0 / (1.0 + np.exp(-beat)) * 0.99999 + 0.000005
    pd = 1.0 / (1.0 + np.exp(-down)) * 0.99999 + 0.000005
    act = np.stack([np.maximum(0.000005, pb - pd), pd], axis=1)
    above = np.flatnonzero((act >= 0.05).any(axis=1))
    if len(above) == 0 or above[-1] == 0:
        out += [-np.inf, -np.inf, 0, 0, 0]
        continue
    first, last = above[0], above[-1]
    a = act[first:last + 1]
    with np.errstate(divide='ignore', invalid='ignore'):
        dens = np.stack([np.log(np.maximum(0.0, 1.0 - (a[:, 0] + a[:, 1])) / 15.0), np.log(a[:, 0]), np.log(a[:, 1])], axis=1)
    s3, p3 = viterbi(models[3], dens)
    s4, p4 = viterbi(models[4], dens)
    B, path = (4, p4) if s4 > s3 else (3, p3)
    out += [s3, s4, B, first, len(path)] + list(path)
np.array(out, dtype=np.float64).tofile(sys.argv[2])
)";

// Writes random sequences to a file, lets the numpy script decode them and compares scores, bar
// length, first frame and path one by one. Both sides read the same floats, so the comparison does
// not depend on which numbers the generator produces.
TEST (DbnDecoder, EqualsADenseViterbiOverTheFullStateSpace)
{
    // Random logits, mostly below the threshold with frequent rises, some sequences with the
    // downbeat pulled up; three of 100 frames, the rest of 10 to 20.
    std::mt19937 random (115);
    std::normal_distribution<float> normal (-2.5f, 2.5f);
    std::vector<Logits> sequences;
    for (int s = 0; s < 15; ++s)
    {
        // The first three sequences have 100 frames; the remainder of 11 gives the others 10 to
        // 20.
        const std::size_t frames = s < 3 ? 100 : 10 + static_cast<std::size_t> (random() % 11);
        Logits logits;
        for (std::size_t f = 0; f < frames; ++f)
        {
            logits.beat.push_back (normal (random));
            // Even sequences get their downbeats lowered by 1.5 and odd ones do not, which varies
            // how often downbeats compete with beats. The beat is drawn before the downbeat, and
            // that order is part of what the seed reproduces.
            logits.downbeat.push_back (normal (random) - (s % 2 == 0 ? 1.5f : 0.0f));
        }
        sequences.push_back (std::move (logits));
    }

    t2test::TemporaryFolder folder;
    {
        // The surrounding block closes the stream, which flushes the data before Python opens the
        // file.
        std::ofstream file (folder.path() / "logits.f32", std::ios::binary);
        for (const auto& l : sequences)
        {
            // The script reads the whole file as one float32 array, so the frame count is stored
            // in that type too; small integers such as these are exact in it.
            const auto n = static_cast<float> (l.beat.size());
            file.write (reinterpret_cast<const char*> (&n), sizeof (float));
            file.write (reinterpret_cast<const char*> (l.beat.data()), static_cast<std::streamsize> (l.beat.size() * sizeof (float)));
            file.write (reinterpret_cast<const char*> (l.downbeat.data()),
                        static_cast<std::streamsize> (l.downbeat.size() * sizeof (float)));
        }
    }
    juce::ChildProcess python;
    // The two paths arrive as sys.argv[1] and sys.argv[2], since -c takes the place of the script
    // name. The script fills a full matrix for each model; with 5796 states the larger one alone
    // takes about 269 MB.
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", "-c", numpyDecoder,
                                                   juce::String ((folder.path() / "logits.f32").string()),
                                                   juce::String ((folder.path() / "paths.f64").string()) }));
    // The output is read before waiting: a child that fills the pipe would otherwise block and
    // never finish. It also supplies the text for the assertion on the exit code.
    const auto messages = python.readAllProcessOutput();
    python.waitForProcessToFinish (300000);
    ASSERT_EQ (python.getExitCode(), 0u) << messages << "\n/usr/bin/python3 with numpy is needed (scripts/install-deps)";

    std::ifstream file (folder.path() / "paths.f64", std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg gives the size in bytes and the count of doubles
    // follows from it. The position has to go back to 0 before reading.
    std::vector<double> reference (static_cast<std::size_t> (file.tellg()) / sizeof (double));
    file.seekg (0);
    file.read (reinterpret_cast<char*> (reference.data()), static_cast<std::streamsize> (reference.size() * sizeof (double)));

    std::size_t at = 0;
    int decodedSequences = 0;
    std::size_t pathFrames = 0;
    for (std::size_t s = 0; s < sequences.size(); ++s)
    {
        // A record starts with five numbers: both scores, the beats per bar, the first frame and
        // the path length. This check keeps the reads of that header inside the data.
        ASSERT_LE (at + 5, reference.size());
        DbnDiagnostics d;
        (void) se::bar::dbnDecode (sequences[s], {}, 1u << 30, &d);
        const double score3 = reference[at], score4 = reference[at + 1];
        // Infinite scores need plain equality, because the difference of two infinities is NaN and
        // fails any tolerance. Finite ones are compared relative to their size, with an absolute
        // floor of 1e-9 for values below 1.
        const auto expectScore = [&] (double ours, double theirs, const char* which) {
            if (std::isinf (theirs))
                EXPECT_EQ (ours, theirs) << which << " " << s;
            else
                EXPECT_NEAR (ours, theirs, 1e-9 * std::max (1.0, std::abs (theirs))) << which << " " << s;
        };
        const auto length = static_cast<std::size_t> (reference[at + 4]);
        // Zero beats per bar is the script's mark for a sequence with nothing above the threshold.
        // Its other header values are placeholders then and are not compared, but the path still
        // has to be empty.
        if (reference[at + 2] != 0.0)
        {
            ++decodedSequences;
            expectScore (d.logProbability3, score3, "3 beats");
            expectScore (d.logProbability4, score4, "4 beats");
            EXPECT_EQ (d.beatsPerBar, static_cast<int> (reference[at + 2])) << s;
            EXPECT_EQ (d.firstFrame, static_cast<std::uint64_t> (reference[at + 3])) << s;
        }
        std::vector<std::uint32_t> path;
        for (std::size_t i = 0; i < length; ++i)
            path.push_back (static_cast<std::uint32_t> (reference[at + 5 + i]));
        // States are compared exactly, so both decoders have to break ties alike: among equal
        // candidates the first one wins.
        EXPECT_EQ (d.path, path) << s;
        pathFrames += length;
        // Records differ in length, so the next one is found only by adding this path's length to
        // the header.
        at += 5 + length;
    }
    // Nothing may be left over, otherwise the records and the sequences have come apart.
    EXPECT_EQ (at, reference.size());
    // Keeps the comparison from passing on empty results: at least 12 of the 15 sequences have to
    // rise above the threshold.
    EXPECT_GE (decodedSequences, 12);
    EXPECT_GE (pathFrames, 400u); // most sequences keep most of their frames
}
} // namespace

} // namespace beat_decoders_test
