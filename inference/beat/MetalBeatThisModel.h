#pragma once

#include "inference/beat/NativeBeatThisModel.h"

#include <cstdint>

namespace se::bar
{
/** The beat network on the GPU through Metal. This platform has no Metal device and no GPU
    framework, so no graph is ever built: the model reports itself unavailable, and a model built
    with CPU fallback computes everything through the CPU model it holds. Built without fallback
    it refuses to exist (code 4), which the backend selection turns into the plain CPU path
    where the request allows it. Any thread but the audio thread; concurrent infer calls do not
    interfere. */
class MetalBeatThisModel : public IBeatLogitModel
{
public:
    /** Builds the CPU model first (its weight-file errors pass through), then looks for Metal.
        Without Metal and without allowCpuFallback: Error code 4 "Metal inference requires
        macOS 13+ and a Metal device accessible to this process". */
    explicit MetalBeatThisModel (bool allowCpuFallback);
    ~MetalBeatThisModel() override;

    [[nodiscard]] const char* identity() const override;
    [[nodiscard]] std::uint64_t workingMemoryBytes (std::uint64_t frames) const override;
    [[nodiscard]] Logits infer (const float* features, std::uint64_t frames, const ProgressCallback& progress) const override;

    /** Whether a Metal device is usable by this process: never on this platform (a test hook
        can make the probe say yes). Any thread. */
    [[nodiscard]] static bool available();

    /** The GPU pass's working-memory bound: 256 KiB per frame (at most 1500 frames) plus
        384 MiB. The analysis budgets with it before a GPU model exists. Any thread. */
    [[nodiscard]] static std::uint64_t workingBytesUpperBound (std::uint64_t frames) noexcept;

    /** Whether this model runs on Metal; fixed at construction, always false here. */
    [[nodiscard]] bool usingMetal() const noexcept;

private:
    NativeBeatThisModel cpuModel;
};
} // namespace se::bar
