#pragma once

#include "inference/beat/IBeatLogitModel.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace se::bar::detail
{
/** y = x * W + b for x rows x in, W in x out, b out values or null, y rows x out, all dense and
    row-major; called with at most 128 rows at once. */
using MatrixProduct = std::function<void (const float* x, const float* W, const float* b, float* y,
                                          std::uint64_t rows, std::uint64_t in, std::uint64_t out)>;

/** The beat network's forward pass in 32-bit floats over the mapped weight file, for one block
    of at most 1500 frames of 128 features (frame-major), reporting the stage "model". Throws
    Error code 3 for more than 1500 frames, code 0 for absent or non-finite features (both
    checked before any report or allocation), code 2 when progress cancels, code 5 for a
    misplaced weight or a non-finite logit. 0 frames give empty logits and no report. Keeps all
    scratch local to the call, so calls may run on several threads at once. */
[[nodiscard]] Logits inferBeatThis (const float* features, std::uint64_t frames, const ProgressCallback& progress,
                                    const MatrixProduct& product);

/** The same forward pass over the given bytes of a weight file (validated by the caller). */
[[nodiscard]] Logits inferBeatThis (std::span<const std::byte> weights, const float* features, std::uint64_t frames,
                                    const ProgressCallback& progress, const MatrixProduct& product);
} // namespace se::bar::detail
