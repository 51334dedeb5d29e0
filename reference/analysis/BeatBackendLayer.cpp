/*
 * Holds the process-wide set of functions through which the analysis picks, sizes and builds its
 * models. Callers take a copy or swap in another set, and one mutex guards both. The shared set
 * starts as the defaults, made on first use.
 */
#include "reference/analysis/BeatBackendLayer.h"

#include "inference/backends/BackendSelection.h"
#include "inference/beat/MetalBeatThisModel.h"
#include "inference/beat/NativeBeatThisModel.h"

#include <mutex>

namespace se::bar
{
namespace
{
std::mutex& layerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The reference is to shared state, so layerMutex must be held for as long as it is used.
BeatBackendLayer& currentLayer()
{
    static BeatBackendLayer layer = defaultBeatBackendLayer();
    return layer;
}
} // namespace

BeatBackendLayer defaultBeatBackendLayer()
{
    BeatBackendLayer layer;
    layer.makeModel = [] (BeatBackend backend) -> std::unique_ptr<IBeatLogitModel> {
        return std::make_unique<NativeBeatThisModel> (backend);
    };
    layer.automaticBackend = [] { return se::analysis::automaticBeatBackend(); };
    layer.metalAvailable = [] { return MetalBeatThisModel::available(); };
    layer.workingBytesBound = [] (BeatBackend backend, std::uint64_t frames) -> std::uint64_t {
        switch (backend)
        {
            case BeatBackend::metal: return MetalBeatThisModel::workingBytesUpperBound (frames);
            case BeatBackend::d3d12:
            case BeatBackend::cuda:
                return se::analysis::detail::gpuWorkingBytes (se::analysis::detail::Model::beat, frames);
            // Any backend not named above is sized as CPU, including the flexible ones.
            default: return NativeBeatThisModel::workingBytesUpperBound (frames);
        }
    };
    return layer;
}

BeatBackendLayer beatBackendLayer()
{
    // The copy is made under the lock and used without it, so a later replacement does not change
    // an analysis already running.
    const std::lock_guard lock (layerMutex());
    return currentLayer();
}

BeatBackendLayer replaceBeatBackendLayer (BeatBackendLayer layer)
{
    // Functions left empty are filled from the defaults, so a caller can replace just one.
    auto defaults = defaultBeatBackendLayer();
    if (! layer.makeModel)
        layer.makeModel = std::move (defaults.makeModel);
    if (! layer.automaticBackend)
        layer.automaticBackend = std::move (defaults.automaticBackend);
    if (! layer.metalAvailable)
        layer.metalAvailable = std::move (defaults.metalAvailable);
    if (! layer.workingBytesBound)
        layer.workingBytesBound = std::move (defaults.workingBytesBound);
    const std::lock_guard lock (layerMutex());
    // After the swap, layer holds the previous set, which the caller can pass back to restore it.
    std::swap (currentLayer(), layer);
    return layer;
}
} // namespace se::bar
