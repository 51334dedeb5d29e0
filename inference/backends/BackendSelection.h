#pragma once

#include "inference/backends/Program.h"
#include "inference/beat/BeatBackend.h"

#include <cstdint>
#include <memory>

namespace se::analysis
{
/** The process's automatic choice as a request: Metal 1, CUDA 6, D3D12 5, anything else 0 (the
    CPU). Detected once per process (the environment variable "SE_INFERENCE_BACKEND" equal to
    "cpu" exactly forces the CPU) and kept; later changes of the environment change nothing.
    Any thread. */
[[nodiscard]] se::bar::BeatBackend automaticBeatBackend();
} // namespace se::analysis

/* Backend selection and preparation. Any thread but the audio thread (the analysis worker in
   practice); several models may be built and run at once. */
namespace se::analysis::detail
{
/** The detection itself, read afresh on every call (no cache). */
[[nodiscard]] Backend detectAutomaticBackend();

/** The kept automatic choice, with any kept value outside Metal..D3D12 mapped to the CPU. */
[[nodiscard]] Backend keptAutomaticBackend();

/** Builds the program (validating every weight), then the backend's prepared program. CUDA and
    D3D12 raise code 4 (not built); a value above D3D12 raises code 0 "Unknown analysis
    backend"; Metal raises code 4 here (no device). May throw std::bad_alloc. */
[[nodiscard]] std::shared_ptr<const Prepared> prepareBeat (Backend backend);

/** The backends of other platforms, not part of this build: each raises code 4. */
[[noreturn]] void prepareCuda (Program program);
[[noreturn]] void prepareD3D12 (Program program);
[[nodiscard]] bool cudaAvailable() noexcept;
[[nodiscard]] bool d3d12Available() noexcept;

/** Checks a block before it runs: code 3 for a beat block above 1500 frames, code 0 for a vocal
    block not of 593 frames, for absent features (frames above 0) and for an infinite or NaN
    feature (128 a frame for the beat network, 64 for any other). */
void validateInput (Model model, const float* features, std::uint64_t frames);

/** The GPU backends' working-memory bound: for the beat network 128 KiB per frame (at most
    1500) plus 192 MiB; 512 MiB for any other network. */
[[nodiscard]] std::uint64_t gpuWorkingBytes (Model model, std::uint64_t frames) noexcept;
} // namespace se::analysis::detail
