#pragma once

#include "inference/beat/BeatBackend.h"
#include "inference/beat/IBeatLogitModel.h"

#include <memory>

namespace se::analysis::detail
{
struct Prepared;
}

namespace se::bar
{
/** The beat network on the CPU, over the mapped weight file. The first successful construction
    in a process validates the weight file; a failed one leaves the validation to the next. Any
    thread but the audio thread; concurrent infer calls on one model do not interfere. */
class NativeBeatThisModel : public IBeatLogitModel
{
public:
    /** Maps (and, when needed, downloads) the weight file and validates it once per process.
        Throws the model cache's errors and Error code 5 for a bad file. */
    NativeBeatThisModel();

    /** Builds the model, then prepares the backend the request names: 0 the CPU, 1 Metal, 2 Metal
        when available else the CPU, 4 the process's automatic choice, 5 D3D12, 6 CUDA. Requests
        2 and 4 keep prepared empty (the plain CPU path) when preparing raises code 3 or 4 or
        runs out of memory; any other request passes the error on, exhausted memory as code 3
        "Unable to prepare beat backend". Requests 3 and 7 upwards raise code 0 "Unknown beat
        backend". Weight-file errors pass through. */
    explicit NativeBeatThisModel (BeatBackend request);

    ~NativeBeatThisModel() override;

    [[nodiscard]] const char* identity() const override;
    [[nodiscard]] std::uint64_t workingMemoryBytes (std::uint64_t frames) const override;
    [[nodiscard]] Logits infer (const float* features, std::uint64_t frames, const ProgressCallback& progress) const override;

    /** infer through the prepared program: checks the block, reports "model" at 0, then runs one
        session over it (0 frames: empty logits). A session result of the wrong length raises
        code 5 "Beat backend returned wrong logit extent". Needs prepared set. */
    [[nodiscard]] Logits inferPrepared (const float* features, std::uint64_t frames, const ProgressCallback& progress) const;

    /** "Beat This! final0/native-f32-v1". */
    [[nodiscard]] static const char* modelIdentity() noexcept;

    /** 64 KiB per frame (at most 1500 frames) plus 48 MiB. */
    [[nodiscard]] static std::uint64_t workingBytesUpperBound (std::uint64_t frames) noexcept;

protected:
    /** A prepared backend program; empty for a model built with the default constructor, which
        computes on the CPU directly. */
    std::shared_ptr<const se::analysis::detail::Prepared> prepared;
};
} // namespace se::bar
