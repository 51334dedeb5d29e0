#pragma once

#include "reference/analysis/AnalysisRecords.h"

#include <cstdint>

/* The beat analysis entry points: validation and working-memory estimate, backend choice and
   the driver that runs the stages in order. Everything runs synchronously on the calling thread
   (the reference track's analysis worker) and reports failures as se::inference::Error. */
namespace se::bar
{
/** Checks the request and estimates its working memory, in bytes, for `model` (its own figure
    for one chunk, the CPU bound when it has none) or, without a model, for the bound of the
    requested backend. Throws code 4, 0 or 3 for the first check that fails. */
[[nodiscard]] std::uint64_t estimateAnalysisWorkingBytes (const float* pcm, std::uint64_t frames, std::uint64_t channels,
                                                          double sampleRate, const Options& options,
                                                          const IBeatLogitModel* model = nullptr);

/** Analyses interleaved PCM with a backend chosen from options.backend: flexible requests (2 and
    4) fall back to the CPU when the GPU does not fit the budget or cannot be built. */
[[nodiscard]] Result detectPcm (const float* pcm, std::uint64_t frames, std::uint64_t channels, double sampleRate,
                                const Options& options, const ProgressCallback& progress);

/** Analyses interleaved PCM with the given model. */
[[nodiscard]] Result detectPcm (const IBeatLogitModel& model, const float* pcm, std::uint64_t frames,
                                std::uint64_t channels, double sampleRate, const Options& options,
                                const ProgressCallback& progress);
} // namespace se::bar
