#pragma once

#include "reference/analysis/AnalysisRecords.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

/* The two decoders that turn the network's beat and downbeat logits (50 frames per second) into
   beat and downbeat times: peak picking with downbeats snapped onto beats, and a bar-pointer
   dynamic Bayesian network decoded by Viterbi for bars of 3 and of 4 beats. Pure functions of
   their input, run on the analysis worker; every failure is an se::inference::Error. */
namespace se::bar
{
/** Beat and downbeat times in seconds, ascending. */
struct DecodedBeats
{
    std::vector<double> beats;
    std::vector<double> downbeats;
};

/** The beat and downbeat activation of one frame, as the DBN sees them. */
struct ActivationPair
{
    double beat = 0.0;
    double downbeat = 0.0;
};

/** What the DBN decoder did, for tests and inspection. */
struct DbnDiagnostics
{
    std::uint64_t firstFrame = 0;  // first frame kept by the activation threshold
    std::int32_t beatsPerBar = 0;  // of the chosen bar model, 3 or 4
    double logProbability3 = -std::numeric_limits<double>::infinity();
    double logProbability4 = -std::numeric_limits<double>::infinity();
    std::vector<ActivationPair> activations; // the kept frames, first to last
    std::vector<std::uint32_t> path;         // the chosen model's state of every kept frame
};

/** Peaks of each logit sequence (positive, the largest within 3 frames, at least 2 frames apart),
    each downbeat then moved to its nearest beat (ties to the earlier) and repeats dropped. With
    no beat peaks the downbeats stay as picked. Code 0 for unequal lengths or non-finite logits. */
[[nodiscard]] DecodedBeats minimalDecode (const Logits& logits);

/** The likelier of the 3- and 4-beat bar models' Viterbi paths (3 on equal scores) over the
    frames between the first and the last whose activation reaches 0.05, one beat per run of
    marked states at its strongest frame. Reports "decode-dbn" (0, every 32 frames of each model,
    1). Code 0 for bad logits, code 3 "DBN decoding exceeds the configured working-memory limit"
    when 1,048,576 + 232 bytes a frame (252 with diagnostics) exceed `memoryLimit`, checked before
    any large allocation; code 2 when the callback cancels. `diagnostics`, when given, is reset
    and filled. */
[[nodiscard]] DecodedBeats dbnDecode (const Logits& logits, const ProgressCallback& progress, std::uint64_t memoryLimit,
                                      DbnDiagnostics* diagnostics = nullptr);

namespace detail
{
/** One bar model of the DBN: B beats of 42 tempo classes (periods 14..55 frames), one state per
    position of each period, 1449 states a beat. State index = beat x 1449 + firstState[tempo] +
    position. */
struct BarModel
{
    static constexpr int tempoClasses = 42;
    static constexpr int shortestPeriod = 14;
    static constexpr std::uint32_t statesPerBeat = 1449;

    /** Observation classes of a state. */
    enum Observation : std::uint8_t
    {
        noBeat = 0,
        beat = 1,
        downbeat = 2
    };

    struct State
    {
        std::uint16_t tempo = 0;
        std::uint16_t beat = 0;
        std::uint16_t position = 0;
        std::uint8_t observation = noBeat;
    };

    /** Builds the model of `beatsPerBar` beats: states, offsets and the tempo transition table
        (row source, column destination: ln of exp (-100 |q / p - 1|) normalised per row, minus
        infinity for weights at or below the double epsilon). */
    explicit BarModel (int beatsPerBar);

    [[nodiscard]] std::uint32_t stateCount() const noexcept { return statesPerBeat * static_cast<std::uint32_t> (beatsPerBar); }

    int beatsPerBar = 0;
    std::array<std::uint32_t, tempoClasses> firstState {};
    std::array<std::uint32_t, tempoClasses> lastState {};
    std::vector<State> states;
    std::array<double, tempoClasses * tempoClasses> transitions {};
};
} // namespace detail
} // namespace se::bar
