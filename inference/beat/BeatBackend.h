#pragma once

#include <cstdint>

namespace se::bar
{
/** Which backend the analysis asks a beat model for. Values 3 and 7 upwards mean nothing and are
    rejected by the backend constructor of NativeBeatThisModel. */
enum class BeatBackend : std::uint32_t
{
    cpu = 0,
    metal = 1,
    gpuIfAvailable = 2, // Metal when MetalBeatThisModel::available says so, else the CPU
    automatic = 4,      // the process's kept automatic choice (se::analysis::automaticBeatBackend)
    d3d12 = 5,
    cuda = 6
};
} // namespace se::bar
