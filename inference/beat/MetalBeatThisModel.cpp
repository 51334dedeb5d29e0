#include "inference/beat/MetalBeatThisModel.h"

#include "inference/backends/BackendTestHooks.h"

#include <algorithm>

namespace se::bar
{
MetalBeatThisModel::MetalBeatThisModel (bool allowCpuFallback)
{
    // cpuModel is built (and the weight file validated) before anything else. There is no Metal
    // device to look for on this platform, so without fallback the model cannot exist.
    if (! allowCpuFallback)
        throw se::inference::Error (se::inference::ErrorCode::modelUnavailable,
                                    "Metal inference requires macOS 13+ and a Metal device accessible to this process");
}

MetalBeatThisModel::~MetalBeatThisModel() = default;

const char* MetalBeatThisModel::identity() const
{
    return cpuModel.identity();
}

std::uint64_t MetalBeatThisModel::workingMemoryBytes (std::uint64_t frames) const
{
    return cpuModel.workingMemoryBytes (frames);
}

Logits MetalBeatThisModel::infer (const float* features, std::uint64_t frames, const ProgressCallback& progress) const
{
    return cpuModel.infer (features, frames, progress);
}

bool MetalBeatThisModel::available()
{
    return se::analysis::testhooks::metalReportedAvailable();
}

std::uint64_t MetalBeatThisModel::workingBytesUpperBound (std::uint64_t frames) noexcept
{
    return std::min<std::uint64_t> (frames, 1500) * 262'144 + 402'653'184;
}

bool MetalBeatThisModel::usingMetal() const noexcept
{
    return false;
}
} // namespace se::bar
