#pragma once

#include "reference/analysis/AnalysisRecords.h"

#include <cstdint>
#include <vector>

/* The beat network's input and its chunked run: a log-compressed 128-band mel spectrogram at
   50 frames per second of the 22,050 Hz mono signal, cut into overlapping chunks of at most 1500
   frames whose logits are stitched back into one sequence. Runs on the analysis worker; every
   failure is an se::inference::Error. */
namespace se::bar
{
/** One chunk of the schedule. The model sees leftPad + length + rightPad frames: the real
    frames clampedStart .. clampedStart + length - 1 with zero frames before and after. */
struct ChunkSpan
{
    std::int64_t start = 0;        // track frame of the chunk's first frame (may be negative)
    std::int64_t clampedStart = 0; // first real frame
    std::int64_t length = 0;       // real frames
    std::int64_t leftPad = 0;
    std::int64_t rightPad = 0; // at most 6

    friend bool operator== (const ChunkSpan&, const ChunkSpan&) = default;
};

/** The features, floor(samples / 441) + 1 rows of 128: log1p (1000 x mel energy) of the
    magnitude spectrum (scaled by 1 / sqrt (1024)) of 1024-sample periodic-Hann frames centred on
    every 441st sample. Reports "neural_features" every 32 rows. */
[[nodiscard]] Matrix neuralFeatures (const std::vector<float>& mono, const ProgressCallback& progress);

/** Chunks of 1500 frames stepping by 1488, so that only the 6 frames at each chunk's edges are
    left to a neighbour. Code 3 "Feature sequence is too large" above 2^63 - 1501 frames. */
[[nodiscard]] std::vector<ChunkSpan> scheduleChunks (std::uint64_t frames);

/** Runs the model over every chunk of the features and keeps each chunk's central frames
    (6 .. frames - 7), earlier chunks winning where two overlap. Reports "inference" per chunk and
    forwards the model's own progress under that stage. Code 0 for features that are not finite
    [rows, 128], code 5 for a wrong logit count or non-finite logits. */
[[nodiscard]] Logits inferTrack (const IBeatLogitModel& model, const Matrix& features, const ProgressCallback& progress);
} // namespace se::bar
