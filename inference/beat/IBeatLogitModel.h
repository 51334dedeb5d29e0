#pragma once

#include "inference/Error.h"

#include <cstdint>
#include <vector>

namespace se::bar
{
/** Raw beat and downbeat scores (before any sigmoid), one of each per input frame. */
struct Logits
{
    std::vector<float> beat;
    std::vector<float> downbeat;
};

/** A beat model: frames of 128 log-mel features in, two logits per frame out. Models do not
    change after construction; one model may serve several calls in turn. Used on the analysis
    worker, never on the audio thread. */
class IBeatLogitModel
{
public:
    virtual ~IBeatLogitModel() = default;

    /** Names the model and its implementation; valid as long as the model lives. */
    [[nodiscard]] virtual const char* identity() const = 0;

    /** An upper bound of the working memory, in bytes, of one infer call for that many frames. */
    [[nodiscard]] virtual std::uint64_t workingMemoryBytes (std::uint64_t frames) const = 0;

    /** The logits of frames rows of 128 features (frame-major), reporting the stage "model" to
        progress, which may cancel at every report. Throws se::inference::Error. */
    [[nodiscard]] virtual Logits infer (const float* features, std::uint64_t frames, const ProgressCallback& progress) const = 0;
};
} // namespace se::bar
