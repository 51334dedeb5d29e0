#pragma once

#include "inference/Error.h"
#include "inference/beat/BeatBackend.h"
#include "inference/beat/IBeatLogitModel.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

/* The records that the beat analysis passes between its stages and hands to its caller. Plain
   values: built and read on the analysis worker, moved to whoever asked. */
namespace se::bar
{
/** What the caller asks of one analysis. */
struct Options
{
    bool useDbn = true;          // decode with the DBN decoder, else with the minimal one
    bool minimalFallback = true; // with useDbn, also try the minimal decoder when the DBN grid is unstable
    bool snapMeter = true;       // meter detection folds 8 and 16 beats a bar to 4, 12 to 6
    bool refineBars = false;     // align the bar lines to detected onsets
    std::uint8_t refineBeats = 0; // 1 aligns the beats to detected onsets; other values do not
    std::string sectionSpec;      // section inference is rejected: must be empty
    std::uint64_t sectionCount = 0; // must be 0
    bool sectionFlag = false;       // not read
    std::uint32_t sectionValue = 0; // not read
    double maxDurationSeconds = 1800.0;
    std::uint64_t workingMemoryBudget = 1073741824; // bytes; also the DBN decoder's limit
    BeatBackend backend = BeatBackend::automatic;
};

/** A row-major float matrix: row r starts at r x cols. */
struct Matrix
{
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<float> data;
};

/** Secondary features at hop 512: T = floor(mono samples / 512) + 1 rows each. */
struct SecondaryFeatures
{
    Matrix mfcc;   // T x 13
    Matrix chroma; // T x 12
    Matrix melDb;  // T x 128
    std::vector<float> onsetStrength;
};

/** The chosen beat grid, in seconds. */
struct BeatGrid
{
    std::vector<double> beats;
    std::vector<double> downbeats;
    std::string decoder; // "dbn" or "minimal"
    double stability = 0.0;
    double dbnStability = std::numeric_limits<double>::quiet_NaN();
    double minimalStability = std::numeric_limits<double>::quiet_NaN();
    bool minimalTried = false;
    double decodeSeconds = 0.0;
    double fallbackSeconds = 0.0;
};

/** The meter of the grid and how it was decided. */
struct MeterEstimate
{
    std::int32_t meter = 0;
    std::int32_t unsnappedMeter = 0;
    std::int32_t acfMeter = 0;
    std::array<std::int32_t, 3> familyLag {};
    std::array<double, 3> familyPeak {};
    std::array<std::array<double, 16>, 3> lagCurves {};
    std::string acfFamily;
    std::string agreement;
    std::string decision;
    bool accentsConsulted = false;
    std::vector<std::int32_t> contenders;
    std::map<std::int32_t, double> accentF;
    double bestF = std::numeric_limits<double>::quiet_NaN();
    double margin = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> beatAccents;
};

/** Which beat residue starts a bar. */
struct PhaseChoice
{
    std::int32_t phase = 0;
    std::string method;
    double downbeatShare = 0.0;
    std::map<std::int32_t, std::int32_t> residueCounts;
    std::map<std::int32_t, double> residueAccents;
};

/** Bar line times and their regularity. */
struct BarLines
{
    std::vector<double> times;
    std::uint64_t barCount = 0;
    double medianBarSeconds = std::numeric_limits<double>::quiet_NaN();
    double barLengthRatio = std::numeric_limits<double>::quiet_NaN();
};

/** Marks (beats or bar lines) moved onto detected onsets; one entry per mark. */
struct OnsetAlignment
{
    std::vector<double> times;
    std::vector<bool> refined;
    std::vector<double> onsetStrengths;
    std::uint64_t refinedCount = 0;
    double medianOffsetMs = 0.0;
};

/** The record of section inference, which this system rejects: nothing writes it. */
struct SectionRecord
{
    std::string label;
    std::vector<std::string> names;
    std::vector<std::string> kinds;
    std::int32_t index = -1;
    std::vector<double> values;
    std::uint64_t count = 0;
    std::string source;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::vector<double> boundaries;
    std::vector<std::pair<std::string, std::string>> entries;
};

/** Everything one analysis produces. */
struct Result
{
    /** Entries of stageSeconds. */
    enum Stage : std::size_t
    {
        resampleStage = 0,
        neuralFeaturesStage,
        inferenceStage,
        secondaryFeaturesStage,
        gridStage,
        meterStage,
        onsetsStage,
        sectionsStage,
        totalStage
    };

    std::string modelIdentity;
    double durationSeconds = 0.0;
    BeatGrid grid;
    MeterEstimate meter;
    PhaseChoice phase;
    BarLines barLines;
    bool barsRefined = false;
    OnsetAlignment refinedBars;
    bool beatsRefined = false;
    OnsetAlignment refinedBeats;
    bool sectionsApplied = false;
    SectionRecord sections;
    PhaseChoice sectionPhase;
    std::array<double, 9> stageSeconds {};
    std::uint64_t workingMemoryEstimate = 0;
};

namespace detail
{
/** A rows x cols matrix of zeros. Error code 3 "Feature matrix exceeds addressable storage"
    when rows exceed (2^62 - 1) / cols; std::bad_alloc or std::length_error when the memory is
    not there. Any thread. */
[[nodiscard]] Matrix zeroMatrix (std::uint64_t rows, std::uint64_t cols);
} // namespace detail
} // namespace se::bar
